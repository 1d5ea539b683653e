// Value ownership and the C functions that set and clear values.
#include "automation/values.hpp"

#include <cstdlib>
#include <cstring>

#include "automation/errors.hpp"

namespace automation {

// Sets, clears and converts VmValue, a tagged union that owns heap memory only under the VM_BSTR
// tag. Each setter first goes through VmValue_Clear, which frees such a string and zeroes the
// value, so a value needs VmValue_Init before its first set or clear. The functions that return a
// code run their throwing work inside Boundary.
void SetBytes(VmValue& v, std::string_view bytes) {
    // The length is kept in 32 bits and the terminator takes one byte more, so the largest size
    // accepted is 4294967294.
    if (bytes.size() > UINT32_MAX - 1) Raise(errnum::OutOfMemory);
    // malloc, so that any library of the process (and the host) frees it with free().
    char* p = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (!p) Raise(errnum::OutOfMemory);
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    p[bytes.size()] = '\0';
    // Cleared only after the copy: a failed allocation leaves v as it was, and bytes may point
    // into v's own string.
    VmValue_Clear(&v);
    v.vt = VM_BSTR;
    v.u.bstr.ptr = p;
    v.u.bstr.len = static_cast<std::uint32_t>(bytes.size());
}

}  // namespace automation

extern "C" {

void VmValue_Init(VmValue* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VM_EMPTY;
}

void VmValue_Clear(VmValue* v) {
    if (!v) return;
    // The tag alone decides whether a pointer is freed; the reset that follows makes a second
    // clear harmless.
    if (v->vt == VM_BSTR) std::free(v->u.bstr.ptr);
    VmValue_Init(v);
}

void VmValue_SetLong(VmValue* v, int32_t x) {
    if (!v) return;
    VmValue_Clear(v);
    v->vt = VM_LONG;
    v->u.lVal = x;
}

void VmValue_SetByte(VmValue* v, uint8_t x) {
    if (!v) return;
    VmValue_Clear(v);
    v->vt = VM_BYTE;
    v->u.bVal = x;
}

void VmValue_SetDouble(VmValue* v, double x) {
    if (!v) return;
    VmValue_Clear(v);
    v->vt = VM_DOUBLE;
    v->u.dblVal = x;
}

void VmValue_SetDate(VmValue* v, double x) {
    if (!v) return;
    VmValue_Clear(v);
    v->vt = VM_DATE;
    v->u.date = x;
}

void VmValue_SetBool(VmValue* v, int truth) {
    if (!v) return;
    VmValue_Clear(v);
    v->vt = VM_BOOL;
    // Any nonzero truth is stored as -1, all bits set.
    v->u.boolVal = truth ? -1 : 0;
}

void VmValue_SetMissing(VmValue* v) {
    if (!v) return;
    VmValue_Clear(v);
    v->vt = VM_ERROR;
    v->u.lVal = static_cast<int32_t>(0x80020004u);  // automation's "parameter not found"
}

int32_t VmValue_SetBytes(VmValue* v, const char* bytes, uint32_t len) {
    // A null pointer with length 0 is accepted and gives an empty string.
    if (!v || (!bytes && len)) return automation::errnum::InvalidArgument;
    return automation::Boundary(
        nullptr, [&] { automation::SetBytes(*v, std::string_view(bytes ? bytes : "", len)); });
}

int32_t VmValue_ChangeType(VmValue* dst, const VmValue* src, uint16_t vt, VmError* error) {
    using namespace automation;
    if (!dst || !src) {
        return Report(error, errnum::InvalidArgument, StandardDescription(errnum::InvalidArgument));
    }
    return Boundary(error, [&] {
        // Built aside, so dst keeps its old value when a conversion throws.
        VmValue out;
        VmValue_Init(&out);
        switch (vt) {
            case VM_EMPTY:
                break;
            case VM_LONG:
                VmValue_SetLong(&out, ToLong(*src));
                break;
            case VM_BYTE:
                VmValue_SetByte(&out, ToByte(*src));
                break;
            case VM_DOUBLE:
                VmValue_SetDouble(&out, ToDouble(*src));
                break;
            case VM_DATE:
                VmValue_SetDate(&out, ToDate(*src));
                break;
            case VM_BOOL:
                VmValue_SetBool(&out, ToBool(*src));
                break;
            case VM_BSTR:
                SetBytes(out, ToBytes(*src));
                break;
            default:
                Raise(errnum::InvalidArgument, "unknown value type " + std::to_string(vt));
        }
        // The plain copy below hands out's string to dst; out is not cleared, which leaves one
        // owner.
        VmValue_Clear(dst);  // after the conversion, so dst may be src
        *dst = out;
    });
}

}  // extern "C"
