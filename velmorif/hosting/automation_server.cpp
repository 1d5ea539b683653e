// The automation server of libVelmorIF2.so: the class Interface bound to its type library. The
// library's entry points (VmServer_*) serve the class installed here.

#include "automation/server.hpp"
#include "hosting/type_library.hpp"
#include "velmorif/Interface.hpp"

namespace {

using Server = automation::Server<velmorif::Interface, velmorif::hosting::kTypeLib>;

constexpr auto kSlots = Server::Slots<velmorif::hosting::kEntries>();

// The table is complete before any host can ask for the class.
const bool kInstalled = [] {
    Server::Install(kSlots, {&velmorif::DoEvents, &velmorif::WaitEvents, &velmorif::PostEvent});
    return true;
}();

}  // namespace
