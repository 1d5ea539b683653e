// The server entry points of an edition library, the same in every edition: each serves the one
// class the library installed (Server::Install). Linked into the editions, never the loader.
#include "VelmorAuto.h"
#include "automation/server.hpp"
#include "platform/serial_device.hpp"

namespace automation {
namespace {

std::int32_t NoClass(VmError* error) {
    return Boundary(error, [] { Raise(errnum::CannotCreate, "the library installed no class"); });
}

}  // namespace

ServerEntries& InstalledServer() {
    static ServerEntries entries{};
    return entries;
}

}  // namespace automation

extern "C" {

int32_t VmServer_GetClassObject(const char* clsid, VmClass** cls, VmError* error) {
    const auto& s = automation::InstalledServer();
    if (!s.getClassObject) return automation::NoClass(error);
    return s.getClassObject(clsid, cls, error);
}

int32_t VmServer_CanUnloadNow(void) {
    return automation::LiveObjects() == 0 ? 1 : 0;
}

int32_t VmServer_Register(const char* registration, const char* library, VmError* error) {
    const auto& s = automation::InstalledServer();
    if (!s.progid) return automation::NoClass(error);
    return automation::RegisterClass(registration, library, s.progid, s.clsid, error);
}

void VmServer_NamePort(int32_t port, const char* name) {
    try {
        platform::NamePort(port, name ? name : "");
    } catch (...) {
    }
}

int32_t VmServer_Unregister(const char* registration, VmError* error) {
    const auto& s = automation::InstalledServer();
    if (!s.progid) return automation::NoClass(error);
    return automation::UnregisterClass(registration, s.progid, error);
}

}  // extern "C"
