// The automation server of libVelmorIF.so (the legacy edition): the shared implementation,
// created with the legacy policy, bound to the legacy type library. The library's entry points
// (VmServer_*) serve the class installed here.

#include <memory>

#include "automation/server.hpp"
#include "hosting/legacy_type_library.hpp"
#include "interface_state.hpp"
#include "legacy_edition.hpp"
#include "velmorif/legacy/Interface.hpp"

namespace {

using Server = automation::Server<velmorif::Interface, velmorif::legacy::kTypeLib>;

constexpr auto kSlots = Server::Slots<velmorif::legacy::kEntries>();

// The table is complete before any host can ask for the class.
const bool kInstalled = [] {
    Server::Install(
        kSlots,
        {&velmorif::legacy::DoEvents, &velmorif::legacy::WaitEvents, &velmorif::legacy::PostEvent},
        [] { return velmorif::InterfaceFactory::Make({}, velmorif::legacy::LegacyEdition()); });
    return true;
}();

}  // namespace
