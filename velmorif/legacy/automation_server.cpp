// The automation server of libVelmorIF.so (the legacy edition): the shared implementation,
// created with the legacy policy, bound to the legacy type library, and the library's server
// entry points.

#include <memory>

#include "VelmorAuto.h"
#include "automation/server.hpp"
#include "interface_state.hpp"
#include "legacy_edition.hpp"
#include "type_library.hpp"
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
