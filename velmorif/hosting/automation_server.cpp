// The automation server of libVelmorIF2.so: the class Interface bound to its type library, and
// the library's server entry points.

#include "VelmorAuto.h"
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

extern "C" {

int32_t VmServer_GetClassObject(const char* clsid, VmClass** cls, VmError* error) {
    return Server::GetClassObject(clsid, cls, error);
}

int32_t VmServer_CanUnloadNow(void) {
    return Server::CanUnloadNow();
}

int32_t VmServer_Register(const char* registration, const char* library, VmError* error) {
    return Server::Register(registration, library, error);
}

int32_t VmServer_Unregister(const char* registration, VmError* error) {
    return Server::Unregister(registration, error);
}

}  // extern "C"
