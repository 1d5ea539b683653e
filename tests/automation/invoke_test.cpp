// Late and early binding through the C functions: arguments of every parameter type converted
// as automation converts them, by-reference values written back, optional parameters, and every
// error a caller can cause.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "auto_host.hpp"

namespace {

using namespace auto_test;

// Drives objects of both editions through Put, Get and Call of the shared host wrapper, and
// through the raw C functions where a malformed call is wanted. The tables pair an input with the
// error number it must give: 13 for a value of the wrong type, 6 for one out of range, 438, 449
// and 450 for a wrong member or argument list, 5 for a call that makes no sense. The conversion
// tests reuse one object for a whole table and set a known value before a property is written and
// read back, so a failed call can be seen to change nothing. The last test skips names and calls
// through the slot table.
struct Case {
    const char* what;
    Value arg;
    int32_t error;        // 0: the call goes through
    Value expected = {};  // what reads back, where the case reads back
};

// Puts type and value into one string, so Long 7 and the text "7" compare as different. For other
// types just the type number shows, so their values would not be compared.
std::string Describe(const Value& v) {
    switch (v.v.vt) {
        case VM_LONG:
            return "Long " + std::to_string(v.v.u.lVal);
        case VM_BSTR:
            return "BSTR \"" + v.Bytes() + "\"";
        default:
            return "vt " + std::to_string(v.v.vt);
    }
}

TEST(Invoke, LongParameterConvertsAsAutomationDoes) {
    // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and the date 45000.5 gives 45000.
    // An empty value is 0, but an empty text is no number and gives 13. 2147483648 is one more
    // than a Long can hold, hence 6.
    const std::vector<Case> cases = {
        {"Long", Long(7), 0, Long(7)},
        {"numeric text", Str(" 12 "), 0, Long(12)},
        {"text with exponent", Str("1e3"), 0, Long(1000)},
        {"half rounds to even (down)", Double(2.5), 0, Long(2)},
        {"half rounds to even (up)", Double(3.5), 0, Long(4)},
        {"negative half", Double(-2.5), 0, Long(-2)},
        {"True is -1", Bool(true), 0, Long(-1)},
        {"Byte", Byte(200), 0, Long(200)},
        {"empty is 0", Empty(), 0, Long(0)},
        {"DATE", Date(45000.5), 0, Long(45000)},
        {"text that is no number", Str("abc"), 13},
        {"empty text", Str(""), 13},
        {"hexadecimal text", Str("0x10"), 13},
        {"beyond 32 bits", Double(3e9), 6},
        {"text beyond 32 bits", Str("2147483648"), 6},
        {"not a number", Double(std::nan("")), 6},
    };
    Object obj;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -99 is the result of no case, so reading it back after an error proves that the failed
        // put left the property alone.
        ASSERT_EQ(obj.Put("CommPortNr", Long(-99)), 0);
        EXPECT_EQ(obj.Put("CommPortNr", c.arg), c.error) << obj.error.description;
        const Value back = obj.Get("CommPortNr");
        EXPECT_EQ(Describe(back), Describe(c.error ? Long(-99) : c.expected));
    }
}

TEST(Invoke, StringParameterTakesTextOfAnyValue) {
    // A DATE counts days from 1899-12-30, with the time in the fraction: .6041666667 of a day is
    // 14:30. Below zero the whole part counts backwards while the fraction still runs forwards, so
    // -0.9999999 is a moment before midnight at the end of 1899-12-30 and rounds to 1899-12-31.
    // The limits are the years 100 and 9999; 2958466 is the first day past them. The byte string
    // needs its length of 4 because it begins with a zero byte.
    const std::vector<Case> cases = {
        {"bytes 00 to FF", Str(std::string("\x00\x01\xFE\xFF", 4)), 0,
         Str(std::string("\x00\x01\xFE\xFF", 4))},
        {"Long", Long(-12345), 0, Str("-12345")},
        {"Double", Double(0.1), 0, Str("0.1")},
        {"large Double", Double(1e20), 0, Str("1E+20")},
        {"True", Bool(true), 0, Str("True")},
        {"DATE", Date(39156.6041666667), 0, Str("2007-03-15 14:30:00")},
        {"last DATE", Date(2958465.99999), 0, Str("9999-12-31 23:59:59")},
        {"first DATE", Date(-657434), 0, Str("0100-01-01")},
        // Before the epoch a time that rounds up to midnight starts the next calendar day.
        {"DATE before the epoch rounding to midnight", Date(-507903.99999904627), 0,
         Str("0509-05-29")},
        {"DATE just before the epoch rounding to midnight", Date(-0.9999999), 0, Str("1899-12-31")},
        {"DATE past 9999", Date(2958466), 6},
        {"DATE before 100", Date(-657435), 6},
        {"huge DATE", Date(1e308), 6},
        {"huge negative DATE", Date(-1e308), 6},
        {"DATE beyond 64 bits", Date(1e20), 6},
        {"DATE not a number", Date(std::nan("")), 6},
        {"DATE infinite", Date(HUGE_VAL), 6},
        {"empty", Empty(), 0, Str("")},
    };
    Object obj;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(obj.Put("lastInput", Str("before")), 0);
        EXPECT_EQ(obj.Put("lastInput", c.arg), c.error) << obj.error.description;
        EXPECT_EQ(Describe(obj.Get("lastInput")), Describe(c.error ? Str("before") : c.expected));
        // The same conversion on its own.
        VmValue text;
        // Gives the conversion a valid empty destination; the Clear afterwards frees the text it
        // may have received.
        VmValue_Init(&text);
        VmError e{};
        EXPECT_EQ(VmValue_ChangeType(&text, &c.arg.v, VM_BSTR, &e), c.error) << e.description;
        VmValue_Clear(&text);
    }
}

// Members whose arguments are converted before anything is sent: without an open port the call
// goes through with result 99, or fails with the conversion's error.
struct ConversionCase {
    const char* member;
    Value arg;
    int32_t error;
};

TEST(Invoke, ByteDoubleDateBoolAndEnumerationParameters) {
    // A Byte takes 0 to 255 after rounding: 254.5 becomes 254 and passes, 256 and -1 give 6, and
    // so does True, which is -1. A decimal comma is not accepted as a number, and 1e400 is a
    // number but too large for a Double. 31.04.2007 fails because April has 30 days, and -700000
    // lies before the first valid date, -657434.
    const std::vector<ConversionCase> cases = {
        {"SetDisplayMode", Byte(7), 0},
        {"SetDisplayMode", Str("255"), 0},
        {"SetDisplayMode", Double(254.5), 0},
        {"SetDisplayMode", Long(256), 6},
        {"SetDisplayMode", Long(-1), 6},
        {"SetDisplayMode", Bool(true), 6},
        {"SetDisplayMode", Str("seven"), 13},
        {"SetFactoryCorrection", Str("12.7"), 0},
        {"SetFactoryCorrection", Long(3), 0},
        {"SetFactoryCorrection", Str("1,5"), 13},
        {"SetFactoryCorrection", Str("1e400"), 6},
        {"SetDateTime", Str("2007-03-15 14:30:05"), 0},
        {"SetDateTime", Str("2007-03-15T14:30"), 0},
        {"SetDateTime", Str("15.03.2007"), 0},
        {"SetDateTime", Double(39156.5), 0},
        {"SetDateTime", Str("31.04.2007"), 13},
        {"SetDateTime", Str("tomorrow"), 13},
        {"SetDateTime", Double(1e7), 6},
        {"SetDateTime", Double(-700000), 6},
        {"SetIndexUnit", Long(4), 0},
        {"SetIndexUnit", Str("3"), 0},  // unnamed values pass unchecked
        {"SetIndexUnit", Double(1e10), 6},
        {"GetErrorMessage", Str("98"), 0},
        // By-reference values a member writes are its starting values too, converted alike.
        {"GetMeterID", Long(5), 0},
        {"GetDateTime", Str("tomorrow"), 13},
        {"GetDateTime", Double(1e20), 6},
        {"GetPulseOutput", Long(300), 6},
        {"GetFactoryCorrection", Str("1,5"), 13},
    };
    Object obj;
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + Describe(c.arg));
        Value result;
        EXPECT_EQ(obj.Call(c.member, VM_METHOD, {c.arg}, &result), c.error)
            << obj.error.description;
        // GetErrorMessage returns a text, so the check for 99 is limited to Long results.
        if (c.error == 0 && result.v.vt == VM_LONG) {
            EXPECT_EQ(result.v.u.lVal, 99);
        }
    }
    // Property puts have no result to compare, so they get a table of their own. "False" and "0"
    // both convert to a Boolean, and "maybe" does not.
    const std::vector<ConversionCase> puts = {
        {"OpenClosePort", Bool(false), 0},     {"OpenClosePort", Str("False"), 0},
        {"OpenClosePort", Str("0"), 0},        {"OpenClosePort", Str("maybe"), 13},
        {"DebugWindowsIsVisible", Long(0), 0},
    };
    for (const ConversionCase& c : puts) {
        SCOPED_TRACE(std::string(c.member) + " " + Describe(c.arg));
        EXPECT_EQ(obj.Put(c.member, c.arg), c.error) << obj.error.description;
    }
}

TEST(Invoke, ResultsAndByReferenceValuesComeBackInTheirTypes) {
    Object obj;
    Value text;
    // Late-bound callers that use a result commonly set both flags, since they cannot tell a
    // method from a property; the method must still be found.
    EXPECT_EQ(obj.Call("GetErrorMessage", VM_METHOD | VM_PROPERTYGET, {Long(98)}, &text), 0);
    EXPECT_EQ(text.Bytes(), "Err 98: No Answer from Tamblo! (Timeout 5000 ms)");
    // Without a port the Get members return 99 and write their outputs back in their types.
    std::vector<Value> args = {Str("2.5"), Str("4"), Empty()};
    Value r;
    // Call changes args in place. The texts "2.5" and "4" and the empty value go in, and Double,
    // Long and Double come back; the enumeration parameter travels as a Long.
    EXPECT_EQ(obj.Call("Do_Nowa_Read_Volume_Time", VM_METHOD, args, &r), 0)
        << obj.error.description;
    EXPECT_EQ(r.v.vt, VM_LONG);
    EXPECT_EQ(args[0].v.vt, VM_DOUBLE);
    EXPECT_EQ(args[1].v.vt, VM_LONG);
    EXPECT_EQ(args[2].v.vt, VM_DOUBLE);
    std::vector<Value> mode = {Empty()};
    EXPECT_EQ(obj.Call("GetMode", VM_METHOD, mode, &r), 0);
    EXPECT_EQ(r.v.vt, VM_LONG);  // the VARIANT holds the result code
    EXPECT_EQ(mode[0].v.vt, VM_BSTR);
    std::vector<Value> seal = {Empty()};
    EXPECT_EQ(obj.Call("GetSealStatus", VM_METHOD, seal, &r), 0);
    EXPECT_EQ(seal[0].v.vt, VM_BOOL);
    // A by-value parameter is not written back.
    std::vector<Value> byValue = {Long(5)};
    // The parameter is a Byte, so a write-back would have turned the caller's Long into one.
    EXPECT_EQ(obj.Call("SetDisplayMode", VM_METHOD, byValue, &r), 0);
    EXPECT_EQ(byValue[0].v.vt, VM_LONG);
}

TEST(Invoke, NamesMatchWithoutRegardToCase) {
    Object obj;
    int32_t a = 0, b = 0, c = 0;
    VmError e{};
    EXPECT_EQ(VmObject_GetDispID(obj.get(), "GetMeterID", &a, &e), 0);
    EXPECT_EQ(VmObject_GetDispID(obj.get(), "getmeterid", &b, &e), 0);
    EXPECT_EQ(VmObject_GetDispID(obj.get(), "GETMETERID", &c, &e), 0);
    // GetMeterID's identifier in the current edition; the legacy edition gives it a different one.
    EXPECT_EQ(a, 0x60030018);
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);
    // Whole names only, of any length.
    const std::vector<std::string> others = {"GetMeterI", "GetMeterIDs", std::string(300, 'g'), ""};
    for (const std::string& name : others) {
        SCOPED_TRACE(name.substr(0, 20));
        // A failed lookup must leave the output as it was, so it starts at a value that is no
        // identifier.
        int32_t none = 7;
        EXPECT_EQ(VmObject_GetDispID(obj.get(), name.c_str(), &none, &e), 438);
        EXPECT_EQ(none, 7);
    }
}

struct ErrorCase {
    const char* what;
    const char* progid;
    const char* member;
    // The kind of call as a number, so the table can also hold the invalid kinds 0 and 8.
    uint16_t kind;
    std::vector<Value> args;
    int32_t error;
};

// The table separates errors that are easily confused. 438 means that the name is unknown or is
// not used in that way at all, as for a put to a method. 450 means that the property exists but
// not in that direction, or that there are too many arguments. 449 means that a required argument
// is absent, whether left out or passed as the missing marker.
TEST(Invoke, EveryErrorACallerCanCause) {
    const std::vector<ErrorCase> cases = {
        {"unknown name", kCurrent, "NoSuchMember", VM_METHOD, {}, 438},
        {"member the legacy edition lacks", kLegacy, "GetLastErrorDesc", VM_PROPERTYGET, {}, 438},
        {"method called as a put", kCurrent, "PortInit", VM_PROPERTYPUT, {Long(1)}, 438},
        {"put of a read-only property",
         kCurrent,
         "TimeOfLastCommand",
         VM_PROPERTYPUT,
         {Long(1)},
         450},
        {"legacy histories are read-only", kLegacy, "lastInput", VM_PROPERTYPUT, {Str("x")}, 450},
        {"get of a write-only property",
         kCurrent,
         "DebugWindowsIsVisible",
         VM_PROPERTYGET,
         {},
         450},
        {"too many arguments", kCurrent, "GetErrorMessage", VM_METHOD, {Long(1), Long(2)}, 450},
        {"arguments to a get", kCurrent, "CommPortNr", VM_PROPERTYGET, {Long(1)}, 450},
        {"required argument left out", kCurrent, "GetErrorMessage", VM_METHOD, {}, 449},
        {"required argument marked missing", kCurrent, "SendeRaw", VM_METHOD, {Missing()}, 449},
        {"put without its value", kCurrent, "CommPortNr", VM_PROPERTYPUT, {}, 449},
        {"unknown call kind", kCurrent, "PortInit", 8, {}, 5},
        {"no call kind", kCurrent, "PortInit", 0, {}, 5},
        {"raised by the serial control",
         kCurrent,
         "PortSetting",
         VM_PROPERTYPUT,
         {Str("fast please")},
         380},
        {"raised by the legacy edition",
         kLegacy,
         "PortSetting",
         VM_PROPERTYPUT,
         {Str("fast please")},
         380},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        Object obj(c.progid);
        // Call takes its arguments by reference and may write into them, while the table is const.
        std::vector<Value> args = c.args;
        EXPECT_EQ(obj.Call(c.member, c.kind, args), c.error);
        EXPECT_EQ(obj.error.number, c.error);
        // Guards against an error that carries a number but no readable text.
        EXPECT_GT(std::string(obj.error.description).size(), 5u);
    }
}

TEST(Invoke, MalformedCallsAreRefusedWithoutHarm) {
    Object obj;
    VmError e{};
    Value r;
    EXPECT_EQ(VmObject_Invoke(nullptr, 0x60030008, VM_METHOD, nullptr, 0, &r.v, &e), 5);
    // This identifier stands in neither edition's member table.
    EXPECT_EQ(VmObject_Invoke(obj.get(), 0x12345, VM_METHOD, nullptr, 0, &r.v, &e), 438);
    // The count claims one argument but the array is null, which must be refused before it is
    // read.
    EXPECT_EQ(VmObject_Invoke(obj.get(), 0x60030032, VM_METHOD, nullptr, 1, &r.v, &e), 5);
    EXPECT_EQ(VmObject_GetDispID(obj.get(), nullptr, nullptr, &e), 5);
    int32_t id = 0;
    EXPECT_EQ(VmObject_GetDispID(obj.get(), "", &id, &e), 438);
    VmValue bad;
    // The value is filled in by hand and owns no memory, so it is not cleared afterwards.
    VmValue_Init(&bad);
    bad.vt = VM_BSTR;
    bad.u.bstr.len = 5;  // and no bytes
    EXPECT_EQ(VmObject_Invoke(obj.get(), 0x60030032, VM_METHOD, &bad, 1, &r.v, &e), 5);
    // A type number that is not known counts as a type mismatch, 13, unlike the inconsistent text
    // above, which is a bad call, 5.
    bad.vt = 99;
    EXPECT_EQ(VmObject_Invoke(obj.get(), 0x60030032, VM_METHOD, &bad, 1, &r.v, &e), 13);
    EXPECT_STREQ(e.description, "Type mismatch");
    // Without an error record the number alone comes back; without a result it is dropped.
    EXPECT_EQ(VmObject_Invoke(obj.get(), 0x12345, VM_METHOD, nullptr, 0, nullptr, nullptr), 438);
    VmValue code;
    VmValue_Init(&code);
    VmValue_SetLong(&code, 1);
    // Both the result and the error record are left out; the call still has to succeed although it
    // produces a text.
    EXPECT_EQ(VmObject_Invoke(obj.get(), 0x60030032, VM_METHOD, &code, 1, nullptr, nullptr), 0);
    // An object belongs to its thread.
    std::thread([&] {
        // The join directly after the lambda keeps obj alive while the other thread uses it. That
        // thread has an error record of its own, so e is not shared.
        VmError other{};
        EXPECT_EQ(VmObject_Invoke(obj.get(), 0x60030008, VM_METHOD, nullptr, 0, nullptr, &other),
                  5);
        EXPECT_NE(std::string(other.description).find("thread"), std::string::npos);
    }).join();
    EXPECT_EQ(VmObject_Release(nullptr), 0u);
}

// Slots are numbered from 1 and the array from 0, so slot n is slots[n - 1].
TEST(Invoke, EarlyBindingSlotsCallTheMembersInSlotOrder) {
    Object obj;
    const VmObjectVtbl* t = obj.get()->vtbl;
    ASSERT_EQ(t->slotCount, 49u);
    VmValue args[1];
    VmValue result;
    VmValue_Init(&result);
    VmValue_Init(&args[0]);
    VmValue_SetLong(&args[0], 6);
    VmError e{};
    ASSERT_EQ(t->slots[3](obj.get(), args, 1, &result, &e), 0);     // slot 4: CommPortNr put
    ASSERT_EQ(t->slots[2](obj.get(), nullptr, 0, &result, &e), 0);  // slot 3: its get
    EXPECT_EQ(result.vt, VM_LONG);
    EXPECT_EQ(result.u.lVal, 6);
    ASSERT_EQ(t->slots[48](obj.get(), args, 1, &result, &e), 0);  // slot 49: GetErrorMessage
    EXPECT_EQ(result.vt, VM_BSTR);
    // The last call left a text in result, which is freed here before the value is used again.
    VmValue_Clear(&result);
    // A slot refuses an object of the other edition.
    Object legacy(kLegacy);
    // The function comes from the current edition's table but gets a legacy object, so it has to
    // check the object before touching its state.
    EXPECT_EQ(t->slots[2](legacy.get(), nullptr, 0, &result, &e), 5);
}

}  // namespace
