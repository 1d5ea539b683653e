/* A host in C99: creates both editions by identifier, reads the type information and calls a
   member by name. Compiled with -std=c99 -Wpedantic, so the header stays usable from C. */
#include <VelmorAuto.h>
#include <stdio.h>
#include <string.h>

static int Fail(const char* what, const VmError* e) {
    fprintf(stderr, "%s: %d %s\n", what, (int)e->number, e->description);
    return 1;
}

int main(void) {
    const char* ids[2] = {"VelmorIF2.Interface", "VelmorIF.Interface"};
    int i;
    for (i = 0; i < 2; ++i) {
        VmError err;
        VmObject* meter = NULL;
        int32_t dispid = 0;
        VmValue arg, result;
        const VmTypeLib* lib;
        if (VmAuto_CreateObject(ids[i], &meter, &err) != 0) return Fail(ids[i], &err);
        lib = VmObject_TypeInfo(meter);
        printf("%s %u.%u: %u members\n", lib->name, (unsigned)lib->majorVersion,
               (unsigned)lib->minorVersion, (unsigned)lib->memberCount);
        VmValue_Init(&result);
        VmValue_Init(&arg);
        VmValue_SetLong(&arg, 98);
        if (VmObject_GetDispID(meter, "geterrormessage", &dispid, &err) != 0)
            return Fail("name", &err);
        if (VmObject_Invoke(meter, dispid, VM_METHOD, &arg, 1, &result, &err) != 0)
            return Fail("call", &err);
        if (result.vt != VM_BSTR || strncmp(result.u.bstr.ptr, "Err 98", 6) != 0) return 1;
        printf("%.*s\n", (int)result.u.bstr.len, result.u.bstr.ptr);
        VmValue_Clear(&result);
        VmObject_Release(meter);
    }
    return 0;
}
