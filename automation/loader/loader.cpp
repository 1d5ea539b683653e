// libVelmorAuto.so: creates objects by programmatic identifier. Looks the identifier up in the
// class registration, loads the library named there once and privately (RTLD_LOCAL, so two
// editions side by side never answer for each other's symbols), and asks it for its class.

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VelmorAuto.h"
#include "automation/errors.hpp"
#include "automation/registration.hpp"

namespace {

using automation::Raise;
using automation::errnum::CannotCreate;
using automation::errnum::InvalidArgument;

struct Loaded {
    void* handle = nullptr;
    VmClass* cls = nullptr;
};

std::mutex& Mutex() {
    static std::mutex m;
    return m;
}

// Classes found so far by identifier. Libraries stay loaded for the life of the process: a
// thread's predeclared instance and its pending events still run their code.
std::map<std::string, Loaded>& Classes() {
    static std::map<std::string, Loaded> classes;
    return classes;
}

VmClass* ClassOf(const char* progid) {
    if (!progid || !*progid) Raise(InvalidArgument, "no programmatic identifier");
    // Identifiers match in any case, as hosts look them up: one class, one entry.
    std::string key = progid;
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    std::lock_guard lock(Mutex());
    auto& known = Classes();
    if (auto it = known.find(key); it != known.end()) return it->second.cls;

    const auto files = automation::RegistrationFiles();
    std::vector<automation::Registration> entries;
    for (const std::string& file : files) {
        for (auto& r : automation::ReadRegistrations(file)) entries.push_back(std::move(r));
    }
    const automation::Registration* found = nullptr;
    for (const auto& r : entries) {
        // A later line wins, as a later registration would: drop-in files over the packaged one.
        if (automation::SameIdentifier(r.progid, progid)) found = &r;
    }
    if (!found) {
        std::string searched = files.front();
        if (files.size() > 1) searched += " or " + automation::DropInFolder() + "/*.conf";
        Raise(CannotCreate, std::string("\"") + progid + "\" is not registered in " + searched);
    }
    const std::string where = "\"" + std::string(progid) + "\" (" + found->file + " line " +
                              std::to_string(found->line) + ")";

    // The same library under two identifiers is loaded once: dlopen counts, we keep both.
    void* handle = dlopen(found->library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) Raise(CannotCreate, where + ": cannot load " + found->library + ": " + dlerror());
    auto get = reinterpret_cast<decltype(&VmServer_GetClassObject)>(
        dlsym(handle, "VmServer_GetClassObject"));
    if (!get) {
        dlclose(handle);
        Raise(CannotCreate, where + ": " + found->library + " is no automation server");
    }
    VmClass* cls = nullptr;
    VmError error{};
    if (get(found->clsid.c_str(), &cls, &error) != 0 || !cls) {
        dlclose(handle);
        Raise(CannotCreate, where + ": " + found->library + ": " + error.description);
    }
    known[key] = {handle, cls};
    return cls;
}

}  // namespace

extern "C" {

const char* VmAuto_RegistrationPath(void) {
    thread_local std::string path;
    try {
        path = automation::RegistrationPath();
    } catch (...) {
        path.clear();
    }
    return path.c_str();
}

int32_t VmAuto_GetClass(const char* progid, VmClass** cls, VmError* error) {
    if (cls) *cls = nullptr;
    return automation::Boundary(error, [&] {
        if (!cls) Raise(InvalidArgument, "no place for the class object");
        *cls = ClassOf(progid);
    });
}

int32_t VmAuto_CreateObject(const char* progid, VmObject** object, VmError* error) {
    if (object) *object = nullptr;
    VmClass* cls = nullptr;
    if (const int32_t r = VmAuto_GetClass(progid, &cls, error)) return r;
    if (!object) return automation::Report(error, InvalidArgument, "no place for the object");
    return cls->vtbl->CreateInstance(cls, object, error);
}

int32_t VmAuto_AppObject(const char* progid, VmObject** object, VmError* error) {
    if (object) *object = nullptr;
    VmClass* cls = nullptr;
    if (const int32_t r = VmAuto_GetClass(progid, &cls, error)) return r;
    if (!object) return automation::Report(error, InvalidArgument, "no place for the object");
    return cls->vtbl->AppObject(cls, object, error);
}

void VmAuto_DoEvents(void) {
    std::map<std::string, Loaded> classes;
    try {
        std::lock_guard lock(Mutex());
        classes = Classes();
    } catch (...) {
        return;
    }
    // Without the lock: an event handler may create objects.
    for (auto& [id, c] : classes) c.cls->vtbl->DoEvents(c.cls);
}

int32_t VmAuto_NamePort(const char* progid, int32_t port, const char* name, VmError* error) {
    VmClass* cls = nullptr;
    if (const int32_t r = VmAuto_GetClass(progid, &cls, error)) return r;
    return automation::Boundary(error, [&] {
        void* handle = nullptr;
        {
            std::lock_guard lock(Mutex());
            for (const auto& [id, c] : Classes())
                if (c.cls == cls) handle = c.handle;
        }
        auto name_port =
            reinterpret_cast<decltype(&VmServer_NamePort)>(dlsym(handle, "VmServer_NamePort"));
        if (!name_port)
            Raise(CannotCreate, std::string("\"") + progid + "\": its library names no ports");
        name_port(port, name);
    });
}

int32_t VmAuto_PostEvent(const char* progid, VmEventFn fn, void* user, VmError* error) {
    VmClass* cls = nullptr;
    if (const int32_t r = VmAuto_GetClass(progid, &cls, error)) return r;
    return cls->vtbl->PostEvent(cls, fn, user, error);
}

uint32_t VmObject_AddRef(VmObject* object) {
    return object && object->vtbl ? object->vtbl->AddRef(object) : 0;
}

uint32_t VmObject_Release(VmObject* object) {
    return object && object->vtbl ? object->vtbl->Release(object) : 0;
}

int32_t VmObject_GetDispID(VmObject* object, const char* name, int32_t* dispid, VmError* error) {
    if (!object || !object->vtbl) return automation::Report(error, InvalidArgument, "no object");
    return object->vtbl->GetDispID(object, name, dispid, error);
}

int32_t VmObject_Invoke(VmObject* object, int32_t dispid, uint16_t kind, VmValue* args,
                        uint32_t argCount, VmValue* result, VmError* error) {
    if (!object || !object->vtbl) return automation::Report(error, InvalidArgument, "no object");
    return object->vtbl->Invoke(object, dispid, kind, args, argCount, result, error);
}

const VmTypeLib* VmObject_TypeInfo(VmObject* object) {
    return object && object->vtbl ? object->vtbl->TypeInfo(object) : nullptr;
}

}  // extern "C"
