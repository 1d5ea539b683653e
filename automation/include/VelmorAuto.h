/*
 * VelmorAuto.h: automation hosting of the meter interface for C and every language with a C
 * foreign-function interface. Link with -lVelmorAuto (or dlopen libVelmorAuto.so.1); the
 * editions themselves (libVelmorIF2.so, libVelmorIF.so) are never linked: they are found by
 * programmatic identifier in the class registration and loaded on first use.
 *
 * Example (error handling shortened):
 *
 *     #include <VelmorAuto.h>
 *     #include <stdio.h>
 *
 *     int main(void) {
 *         VmError err;
 *         VmObject* meter = NULL;
 *         if (VmAuto_CreateObject("VelmorIF2.Interface", &meter, &err) != 0) {
 *             fprintf(stderr, "%d: %s\n", (int)err.number, err.description);
 *             return 1;
 *         }
 *         int32_t dispid;
 *         VmValue args[1], result;
 *         VmValue_Init(&result);
 *         VmValue_Init(&args[0]);
 *         VmValue_SetLong(&args[0], 3);                       // meter.CommPortNr = 3
 *         VmObject_GetDispID(meter, "commportnr", &dispid, &err);
 *         VmObject_Invoke(meter, dispid, VM_PROPERTYPUT, args, 1, &result, &err);
 *         VmObject_GetDispID(meter, "PortInit", &dispid, &err);
 *         VmObject_Invoke(meter, dispid, VM_METHOD, NULL, 0, &result, &err);   // result.u.lVal
 *         VmValue_Clear(&args[0]);                            // by reference: written back
 *         VmObject_GetDispID(meter, "GetMeterID", &dispid, &err);
 *         if (VmObject_Invoke(meter, dispid, VM_METHOD, args, 1, &result, &err) == 0)
 *             printf("%d %.*s\n", (int)result.u.lVal, (int)args[0].u.bstr.len, args[0].u.bstr.ptr);
 *         VmValue_Clear(&args[0]);
 *         VmObject_Release(meter);
 *         return 0;
 *     }
 *
 * Results. Every function that can fail returns an int32_t: 0 for success, otherwise an error
 * number, which is also stored with its description in the VmError the caller passes (that
 * pointer may be NULL). The numbers:
 *   5    invalid argument (a NULL pointer where one is needed, an unknown kind, a string
 *        whose pointer is NULL but whose length is not 0, a call from another thread)
 *   6    overflow: an argument is out of range of its parameter's type
 *   13   type mismatch: an argument cannot be converted to its parameter's type
 *   429  the object cannot be created (unknown identifier, registration unreadable, library
 *        missing or broken, class not offered); the description names what was looked up where
 *   438  no member with this name or dispatch identifier, or not of the kind called
 *   449  a required argument is missing
 *   450  wrong number of arguments, or a put of a read-only property (or get of a write-only)
 *   any other number: an error the meter interface raised (380 invalid property value, 8000
 *        and up from the serial port...), with its own description
 * Result codes of the meter protocol (1 success, 98 time-out, ...) are not errors: they come
 * back in the result value of a successful call.
 *
 * Threads. An object belongs to the thread that created it, and all its members run there;
 * a call from another thread fails with 5. While a member waits for the meter, the thread's
 * pending events run, posted host events included, and those may call the object again.
 * AddRef and Release may be called on any thread. When the last reference goes on the owner
 * thread, the object is destroyed at once (its port closed); when it goes on another thread,
 * the destruction is queued for the owner thread's next pass of events (a member's wait,
 * VmAuto_DoEvents or the class's DoEvents/WaitEvents), so an owner that never lets events run
 * again keeps the object, and its port, until it does or until it ends. When an owner thread
 * ends, the objects it still owns close their ports and release their windows then; what is
 * left of each is freed by its last Release, on whichever thread, and every call on it fails
 * with 5. No exception ever leaves these functions.
 *
 * By-reference parameters travel in and out: the value the caller passes is the member's
 * starting value, and a member that writes nothing (a closed port, a refused reply) hands it
 * back unchanged, in the parameter's type. The direction in the type information (VM_IN,
 * VM_OUT, VM_INOUT) says what the member does with it, as a hint for hosts.
 */
#ifndef VELMOR_AUTO_H
#define VELMOR_AUTO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VMAUTO_API __attribute__((visibility("default")))
#else
#define VMAUTO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- values ------------------------------------------------------------------------------ */

/** Error number and description (NUL-terminated, truncated to fit). */
typedef struct VmError {
    int32_t number;
    char description[512];
} VmError;

/** Types of automation values (the numbers automation gives them). */
typedef enum VmType {
    VM_EMPTY = 0,    /**< no value; converts to 0, the empty text or False */
    VM_LONG = 3,     /**< 32-bit signed integer (also VELMORIF_EINHEIT) */
    VM_DOUBLE = 5,   /**< IEEE double */
    VM_DATE = 7,     /**< days since 30 December 1899, the fraction the time of day */
    VM_BSTR = 8,     /**< byte string: one byte per character, any byte 0 to 255 */
    VM_ERROR = 10,   /**< as an argument: "missing", the optional parameter takes its default */
    VM_BOOL = 11,    /**< VARIANT_BOOL: True -1, False 0 */
    VM_VARIANT = 12, /**< in type information only: the member returns a value of any type */
    VM_BYTE = 17     /**< unsigned 8-bit integer */
} VmType;

/** A byte string owned by the value that holds it (allocated with malloc, freed by
    VmValue_Clear). ptr is NUL-terminated for convenience; the bytes may contain NUL. */
typedef struct VmBytes {
    char* ptr;
    uint32_t len;
} VmBytes;

/** An automation value. Set it with the VmValue_Set functions and free it with VmValue_Clear. */
typedef struct VmValue {
    uint16_t vt; /**< a VmType */
    union {
        int32_t lVal;    /**< VM_LONG, and VM_ERROR's code */
        uint8_t bVal;    /**< VM_BYTE */
        int16_t boolVal; /**< VM_BOOL */
        double dblVal;   /**< VM_DOUBLE */
        double date;     /**< VM_DATE */
        VmBytes bstr;    /**< VM_BSTR */
    } u;
} VmValue;

/** Makes an empty value (no memory to free). Call before first use of a value. */
VMAUTO_API void VmValue_Init(VmValue* v);
/** Frees what the value holds and makes it empty. NULL is ignored. */
VMAUTO_API void VmValue_Clear(VmValue* v);
/** The Set functions free the old content first; the value must be initialised. */
VMAUTO_API void VmValue_SetLong(VmValue* v, int32_t x);
VMAUTO_API void VmValue_SetByte(VmValue* v, uint8_t x);
VMAUTO_API void VmValue_SetDouble(VmValue* v, double x);
VMAUTO_API void VmValue_SetDate(VmValue* v, double x);
VMAUTO_API void VmValue_SetBool(VmValue* v, int truth);
/** Marks an argument as missing, so an optional parameter takes its default. */
VMAUTO_API void VmValue_SetMissing(VmValue* v);
/** Copies len bytes (bytes may be NULL when len is 0). Returns 0, or 7 when out of memory. */
VMAUTO_API int32_t VmValue_SetBytes(VmValue* v, const char* bytes, uint32_t len);
/** Converts src to type vt as automation converts arguments (numeric text to numbers, numbers
    to text, rounding half to even) into dst, which is cleared first (dst may equal src).
    Returns 0, 6, 13 or 5 (unknown vt). */
VMAUTO_API int32_t VmValue_ChangeType(VmValue* dst, const VmValue* src, uint16_t vt,
                                      VmError* error);

/* ---- type information --------------------------------------------------------------------- */

/** Member kinds; Invoke takes them as flags (VM_METHOD | VM_PROPERTYGET calls whichever
    exists, as a host does for "x = obj.Member"). */
enum { VM_METHOD = 1, VM_PROPERTYGET = 2, VM_PROPERTYPUT = 4 };
/** Parameter directions, a hint for hosts: VM_IN the member reads it, VM_OUT it writes it
    (and does not read it), VM_INOUT both. Every by-reference value is passed in and out. */
enum { VM_IN = 1, VM_OUT = 2, VM_INOUT = 3 };

typedef struct VmParamInfo {
    const char* name;
    uint16_t vt;          /**< VmType; VM_LONG for the enumeration */
    const char* typeName; /**< "BSTR", "Long", "Byte", "Double", "DATE", "VARIANT_BOOL",
                               "VELMORIF_EINHEIT" */
    uint8_t byRef;        /**< 1: the member may write it and Invoke writes it back */
    uint8_t direction;    /**< VM_IN, VM_OUT or VM_INOUT */
    uint8_t optional;
    uint8_t hasDefault;
    int32_t defaultValue; /**< when hasDefault */
} VmParamInfo;

typedef struct VmMemberInfo {
    uint32_t slot; /**< from 1, the order of the early-binding table */
    int32_t dispid;
    const char* name;
    uint16_t kind;              /**< VM_METHOD, VM_PROPERTYGET or VM_PROPERTYPUT */
    uint16_t returnVt;          /**< VmType of the result; VM_EMPTY for none */
    const char* returnTypeName; /**< "" for none */
    uint32_t paramCount;
    const VmParamInfo* params;
} VmMemberInfo;

typedef struct VmEnumValue {
    const char* name;
    int32_t value;
} VmEnumValue;

/** An edition's type library. Static data: valid while the edition is loaded (for ever). */
typedef struct VmTypeLib {
    const char* name; /**< "VelmorIF2" or "VelmorIF" */
    uint16_t majorVersion;
    uint16_t minorVersion;
    const char* libid;         /**< identities: GUID texts without braces */
    const char* interfaceName; /**< "_Interface" */
    const char* iid;
    const char* className; /**< "Interface" */
    const char* clsid;
    const char* progid;   /**< "VelmorIF2.Interface" or "VelmorIF.Interface" */
    const char* enumName; /**< "VELMORIF_EINHEIT" */
    const char* enumGuid;
    uint32_t enumCount;
    const VmEnumValue* enumValues;
    uint32_t memberCount;
    const VmMemberInfo* members; /**< in slot order */
} VmTypeLib;

/* ---- objects and class objects ------------------------------------------------------------ */

typedef struct VmObject VmObject;
typedef struct VmClass VmClass;

/** An early-binding entry: one member, arguments in parameter order as for Invoke. */
typedef int32_t (*VmSlotFn)(VmObject* self, VmValue* args, uint32_t argCount, VmValue* result,
                            VmError* error);
/** A host event: runs on the thread that posted it, during its next pass of events. */
typedef void (*VmEventFn)(void* user);

/** The object's table of entry points. The library keeps the table; hosts call through it
    or through the VmObject_ functions below, which do the same. */
typedef struct VmObjectVtbl {
    uint32_t (*AddRef)(VmObject* self);
    uint32_t (*Release)(VmObject* self);
    int32_t (*GetDispID)(VmObject* self, const char* name, int32_t* dispid, VmError* error);
    int32_t (*Invoke)(VmObject* self, int32_t dispid, uint16_t kind, VmValue* args,
                      uint32_t argCount, VmValue* result, VmError* error);
    const VmTypeLib* (*TypeInfo)(VmObject* self);
    uint32_t slotCount;
    const VmSlotFn* slots; /**< the members in slot order (slots[0] is slot 1) */
} VmObjectVtbl;

struct VmObject {
    const VmObjectVtbl* vtbl;
};

/** An edition's class object: one per loaded edition, never freed. */
typedef struct VmClassVtbl {
    int32_t (*CreateInstance)(VmClass* self, VmObject** object, VmError* error);
    /** The predeclared instance of the calling thread (created on first use, released when the
        thread ends), with a reference added for the caller. */
    int32_t (*AppObject)(VmClass* self, VmObject** object, VmError* error);
    const VmTypeLib* (*TypeInfo)(VmClass* self);
    /** Lets the calling thread's pending events of this edition run once. */
    void (*DoEvents)(VmClass* self);
    /** Sleeps up to ms milliseconds for an event of this edition, then lets events run. */
    void (*WaitEvents)(VmClass* self, int32_t ms);
    /** Queues fn(user) for the calling thread's next pass of this edition's events. */
    int32_t (*PostEvent)(VmClass* self, VmEventFn fn, void* user, VmError* error);
} VmClassVtbl;

struct VmClass {
    const VmClassVtbl* vtbl;
};

/* ---- creation by programmatic identifier (libVelmorAuto) ----------------------------------- */

/** The class registration: the file named by the environment variable VELMOR_CLASSES, else
    the installed one, which hosts read before the *.conf files of the drop-in folder
    PREFIX/etc/velmor/classes.d (/etc/velmor/classes.d for /usr) in name order; a later line
    for the same identifier wins. VELMOR_CLASSES names the one file read. Each line
    "ProgID CLSID library" ('#' starts a comment; a library path with a '/' that is relative
    starts at the registration file's folder, and a bare file name is searched as the dynamic
    linker searches). Only a regular file of at most 1 MiB with lines of at most 4096 bytes is
    read; anything else fails with 429 naming the file (and the line). Programmatic and class
    identifiers match without regard to case. */
VMAUTO_API const char* VmAuto_RegistrationPath(void);
/** The class object of a programmatic identifier ("VelmorIF2.Interface", "VelmorIF.Interface"),
    loading its library on first use. Fails with 429 naming the identifier, the file and the
    library. */
VMAUTO_API int32_t VmAuto_GetClass(const char* progid, VmClass** cls, VmError* error);
/** Creates a new object (one reference, which the caller releases). */
VMAUTO_API int32_t VmAuto_CreateObject(const char* progid, VmObject** object, VmError* error);
/** The calling thread's predeclared instance of the class, with a reference for the caller. */
VMAUTO_API int32_t VmAuto_AppObject(const char* progid, VmObject** object, VmError* error);
/** Lets the pending events of every loaded edition run once on the calling thread. */
VMAUTO_API void VmAuto_DoEvents(void);
/** Queues fn(user) with the edition of progid for the calling thread's next pass of events. */
VMAUTO_API int32_t VmAuto_PostEvent(const char* progid, VmEventFn fn, void* user, VmError* error);
/** Names port number port for the objects of progid's class in this process: opening that
    port opens the device name (a path or rfc2217://host:port, tcp://host:port) before COMn is
    looked at, with the environment untouched; an empty or NULL name removes it. For hosts
    that name a device while the class takes port numbers only. */
VMAUTO_API int32_t VmAuto_NamePort(const char* progid, int32_t port, const char* name,
                                   VmError* error);

/* ---- calls (the same as calling through the tables) --------------------------------------- */

VMAUTO_API uint32_t VmObject_AddRef(VmObject* object);
/** Drops a reference; the last one destroys the object (closing its port), on the owner
    thread: at once there, at the owner's next pass of events when released on another thread,
    at once when the owner has ended (see Threads above). An object released while one of its
    own members runs (from a host event inside its wait) lives until that member returns. */
VMAUTO_API uint32_t VmObject_Release(VmObject* object);
/** The dispatch identifier of a member name, compared without regard to case; 438 if none. */
VMAUTO_API int32_t VmObject_GetDispID(VmObject* object, const char* name, int32_t* dispid,
                                      VmError* error);
/** Calls a member. args are in parameter order (argCount may be less than the parameter count
    when the rest are optional). Arguments are converted to their parameter's type (6 or 13 when
    they cannot be), by-reference ones included, which start the member off with the caller's
    value; by-reference parameters are written back into their VmValue, which then has the
    parameter's type. result (may be NULL) receives the member's result, cleared first. */
VMAUTO_API int32_t VmObject_Invoke(VmObject* object, int32_t dispid, uint16_t kind, VmValue* args,
                                   uint32_t argCount, VmValue* result, VmError* error);
/** The object's type library. */
VMAUTO_API const VmTypeLib* VmObject_TypeInfo(VmObject* object);

/* ---- entry points of an edition library (for the loader; hosts use the functions above) -- */

/** The class object for the class identity clsid (GUID text without braces); 429 when the
    library does not offer that class. */
VMAUTO_API int32_t VmServer_GetClassObject(const char* clsid, VmClass** cls, VmError* error);
/** 1 when no object of the library is alive (it could be unloaded), else 0. */
VMAUTO_API int32_t VmServer_CanUnloadNow(void);
/** Enters the library's class in the registration file, replacing an earlier line of its
    identifier; library NULL names the library's own file. registration NULL: the file in
    VELMOR_CLASSES, else PROGID.conf (lower case) in the drop-in folder of the library's
    installation, never the packaged file. */
VMAUTO_API int32_t VmServer_Register(const char* registration, const char* library, VmError* error);
/** Removes the library's class from the registration file (NULL: as above; a drop-in file
    left empty is removed). */
VMAUTO_API int32_t VmServer_Unregister(const char* registration, VmError* error);
/** VmAuto_NamePort for the library's class. */
VMAUTO_API void VmServer_NamePort(int32_t port, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_AUTO_H */
