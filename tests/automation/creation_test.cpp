// Creation by programmatic identifier: both editions side by side in one process against two
// simulated registers, the registration's errors, the lifetime of objects and the predeclared
// instance of each thread.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auto_host.hpp"
#include "meter_register/simulator.hpp"

namespace {

using namespace auto_test;

// Port n is looked up through the environment variable COMn, so PointPort(21, path) sets COM21.
// The last argument overwrites an earlier value. The setting is process-wide, and the tests keep
// apart by using different port numbers.
void PointPort(int port, const std::string& path) {
    ::setenv(("COM" + std::to_string(port)).c_str(), path.c_str(), 1);
}

// 1 when no object of the library at path is alive.
int CanUnloadNow(const char* path) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking cannot
    // load it. Callers must have used the edition first, otherwise the expectation below fails.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << path;
    if (!h) return -1;
    // A missing entry point gives -1, which matches neither of the answers 0 and 1 that callers
    // compare against.
    auto fn = reinterpret_cast<decltype(&VmServer_CanUnloadNow)>(dlsym(h, "VmServer_CanUnloadNow"));
    const int r = fn ? fn() : -1;
    // Even with RTLD_NOLOAD, dlopen adds a count to the library, and this gives it back.
    dlclose(h);
    return r;
}

TEST(Creation, BothEditionsSideBySideAgainstTheirOwnRegisters) {
    // Declared before the objects so that they are destroyed after them: the ports' far ends
    // outlast the objects that have them open.
    meter_register::Simulator currentMeter, legacyMeter;
    // Different meter numbers make a mix-up visible: a reply from the wrong register would carry
    // the wrong text.
    currentMeter.Update([](meter_register::RegisterState& s) { s.meterId = "CURRENT1"; });
    legacyMeter.Update([](meter_register::RegisterState& s) { s.meterId = "LEGACY01"; });
    PointPort(21, currentMeter.DevicePath());
    PointPort(22, legacyMeter.DevicePath());

    Object current(kCurrent), legacy(kLegacy);
    ASSERT_EQ(current.Put("CommPortNr", Long(21)), 0);
    // The port number goes in as a string here and as a long above; the property has to accept
    // both.
    ASSERT_EQ(legacy.Put("CommPortNr", Str("22")), 0);
    std::vector<Value> none;
    ASSERT_EQ(current.Result("PortInit", none), 1);
    ASSERT_EQ(legacy.Result("PortInit", none), 1);
    // The calls alternate between the editions, and two rounds are needed for the history check
    // below, because after a single call both histories would read the same.
    for (int round = 0; round < 2; ++round) {
        std::vector<Value> a = {Empty()}, b = {Empty()};
        EXPECT_EQ(current.Result("GetMeterID", a), 1);
        EXPECT_EQ(legacy.Result("GetMeterID", b), 1);
        EXPECT_EQ(a[0].Bytes(), "CURRENT1");
        EXPECT_EQ(b[0].Bytes(), "LEGACY01");
    }
    // Each object keeps its edition's behaviour: the histories tell them apart.
    EXPECT_EQ(legacy.Get("lastInput").Bytes(), "SW\x05\x03\r");
    // Two GetMeterID calls leave the same five bytes twice here, ten in all, while the legacy
    // edition holds only the last five.
    EXPECT_EQ(current.Get("lastInput").Bytes(), "SW\x05\x03\rSW\x05\x03\r");

    // Loaded privately: neither library's entry points are visible to the process at large, and
    // each library answers with its own class.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "VmServer_GetClassObject"), nullptr);
    // The two objects above have already loaded both libraries, so these handles refer to the very
    // images the objects run in. That is what makes the pointer comparison with legacyLib below
    // meaningful.
    void* a = dlopen(VELMORIF2_SO, RTLD_NOW | RTLD_NOLOAD);
    void* b = dlopen(VELMORIF_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto getA =
        reinterpret_cast<decltype(&VmServer_GetClassObject)>(dlsym(a, "VmServer_GetClassObject"));
    auto getB =
        reinterpret_cast<decltype(&VmServer_GetClassObject)>(dlsym(b, "VmServer_GetClassObject"));
    // Equal addresses would mean that both handles resolve to one library's function, and the
    // checks after this would prove nothing.
    ASSERT_NE(getA, getB);
    VmClass* cls = nullptr;
    VmError e{};
    const VmTypeLib* legacyLib = VmObject_TypeInfo(legacy.get());
    EXPECT_EQ(getA(legacyLib->clsid, &cls, &e), 429);  // the current library offers no legacy class
    EXPECT_NE(std::string(e.description).find(legacyLib->clsid), std::string::npos);
    ASSERT_EQ(getB(legacyLib->clsid, &cls, &e), 0);
    // Compares addresses, not contents: the class and an object made from it must hand out the
    // same type information.
    EXPECT_EQ(cls->vtbl->TypeInfo(cls), legacyLib);
    dlclose(a);
    dlclose(b);
}

TEST(Creation, OptionalParametersAndAConversationWithTheRegister) {
    meter_register::Simulator meter;
    PointPort(23, meter.DevicePath());
    Object obj;
    ASSERT_EQ(obj.Put("CommPortNr", Long(23)), 0);
    std::vector<Value> none;
    ASSERT_EQ(obj.Result("PortInit", none), 1);

    // The date goes in as text and the same Value is written back, so set[0] serves below as the
    // date to compare with.
    std::vector<Value> set = {Str("2007-03-15 14:30:05")};
    EXPECT_EQ(obj.Result("SetDateTime", set), 1);
    EXPECT_EQ(set[0].v.vt, VM_DATE);  // by reference: back in its type
    std::vector<Value> clock = {Empty()};
    EXPECT_EQ(obj.Result("GetDateTime", clock), 1);
    ASSERT_EQ(clock[0].v.vt, VM_DATE);
    // Dates count in days, and a day has 86400 seconds, so 5.0 / 86400 allows five seconds between
    // setting the clock and reading it back.
    EXPECT_NEAR(clock[0].v.u.date, set[0].v.u.date, 5.0 / 86400);

    // SendCmd's output may be left out; SendSimpleCmd's time-out takes its default.
    std::vector<Value> cmd = {Str("\x03")};
    EXPECT_EQ(obj.Result("SendCmd", cmd), 1);
    std::vector<Value> simple = {Str("SW?vers"), Empty()};
    EXPECT_EQ(obj.Result("SendSimpleCmd", simple), 1);
    EXPECT_EQ(simple[1].Bytes(), "V1.2.0.7\r");
    // The first argument is an output that starts empty; only its type is checked, not the value.
    std::vector<Value> angle = {Empty(), Long(200)};
    EXPECT_EQ(obj.Result("GetAngle", angle), 1);
    EXPECT_EQ(angle[0].v.vt, VM_LONG);
    std::vector<Value> unit = {Str("4")};
    EXPECT_EQ(obj.Result("SetIndexUnit", unit), 1);
    std::vector<Value> back = {Empty()};
    EXPECT_EQ(obj.Result("GetIndexUnit", back), 1);
    EXPECT_EQ(back[0].v.vt, VM_LONG);
    EXPECT_EQ(back[0].v.u.lVal, 4);
    // Reading the simulator's own state shows that the unit reached the register, which the
    // object's answer alone would not prove.
    EXPECT_EQ(meter.State().indexUnit, 4);
}

// Each failing lookup must name the identifier, the file or the library involved, so the expected
// parts are searched for in the description instead of comparing whole messages.
TEST(Creation, TheRegistrationsErrorsNameWhatWasLookedUpWhere) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/velmor-classes-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/classes.conf";
    std::ofstream(file)
        << "# test registration\n"
        << "Missing.Interface 00000000-0000-0000-0000-000000000000 missing/libNone.so\n"
        << "Wrong.Interface 11111111-1111-1111-1111-111111111111 " << VELMORIF2_SO << "\n"
        << "NoServer.Interface 22222222-2222-2222-2222-222222222222 libc.so.6\n";
    ::setenv("VELMOR_CLASSES", file.c_str(), 1);
    struct Case {
        const char* progid;
        std::vector<std::string> named;
    };
    // A relative path containing a slash is taken from the registration's own folder, hence dir +
    // "/missing/libNone.so". The bare name libc.so.6 is found by the loader and does load, so that
    // case fails later, for want of the server's entry points.
    const std::vector<Case> cases = {
        {"Nobody.Interface", {"Nobody.Interface", "not registered", file}},
        {"Missing.Interface",
         {"Missing.Interface", file, "line 2", std::string(dir) + "/missing/libNone.so"}},
        {"Wrong.Interface",
         {"Wrong.Interface", "11111111-1111-1111-1111-111111111111", VELMORIF2_SO}},
        {"NoServer.Interface", {"NoServer.Interface", "libc.so.6", "no automation server"}},
        {"", {"no programmatic identifier"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progid);
        // Starts as a non-null dummy that is never dereferenced, so the null check below proves
        // that a failed creation clears the output.
        VmObject* obj = reinterpret_cast<VmObject*>(1);
        VmError e{};
        // Only the empty identifier has a zero first character and expects 5; the others expect
        // 429.
        EXPECT_EQ(VmAuto_CreateObject(c.progid, &obj, &e), *c.progid ? 429 : 5);
        EXPECT_EQ(obj, nullptr);
        for (const std::string& part : c.named) {
            EXPECT_NE(std::string(e.description).find(part), std::string::npos) << e.description;
        }
    }
    ::setenv("VELMOR_CLASSES", (std::string(dir) + "/absent.conf").c_str(), 1);
    VmObject* obj = nullptr;
    VmError e{};
    EXPECT_EQ(VmAuto_CreateObject("Absent.Interface", &obj, &e), 429);
    EXPECT_NE(std::string(e.description).find("absent.conf: No such file"), std::string::npos)
        << e.description;
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(file.c_str());
    rmdir(dir);
}

TEST(Creation, AnEditionRegistersAndUnregistersItself) {
    char dir[] = "/tmp/velmor-classes-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/classes.conf";
    // Another class's line is there beforehand; registering and unregistering must both leave it
    // byte for byte as it was.
    std::ofstream(file) << "Other.Class 33333333-3333-3333-3333-333333333333 /x/libOther.so\n";
    void* h = dlopen(VELMORIF_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto reg = reinterpret_cast<decltype(&VmServer_Register)>(dlsym(h, "VmServer_Register"));
    auto unreg = reinterpret_cast<decltype(&VmServer_Unregister)>(dlsym(h, "VmServer_Unregister"));
    VmError e{};
    // The library path is written into the line exactly as passed, relative here, as the
    // comparison below shows.
    ASSERT_EQ(reg(file.c_str(), "lib/libVelmorIF.so.1", &e), 0) << e.description;
    ASSERT_EQ(reg(file.c_str(), "lib/libVelmorIF.so.1", &e), 0);  // again: still one line
    std::ifstream in(file);
    // istreambuf_iterator reads raw characters, keeping blanks and line ends, so the comparison
    // also catches stray or missing newlines.
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all,
              "Other.Class 33333333-3333-3333-3333-333333333333 /x/libOther.so\n"
              "VelmorIF.Interface 0AD426BB-7123-4370-8396-A435FE6BA8D3 lib/libVelmorIF.so.1\n");
    ASSERT_EQ(unreg(file.c_str(), &e), 0);
    std::ifstream again(file);
    std::string rest((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(rest, "Other.Class 33333333-3333-3333-3333-333333333333 /x/libOther.so\n");
    // The folder does not exist, so the file cannot be created there and registering reports 429.
    EXPECT_EQ(reg((std::string(dir) + "/no/such/folder/classes.conf").c_str(), nullptr, &e), 429);
    dlclose(h);
    std::remove(file.c_str());
    rmdir(dir);
}

TEST(Lifetime, AnObjectReleasedDuringItsOwnWaitLivesUntilTheWaitReturns) {
    meter_register::Simulator meter;
    // The delayed reply keeps GetMeterID waiting long enough for the posted event to run inside
    // the call.
    meter.SetReplyDelay(std::chrono::milliseconds(200));
    PointPort(24, meter.DevicePath());
    Object obj;
    ASSERT_EQ(obj.Put("CommPortNr", Long(24)), 0);
    std::vector<Value> none;
    ASSERT_EQ(obj.Result("PortInit", none), 1);

    // The host's event handler drops the host's only reference while GetMeterID waits.
    struct Handler {
        VmObject* obj;
        // 99 is a count the release would not return here, so the check below also fails if the
        // event never ran.
        uint32_t left = 99;
    } handler{obj.release()};
    // Posting only queues the event. It runs when the thread next lets events run, which here is
    // GetMeterID's wait, so handler must stay in scope until Invoke has returned.
    VmError e{};
    ASSERT_EQ(VmAuto_PostEvent(
                  kCurrent,
                  [](void* u) {
                      auto* h = static_cast<Handler*>(u);
                      h->left = VmObject_Release(h->obj);
                  },
                  &handler, &e),
              0);
    int32_t dispid = 0;
    ASSERT_EQ(VmObject_GetDispID(handler.obj, "GetMeterID", &dispid, &e), 0);
    VmValue arg, result;
    VmValue_Init(&arg);
    VmValue_Init(&result);
    // Two references exist while this runs, the host's and the call's own. The event drops the
    // first and sees 1 left; the second goes when the call ends. After this line handler.obj no
    // longer points to a live object.
    EXPECT_EQ(VmObject_Invoke(handler.obj, dispid, VM_METHOD, &arg, 1, &result, &e), 0)
        << e.description;
    EXPECT_EQ(handler.left, 1u);  // the running call held the last reference
    EXPECT_EQ(result.u.lVal, 1);
    // The argument went in empty and was filled by reference, after the host had already let go of
    // the object.
    EXPECT_EQ(std::string(arg.u.bstr.ptr, arg.u.bstr.len), "00000001");
    VmValue_Clear(&arg);
    EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 1);  // gone once the call returned
}

TEST(Lifetime, EachThreadHasItsOwnPredeclaredInstance) {
    // VELMOR_CLASSES is process-wide, and earlier tests leave it naming files they have deleted,
    // so this comes before the first lookup.
    UseBuildRegistration();
    VmObject* first = nullptr;
    VmObject* again = nullptr;
    VmError e{};
    ASSERT_EQ(VmAuto_AppObject(kLegacy, &first, &e), 0) << e.description;
    ASSERT_EQ(VmAuto_AppObject(kLegacy, &again, &e), 0);
    EXPECT_EQ(first, again);
    // Both calls handed out a counted reference, so both are given back. The instance itself
    // stays, held for the thread, as the last check shows.
    VmObject_Release(first);
    VmObject_Release(again);
    VmObject* other = nullptr;
    std::thread([&] {
        VmError te{};
        // The other thread uses the other edition, so CanUnloadNow can tell the two threads'
        // instances apart by library. A failed ASSERT here leaves only the lambda.
        ASSERT_EQ(VmAuto_AppObject(kCurrent, &other, &te), 0) << te.description;
        int32_t dispid = 0;
        VmValue code, text;
        VmValue_Init(&text);
        VmValue_Init(&code);
        VmValue_SetLong(&code, 98);
        ASSERT_EQ(VmObject_GetDispID(other, "GetErrorMessage", &dispid, &te), 0);
        EXPECT_EQ(VmObject_Invoke(other, dispid, VM_METHOD, &code, 1, &text, &te), 0);
        VmValue_Clear(&text);
        VmObject_Release(other);
        EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 0);  // the thread's instance lives on
    }).join();
    // The object behind other is gone by now, so the pointer serves only as an address. The join
    // makes the thread's write to it visible here.
    EXPECT_NE(other, first);
    EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 1);  // released when its thread ended
    EXPECT_EQ(CanUnloadNow(VELMORIF_SO), 0);   // this thread's legacy instance is still there
}

TEST(Events, DoEventsRunsPostedHostEventsOfEveryLoadedEdition) {
    UseBuildRegistration();
    int ran = 0;
    VmError e{};
    const auto count = [](void* u) { ++*static_cast<int*>(u); };
    // One event is queued through each edition, and both add to the same counter. It must still be
    // 0 before DoEvents, which shows that posting does not call back at once, and 2 after a single
    // pass.
    ASSERT_EQ(VmAuto_PostEvent(kCurrent, count, &ran, &e), 0) << e.description;
    ASSERT_EQ(VmAuto_PostEvent(kLegacy, count, &ran, &e), 0);
    EXPECT_EQ(ran, 0);
    VmAuto_DoEvents();
    EXPECT_EQ(ran, 2);
    // A null callback is refused when posted, not when the events run.
    EXPECT_EQ(VmAuto_PostEvent(kCurrent, nullptr, nullptr, &e), 5);
}

TEST(Creation, IdentifiersMatchWithoutRegardToCase) {
    UseBuildRegistration();
    // The first two spellings must find the current edition and the third the legacy one, so
    // ignoring case must not blur the digit that separates them.
    for (const char* progid :
         {"velmorif2.interface", "VELMORIF2.INTERFACE", "VelmorIf.Interface"}) {
        SCOPED_TRACE(progid);
        VmObject* obj = nullptr;
        VmError e{};
        ASSERT_EQ(VmAuto_CreateObject(progid, &obj, &e), 0) << e.description;
        const std::string found = VmObject_TypeInfo(obj)->progid;
        EXPECT_EQ(found.size(), std::string(progid).size());
        EXPECT_EQ(strcasecmp(found.c_str(), progid), 0);
        VmObject_Release(obj);
    }
    VmClass* a = nullptr;
    VmClass* b = nullptr;
    VmError e{};
    ASSERT_EQ(VmAuto_GetClass(kCurrent, &a, &e), 0);
    ASSERT_EQ(VmAuto_GetClass("vELMORif2.iNTERFACE", &b, &e), 0);
    EXPECT_EQ(a, b);  // one class, however it is spelt

    // Class identifiers too.
    void* h = dlopen(VELMORIF2_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto get =
        reinterpret_cast<decltype(&VmServer_GetClassObject)>(dlsym(h, "VmServer_GetClassObject"));
    std::string lower = a->vtbl->TypeInfo(a)->clsid, upper = lower;
    // tolower is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    VmClass* cls = nullptr;
    EXPECT_EQ(get(lower.c_str(), &cls, &e), 0) << e.description;
    EXPECT_EQ(get(upper.c_str(), &cls, &e), 0) << e.description;
    dlclose(h);
}

// A registration that is no small regular file is refused with 429 naming the file (and the
// line), at once: never read without end, never held up by a pipe, never handing the loader a
// path of any length.
TEST(Creation, ARegistrationIsReadWithinBounds) {
    char dir[] = "/tmp/velmor-classes-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string fifo = d + "/fifo.conf", big = d + "/big.conf", longLine = d + "/long.conf",
                      nul = d + "/nul.conf", fine = d + "/fine.conf";
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open in the lookup would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 2 << 20 is 2097152 characters, twice the limit of 1048576 bytes. The content is one comment
    // line, so the size is what is refused.
    std::ofstream(big) << std::string(2 << 20, '#') << "\n";
    std::ofstream(longLine) << "# fine\nLong.Interface 1 /" << std::string(5000, 'a') << "\n";
    // The explicit length of 25 covers the whole text including the NUL; without it the string
    // would end after "lib", at 19 characters.
    std::ofstream(nul) << std::string("Nul.Interface 1 lib\0x.so\n", 25);
    std::ofstream(fine) << "Crlf.Interface "
                        << "FAB0E2B1-5C3B-4D0E-9E36-7F2B6E1A4C21 " << VELMORIF2_SO
                        << "\r\n";  // a CR before the line end is no field
    struct Case {
        std::string file;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", {"/dev/zero", "not a regular file"}},
        {fifo, {fifo, "not a regular file"}},
        {d, {d, "not a regular file"}},
        {big, {big, "larger than 1048576 bytes"}},
        {longLine, {longLine, "line 2 is longer than 4096 bytes"}},
        {nul, {nul, "line 1 holds a NUL byte"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ::setenv("VELMOR_CLASSES", c.file.c_str(), 1);
        VmObject* obj = nullptr;
        VmError e{};
        // No file here lists Any.Interface, yet the error must describe the fault in the file, not
        // an unregistered identifier.
        EXPECT_EQ(VmAuto_CreateObject("Any.Interface", &obj, &e), 429);
        for (const std::string& part : c.named) {
            EXPECT_NE(std::string(e.description).find(part), std::string::npos) << e.description;
        }
    }
    // Registering into such a file refuses too, and leaves it alone.
    void* h = dlopen(VELMORIF_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto reg = reinterpret_cast<decltype(&VmServer_Register)>(dlsym(h, "VmServer_Register"));
    VmError e{};
    EXPECT_EQ(reg(fifo.c_str(), nullptr, &e), 429);
    EXPECT_NE(std::string(e.description).find("not a regular file"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    // Checks that registering did not replace the pipe with a regular file of the same name.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(reg(big.c_str(), nullptr, &e), 429);
    dlclose(h);

    // A line ending in CR LF still reads as its three fields.
    ::setenv("VELMOR_CLASSES", fine.c_str(), 1);
    VmObject* obj = nullptr;
    // The error is about identity, so the library was found and opened. A CR kept at the end of
    // the path would have named a file that does not exist.
    EXPECT_EQ(VmAuto_CreateObject("Crlf.Interface", &obj, &e),
              429);  // the library's identity differs
    EXPECT_NE(std::string(e.description).find("FAB0E2B1-5C3B-4D0E-9E36-7F2B6E1A4C21;"),
              std::string::npos)
        << e.description;
    for (const std::string& f : {fifo, big, longLine, nul, fine}) std::remove(f.c_str());
    rmdir(dir);
}

// True when a new object can open port n (ports are opened exclusively).
bool PortIsFree(int port) {
    // The probe opens the port itself and closes it when it is destroyed on return, so the port
    // can be opened again afterwards.
    Object probe;
    EXPECT_EQ(probe.Put("CommPortNr", Long(port)), 0);
    std::vector<Value> none;
    Value r;
    EXPECT_EQ(probe.Call("PortInit", VM_METHOD, none, &r), 0);
    return r.v.vt == VM_LONG && r.v.u.lVal == 1;
}

// The calling thread becomes the object's owner thread, so the tests below call this from inside
// the owner. The caller receives the only reference and must see that it is released.
VmObject* OpenOn(int port) {
    VmObject* obj = nullptr;
    VmError e{};
    EXPECT_EQ(VmAuto_CreateObject(kCurrent, &obj, &e), 0) << e.description;
    int32_t id = 0;
    VmValue v, r;
    VmValue_Init(&v);
    VmValue_Init(&r);
    VmValue_SetLong(&v, port);
    EXPECT_EQ(VmObject_GetDispID(obj, "CommPortNr", &id, &e), 0);
    // A property put yields no value, so the result pointer may be null.
    EXPECT_EQ(VmObject_Invoke(obj, id, VM_PROPERTYPUT, &v, 1, nullptr, &e), 0);
    EXPECT_EQ(VmObject_GetDispID(obj, "PortInit", &id, &e), 0);
    EXPECT_EQ(VmObject_Invoke(obj, id, VM_METHOD, nullptr, 0, &r, &e), 0);
    EXPECT_EQ(r.u.lVal, 1);
    return obj;
}

// An object's innards live on its thread's pump: whichever thread drops the last reference,
// they are destroyed on the owner thread (at its next pass of events), or when that thread ends.
TEST(Lifetime, ReleaseOnAnyThreadDestroysTheObjectOnItsOwn) {
    meter_register::Simulator meter;
    meter.SetReplyDelay(std::chrono::milliseconds(100));
    PointPort(27, meter.DevicePath());
    UseBuildRegistration();
    enum class Way { ByOwner, ElsewhereWhileOwnerRuns, ElsewhereDuringOwnersWait, AfterOwnerEnded };
    for (const Way way : {Way::ByOwner, Way::ElsewhereWhileOwnerRuns,
                          Way::ElsewhereDuringOwnersWait, Way::AfterOwnerEnded}) {
        SCOPED_TRACE(static_cast<int>(way));
        // The two promises set the order: made hands the object to the main thread, and released
        // tells the owner that the main thread has finished with it.
        std::promise<VmObject*> made;
        std::promise<void> released;
        std::future<void> releasedDone = released.get_future();
        std::thread owner([&] {
            VmObject* obj = OpenOn(27);
            switch (way) {
                case Way::ByOwner:
                    EXPECT_EQ(VmObject_Release(obj), 0u);
                    EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 1);  // at once
                    // Null tells the main thread that there is nothing left for it to release.
                    made.set_value(nullptr);
                    break;
                case Way::ElsewhereWhileOwnerRuns:
                    made.set_value(obj);
                    // This blocks without letting events run, so the release made elsewhere stays
                    // pending: the library is still in use before DoEvents and free after it.
                    releasedDone.wait();
                    EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 0);  // waits for this thread
                    VmAuto_DoEvents();
                    EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 1);
                    break;
                case Way::ElsewhereDuringOwnersWait: {
                    // A host event inside GetMeterID's wait lets the other thread release.
                    struct Ctx {
                        std::promise<VmObject*>* made;
                        std::future<void>* done;
                        VmObject* obj;
                    } ctx{&made, &releasedDone, obj};
                    VmError e{};
                    ASSERT_EQ(VmAuto_PostEvent(
                                  kCurrent,
                                  [](void* u) {
                                      auto* c = static_cast<Ctx*>(u);
                                      c->made->set_value(c->obj);
                                      // The event holds up GetMeterID's wait until the main thread
                                      // has released its reference, so the call resumes with only
                                      // its own reference keeping the object alive.
                                      c->done->wait();
                                  },
                                  &ctx, &e),
                              0);
                    int32_t id = 0;
                    VmValue arg, r;
                    VmValue_Init(&arg);
                    VmValue_Init(&r);
                    ASSERT_EQ(VmObject_GetDispID(obj, "GetMeterID", &id, &e), 0);
                    EXPECT_EQ(VmObject_Invoke(obj, id, VM_METHOD, &arg, 1, &r, &e), 0);
                    EXPECT_EQ(r.u.lVal, 1);  // the call finished on a live object
                    VmValue_Clear(&arg);
                    EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 1);  // its end was the last reference
                    break;
                }
                case Way::AfterOwnerEnded:
                    // The thread ends while the main thread still holds a reference.
                    made.set_value(obj);
                    break;
            }
        });
        VmObject* obj = made.get_future().get();
        if (way == Way::AfterOwnerEnded) {
            // Joining before the release ensures that the owner has ended by then. The port is
            // closed at that point, but the remaining reference still keeps the library in use,
            // and a member lookup answers with error 5.
            owner.join();
            EXPECT_TRUE(PortIsFree(27));  // closed when its thread ended
            EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 0);
            VmError e{};
            int32_t id = 0;
            EXPECT_EQ(VmObject_GetDispID(obj, "PortInit", &id, &e), 5);
        }
        if (obj) {
            // During the owner's wait its running call still holds a reference.
            EXPECT_EQ(VmObject_Release(obj), way == Way::ElsewhereDuringOwnersWait ? 1u : 0u);
        }
        // Set only after the release, since the owner's checks rely on that order. In the ways
        // where the owner does not wait for it, it has no effect.
        released.set_value();
        // The thread is already joined in the AfterOwnerEnded case, and joining it twice would
        // throw.
        if (owner.joinable()) owner.join();
        EXPECT_EQ(CanUnloadNow(VELMORIF2_SO), 1);
        EXPECT_TRUE(PortIsFree(27));
    }
}

// Many objects made and opened on a thread that keeps letting events run, each released on
// another thread while the owner sleeps in its pump; each round's object must be gone (its port
// closed) for the next round to open the port again.
TEST(Lifetime, ReleasesFromAnotherThreadWhileTheOwnerPumps) {
    meter_register::Simulator meter;
    PointPort(28, meter.DevicePath());
    UseBuildRegistration();
    VmClass* cls = nullptr;
    VmError e{};
    ASSERT_EQ(VmAuto_GetClass(kCurrent, &cls, &e), 0);
    std::mutex m;
    std::condition_variable cv;
    VmObject* handed = nullptr;
    // Counts finished releases. In round n the owner waits while the count is still n, so round 0
    // goes on once it reads 1.
    std::atomic<int> released{0};
    constexpr int kRounds = 100;
    std::thread owner([&] {
        for (int round = 0; round < kRounds; ++round) {
            VmObject* obj = OpenOn(28);
            {
                std::lock_guard lock(m);
                handed = obj;
            }
            cv.notify_one();
            while (released.load() == round) cls->vtbl->WaitEvents(cls, 50);
            // The count rises only after the release has returned, so the pending destruction is
            // already queued when the loop ends and one pass carries it out. Without this pass,
            // port 28 could still be open when the next round's OpenOn asks for it.
            cls->vtbl->DoEvents(cls);  // the pass that carries the release out
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        VmObject* obj = nullptr;
        {
            std::unique_lock lock(m);
            // The condition covers both a wake-up without cause and an object handed over before
            // the wait began.
            cv.wait(lock, [&] { return handed != nullptr; });
            // Emptying the slot under the lock keeps the next round from taking the same object
            // again.
            obj = std::exchange(handed, nullptr);
        }
        EXPECT_EQ(VmObject_Release(obj), 0u);
        // Must follow the release: raised earlier, it could let the owner make its last pass
        // before there was anything to destroy.
        ++released;
    }
    owner.join();
}

}  // namespace
