#pragma once

// A host of the automation layer, as a C++ test drives it: through the C functions only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "VelmorAuto.h"

namespace auto_test {

inline constexpr const char* kCurrent = "VelmorIF2.Interface";
inline constexpr const char* kLegacy = "VelmorIF.Interface";

/// Points the loader at the build tree's registration unless the environment names one.
inline void UseBuildRegistration() {
    ::setenv("VELMOR_CLASSES", VELMOR_TEST_CLASSES, 0);
}

/// One owned automation value.
struct Value {
    VmValue v;
    Value() { VmValue_Init(&v); }
    Value(const Value& o) : Value() { *this = o; }
    Value& operator=(const Value& o) {
        if (this != &o) {
            VmValue_Clear(&v);
            if (o.v.vt == VM_BSTR) {
                VmValue_SetBytes(&v, o.v.u.bstr.ptr, o.v.u.bstr.len);
            } else {
                v = o.v;
            }
        }
        return *this;
    }
    ~Value() { VmValue_Clear(&v); }
    std::string Bytes() const {
        return v.vt == VM_BSTR ? std::string(v.u.bstr.ptr, v.u.bstr.len) : "?";
    }
};

inline Value Long(int32_t x) {
    Value r;
    VmValue_SetLong(&r.v, x);
    return r;
}
inline Value Byte(uint8_t x) {
    Value r;
    VmValue_SetByte(&r.v, x);
    return r;
}
inline Value Double(double x) {
    Value r;
    VmValue_SetDouble(&r.v, x);
    return r;
}
inline Value Date(double x) {
    Value r;
    VmValue_SetDate(&r.v, x);
    return r;
}
inline Value Bool(bool x) {
    Value r;
    VmValue_SetBool(&r.v, x);
    return r;
}
inline Value Str(const std::string& s) {
    Value r;
    VmValue_SetBytes(&r.v, s.data(), static_cast<uint32_t>(s.size()));
    return r;
}
inline Value Missing() {
    Value r;
    VmValue_SetMissing(&r.v);
    return r;
}
inline Value Empty() {
    return Value();
}

/// An object with its one reference.
class Object {
  public:
    explicit Object(const char* progid = kCurrent) {
        UseBuildRegistration();
        VmError e{};
        EXPECT_EQ(VmAuto_CreateObject(progid, &p_, &e), 0) << e.description;
    }
    ~Object() {
        if (p_) VmObject_Release(p_);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    VmObject* get() const { return p_; }
    VmObject* release() {
        VmObject* p = p_;
        p_ = nullptr;
        return p;
    }

    /// Calls a member by name; returns 0 or the error number (error keeps the description).
    int32_t Call(const char* name, uint16_t kind, std::vector<Value>& args,
                 Value* result = nullptr) {
        int32_t dispid = 0;
        if (int32_t r = VmObject_GetDispID(p_, name, &dispid, &error)) return r;
        std::vector<VmValue> raw;
        for (auto& a : args) raw.push_back(a.v);
        Value local;
        Value& out = result ? *result : local;
        const int32_t r = VmObject_Invoke(p_, dispid, kind, raw.data(),
                                          static_cast<uint32_t>(raw.size()), &out.v, &error);
        // The library may have replaced by-reference values (and freed what they held).
        for (std::size_t i = 0; i < args.size(); ++i) args[i].v = raw[i];
        return r;
    }
    int32_t Call(const char* name, uint16_t kind, std::initializer_list<Value> list,
                 Value* result = nullptr) {
        std::vector<Value> args(list);
        return Call(name, kind, args, result);
    }
    /// A method's Long result, or a failure.
    int32_t Result(const char* name, std::vector<Value>& args) {
        Value r;
        EXPECT_EQ(Call(name, VM_METHOD, args, &r), 0) << name << ": " << error.description;
        EXPECT_EQ(r.v.vt, VM_LONG) << name;
        return r.v.u.lVal;
    }
    Value Get(const char* name) {
        Value r;
        EXPECT_EQ(Call(name, VM_PROPERTYGET, {}, &r), 0) << name << ": " << error.description;
        return r;
    }
    int32_t Put(const char* name, Value v) { return Call(name, VM_PROPERTYPUT, {std::move(v)}); }

    VmError error{};

  private:
    VmObject* p_ = nullptr;
};

}  // namespace auto_test
