// The handle API beyond the exports it mirrors: invalid and busy handles, destroying a link a
// thread is inside, trace labels, the per-link reply time-out, and links working side by side.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kolvex.h"
#include "link.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"

namespace kolvex_test {
namespace {

/// Collects debug outputs from any thread.
class Outputs {
  public:
    // The handler holds a pointer to this object and runs on whichever thread makes the output, so
    // each append takes the mutex. Declare an instance before the links whose last outputs a test
    // wants to see: they are then destroyed while the handler is still in place.
    Outputs() {
        platform::SetDebugHandler([this](std::string_view text) {
            const std::lock_guard lock(mutex_);
            texts_.emplace_back(text);
        });
    }
    // Runs while the mutex and the vector still exist, since members are destroyed after the
    // destructor's body; no output can then reach them through the old handler.
    ~Outputs() { platform::SetDebugHandler({}); }
    // Returns a copy made under the mutex, so the caller can compare it while other threads go on
    // writing.
    std::vector<std::string> Texts() {
        const std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

/// A link on a fake line, handed to the handle API.
struct FakeLink {
    // Sets the label before the link is handed over and keeps a raw pointer, because AdoptLink
    // takes the ownership. That pointer is good only as long as the link behind the handle lives.
    explicit FakeLink(const char* label = nullptr) {
        auto made = std::make_unique<kolvex::core::Link>(line, clock);
        if (label) made->trace.SetLabel(label);
        core = made.get();
        handle = kolvex::testing::AdoptLink(std::move(made));
    }
    // The link works on this object's line and clock, so it has to go here, before those members
    // are destroyed.
    ~FakeLink() { KolvexLink_Destroy(handle); }
    int32_t Open(int32_t baud = 2400) {
        const ComPara p{1, baud, 8, 2, 0};
        return KolvexLink_InitCom(handle, &p, nullptr);
    }
    test_support::VirtualClock clock;
    // Built from the clock, which must therefore stay declared above it: members are initialised
    // in the order of their declaration.
    test_support::FakeLine line{clock};
    kolvex::core::Link* core = nullptr;
    KolvexLink* handle = nullptr;
};

TEST(LinkHandles, NullAndDestroyedHandlesAreRefusedByEveryFunction) {
    Outputs outputs;
    KolvexLink* destroyed = KolvexLink_Create();
    ASSERT_NE(destroyed, nullptr);
    KolvexLink_Destroy(destroyed);
    KolvexLink_Destroy(destroyed);  // a second destroy is ignored
    const ComPara com{1, 9600, 8, 0, 0};
    const InitPara init{1, 0x20, 100};
    std::array<char, 1201> text{};
    std::array<unsigned char, 601> bytes{};
    // Passed by address to four of the calls below and compared with 10 at the end of each round:
    // a refused call must not write its length.
    uint32_t len = 10;
    SlavePara slave{};
    for (KolvexLink* h : {static_cast<KolvexLink*>(nullptr), destroyed}) {
        // The calls in a braced list run from left to right, and a failure shows just the index:
        // "function 0" is InitCom, "function 10" is SendData. A call added in the middle shifts
        // the numbers behind it.
        const int32_t results[] = {
            KolvexLink_InitCom(h, &com, nullptr),
            KolvexLink_CloseCom(h, 0),
            KolvexLink_GetCommHnd(h),
            KolvexLink_SetKopfOn(h, 0),
            KolvexLink_SetKopfOff(h),
            KolvexLink_SetStLeitOff(h),
            KolvexLink_SwitchOpto(h, 1),
            KolvexLink_SendOptoHeader(h),
            KolvexLink_InitSchicht2(h, &init, nullptr),
            KolvexLink_GetDLLVersion(h),
            KolvexLink_SendData(h, 0x51, "00", 2, text.data(), &slave, nullptr),
            KolvexLink_RequestData(h, text.data(), nullptr),
            KolvexLink_Normalize(h, 0),
            KolvexLink_TC176_Direkt(h, bytes.data(), 5, bytes.data(), &len),
            KolvexLink_ZVEI_Direkt(h, "/?!\r\n", 5, text.data(), &len),
            KolvexLink_Get_Spy(h, bytes.data(), 0),
            KolvexLink_Index_Fehlertext(h, 4, 0),
            KolvexLink_Asciihex_Bin(h, "0A", bytes.data()),
            KolvexLink_LastErrorText(h, text.data(), text.size()),
            KolvexLink_SetReplyTimeout(h, 100),
            KolvexLink_LastReplyBytes(h, bytes.data(), 601, &len),
            KolvexLink_SetReplyLimit(h, 100),
            KolvexLink_OpenPort(h, "/dev/fake1", &com, nullptr),
            KolvexLink_RequestFrame(h, bytes.data(), 601, &len),
        };
        for (std::size_t i = 0; i < std::size(results); ++i)
            EXPECT_EQ(results[i], KOLVEX_LINK_INVALID) << "function " << i;
        // A refusal shows as 0 here and not as KOLVEX_LINK_INVALID; a busy link answers the same
        // way.
        EXPECT_EQ(KolvexLink_delaytime(h, 5), 0u) << "no wait";
        // This call gives no result to compare, so the mark stands in for one: a single converted
        // byte would overwrite the '#'.
        text[0] = '#';
        KolvexLink_Bin_AsciiHex(h, bytes.data(), 1, text.data());
        EXPECT_EQ(text[0], '#');
        KolvexLink_OutputTrace(h, "nothing\n");
        EXPECT_EQ(len, 10u);
    }
    EXPECT_TRUE(outputs.Texts().empty());
}

TEST(LinkHandles, LinkFreeFunctionsAnswerAsTheirExports) {
    KolvexLink* h = KolvexLink_Create();
    EXPECT_EQ(KolvexLink_GetDLLVersion(h), GetDLLVersion());
    EXPECT_EQ(KolvexLink_Index_Fehlertext(h, 512, 1), 2);
    std::array<unsigned char, 4> bytes{};
    // Four digits in mixed case make the two bytes 0A and 1B, and the result is that number of
    // bytes. The way back writes capitals, so the text returns as "0A1B", which with its
    // terminator fills the five characters.
    EXPECT_EQ(KolvexLink_Asciihex_Bin(h, "0a1B", bytes.data()), 2);
    EXPECT_EQ(bytes[1], 0x1B);
    std::array<char, 5> text{};
    KolvexLink_Bin_AsciiHex(h, bytes.data(), 2, text.data());
    EXPECT_STREQ(text.data(), "0A1B");
    EXPECT_EQ(KolvexLink_GetCommHnd(h), 0) << "no port open";
    KolvexLink_Destroy(h);
}

/// A device whose writes wait until the test opens the gate: a thread stays inside its link
/// for as long as the test needs.
class GatedDevices : public platform::SerialDeviceFactory {
  public:
    // Takes any path and ties the new device to this factory, so all its devices share one gate
    // and the factory has to outlive them.
    std::unique_ptr<platform::SerialDevice> Open(std::string_view,
                                                 platform::DeviceError&) override {
        return std::make_unique<Device>(*this);
    }
    // The flag is tested under the mutex, so a write that began before this call is not missed. It
    // is not set back: what this waits for is the first write.
    void WaitUntilWriting() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return writing_; });
    }
    // The gate stays open from here on, so later writes pass without a stop.
    void OpenGate() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Set by the thread that opens or destroys the device and read by the test thread without the
    // mutex, hence atomic.
    std::atomic<bool> deviceAlive{false};

  private:
    class Device : public platform::SerialDevice {
      public:
        explicit Device(GatedDevices& owner) : owner_(owner) { owner_.deviceAlive = true; }
        ~Device() override { owner_.deviceAlive = false; }
        const std::string& Path() const override { return path_; }
        int PollFd() const override { return -1; }
        // Hands back what was applied last, so a caller that reads the settings again finds its
        // own values.
        bool GetSettings(platform::LineSettings& out, platform::DeviceError&) override {
            out = settings_;
            return true;
        }
        bool Apply(const platform::LineSettings& s, platform::DeviceError&) override {
            settings_ = s;
            return true;
        }
        // Together with the two read functions below, which report no data at once, this makes a
        // silent line: an exchange ends with result 3 once its write is through.
        std::size_t Available() override { return 0; }
        std::size_t ReadAvailable(std::uint8_t*, std::size_t) override { return 0; }
        bool ReadByte(std::uint8_t&, std::uint32_t) override { return false; }
        bool Write(const std::uint8_t*, std::size_t, std::uint32_t, bool,
                   platform::DeviceError&) override {
            // Reports that the write has begun, then sleeps until the gate opens. The write
            // time-out is ignored, so the thread cannot leave early. The wait gives up the mutex
            // while it sleeps; otherwise OpenGate could not take it to set open_.
            std::unique_lock lock(owner_.mutex_);
            owner_.writing_ = true;
            owner_.changed_.notify_all();
            owner_.changed_.wait(lock, [&] { return owner_.open_; });
            return true;
        }
        void Discard(bool, bool) override {}
        bool SetBreak(bool, platform::DeviceError&) override { return true; }
        bool Counters(platform::LineCounters&) override { return false; }

      private:
        GatedDevices& owner_;
        std::string path_ = "/dev/gated";
        platform::LineSettings settings_{};
    };

    // Guards writing_ and open_, which each go from false to true once and stay there.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool writing_ = false;
    bool open_ = false;
};

TEST(LinkHandles, ASecondThreadIsBusyAndDestroyWaitsForTheThreadInside) {
    GatedDevices devices;
    test_support::VirtualClock clock;
    auto made = std::make_unique<kolvex::core::Link>(devices, clock);
    KolvexLink* h = kolvex::testing::AdoptLink(std::move(made));
    const ComPara p{1, 2400, 8, 0, 0};
    ASSERT_EQ(KolvexLink_InitCom(h, &p, nullptr), 0);

    // Inside: a direct exchange whose write is held at the gate.
    auto inside = std::async(std::launch::async, [&] {
        // A complete short frame for address 1, the same one Normalize sends: its checksum is 40 +
        // 01 = 41.
        const unsigned char frame[] = {0x10, 0x40, 0x01, 0x41, 0x16};
        std::array<unsigned char, 601> reply{};
        uint32_t len = 0;
        return KolvexLink_TC176_Direkt(h, frame, sizeof frame, reply.data(), &len);
    });
    // Without this wait the calls below could reach the link before the other thread does, and
    // would run instead of being refused.
    devices.WaitUntilWriting();
    EXPECT_EQ(KolvexLink_Normalize(h, 0), KOLVEX_LINK_BUSY);
    EXPECT_EQ(KolvexLink_delaytime(h, 10), 0u);
    EXPECT_EQ(KolvexLink_CloseCom(h, 0), KOLVEX_LINK_BUSY)
        << "the port stays with the caller inside";

    // The gate is still shut, so a Destroy that waited here for the other thread would hang the
    // test. It just takes the handle away, and the link lives on until the held call leaves it.
    KolvexLink_Destroy(h);
    EXPECT_EQ(KolvexLink_GetCommHnd(h), KOLVEX_LINK_INVALID) << "the handle is gone at once";
    EXPECT_TRUE(devices.deviceAlive) << "the link stays whole while the call runs";
    devices.OpenGate();
    // The result has to be fetched before deviceAlive is read: the link goes with the call that is
    // still inside it, and that call has surely ended only when get() returns.
    EXPECT_EQ(inside.get(), 3) << "the call ends as on any silent line";
    EXPECT_FALSE(devices.deviceAlive) << "the port closed when the call left the link";
}

TEST(LinkHandles, ABusyDefaultLinkRefusesTheSecondThread) {
    GatedDevices devices;
    test_support::VirtualClock clock;
    // The default link belongs to the whole process, so what an earlier test left is cleared
    // before the gated devices are put in place, and both happen before the port is opened.
    kolvex::testing::ResetState();
    kolvex::testing::UseDevices(&devices, &clock);
    const ComPara p{1, 2400, 8, 0, 0};
    ASSERT_EQ(InitCom(&p, nullptr), 0);
    // The async policy is needed: a deferred call would start only at get(), and WaitUntilWriting
    // would wait for a write that cannot come.
    auto inside = std::async(std::launch::async, [&] {
        const unsigned char frame[] = {0x10, 0x40, 0x01, 0x41, 0x16};
        std::array<unsigned char, 601> reply{};
        uint32_t len = 0;
        return TC176_Direkt(frame, sizeof frame, reply.data(), &len);
    });
    devices.WaitUntilWriting();
    EXPECT_EQ(Normalize(0), KOLVEX_LINK_BUSY);
    devices.OpenGate();
    EXPECT_EQ(inside.get(), 3);
    // The devices and the clock are locals of this test while the default link outlives it, so the
    // link is reset while they still exist and the pointers to them are withdrawn afterwards.
    kolvex::testing::ResetState();
    kolvex::testing::UseDevices(nullptr, nullptr);
}

// A labelled link holds text back until its line is complete. "\nab" lets out the empty line and
// keeps "ab"; "c\n\n" completes "abc" and adds an empty line, and both leave in one output. The
// links hold their rests apart, so B's "cd" and "ef" do not mix with A's text, and "tail" waits
// for the link's end.
TEST(LinkHandles, LabelledOutputsLeaveAsWholeLines) {
    Outputs outputs;
    FakeLink a("A");
    FakeLink b("B");
    KolvexLink_OutputTrace(a.handle, "\nab");
    KolvexLink_OutputTrace(b.handle, "cd\nef");
    KolvexLink_OutputTrace(a.handle, "c\n\n");
    KolvexLink_OutputTrace(b.handle, "\n");
    KolvexLink_OutputTrace(a.handle, "tail");
    EXPECT_EQ(outputs.Texts(),
              (std::vector<std::string>{"[A] \n", "[B] cd\n", "[A] abc\n[A] \n", "[B] ef\n"}));
    KolvexLink_Destroy(a.handle);
    // Cleared so that the destructor does not destroy the same handle a second time.
    a.handle = nullptr;
    EXPECT_EQ(outputs.Texts().back(), "[A] tail") << "a destroyed link writes what it held";
}

// The label starts with the handle's numeric value and changes to the port's name inside InitCom,
// before its first output. A failed opening does not change that: here InitCom returns 1 and its
// lines still carry COM0.
TEST(LinkHandles, ACreatedLinkIsNamedByItsNumberThenByItsPort) {
    Outputs outputs;
    KolvexLink* h = KolvexLink_Create();
    KolvexLink_OutputTrace(h, "x\n");
    const ComPara p{0, 9600, 8, 0, 0};  // port 0: no device, the name stays COM0
    EXPECT_EQ(KolvexLink_InitCom(h, &p, nullptr), 1);
    KolvexLink_Destroy(h);
    const auto texts = outputs.Texts();
    ASSERT_GE(texts.size(), 2u);
    // The handle is destroyed by now; just its value is used, as a number.
    EXPECT_EQ(texts[0], "[link " + std::to_string(reinterpret_cast<std::uintptr_t>(h)) + "] x\n");
    // The fixed texts stay whole behind the label, one label per line.
    EXPECT_EQ(texts[1].rfind("[COM0] \n[COM0] InitCom() aufgerufen! Parameter:\n"
                             "[COM0]   ComPara.ComPort=0\n",
                             0),
              0u)
        << texts[1];
    // The remaining lines are searched in one joined string, so the test does not depend on how
    // they are divided into outputs.
    std::string all;
    for (const auto& t : texts) all += t;
    EXPECT_NE(all.find("[COM0]   Reserve=<NULL>\n"), std::string::npos) << all;
    EXPECT_NE(all.find("[COM0] Funktion Init Com:  Returnwert  =  1 Fehler : OpenComm\n"),
              std::string::npos)
        << all;
}

TEST(LinkHandles, ReplyTimeoutIsPerLink) {
    FakeLink link;
    ASSERT_EQ(link.Open(), 0);
    const unsigned char frame[] = {0x10, 0x5B, 0x01, 0x5C, 0x16};
    std::array<unsigned char, 601> reply{};
    uint32_t len = 0;
    // Returns how long an unanswered exchange takes on the link's virtual clock. Result 3 is
    // checked on the way, so a time is compared only for a real time-out.
    const auto silentWait = [&] {
        const uint32_t start = link.clock.NowMs();
        EXPECT_EQ(KolvexLink_TC176_Direkt(link.handle, frame, sizeof frame, reply.data(), &len), 3);
        return link.clock.NowMs() - start;
    };
    EXPECT_EQ(silentWait(), 1100u);
    EXPECT_EQ(KolvexLink_SetReplyTimeout(link.handle, 330), 0);
    EXPECT_EQ(silentWait(), 330u);
    EXPECT_EQ(KolvexLink_SetReplyTimeout(link.handle, -1), KOLVEX_LINK_BAD_ARGUMENT);
    EXPECT_EQ(silentWait(), 330u) << "a refused time-out changes nothing";
    EXPECT_EQ(KolvexLink_SetReplyTimeout(link.handle, 0), 0);
    EXPECT_EQ(silentWait(), 1100u) << "0 restores the 1100 ms time-out";

    // Bytes that come within the shorter window still make one reply.
    KolvexLink_SetReplyTimeout(link.handle, 50);
    link.line.OnWrite([](const std::string&) { return std::string("\xE5"); }, 40);
    // The answer comes 40 ms after the write, inside the 50 ms window, and is taken as a whole
    // reply of one byte.
    EXPECT_EQ(KolvexLink_TC176_Direkt(link.handle, frame, sizeof frame, reply.data(), &len), 0);
    EXPECT_EQ(len, 1u);
}

TEST(LinkHandles, ReplyLimitEndsAReceptionThatTrickles) {
    FakeLink link;
    ASSERT_EQ(link.Open(), 0);
    ASSERT_EQ(KolvexLink_SetReplyTimeout(link.handle, 200), 0);
    const unsigned char frame[] = {0x10, 0x40, 0x01, 0x41, 0x16};
    std::array<unsigned char, 601> reply{};
    uint32_t len = 0;
    // A stray byte every 60 ms, each well inside the wait for the next byte.
    const auto trickle = [&] {
        // The last of the hundred bytes comes at 60 * 100 = 6000 ms, which is where the lower
        // bound for the unlimited exchange comes from.
        for (uint32_t i = 1; i <= 100; ++i) link.line.Arrive(std::string(1, '\x55'), 60 * i);
    };
    const auto exchange = [&] {
        const uint32_t start = link.clock.NowMs();
        EXPECT_EQ(KolvexLink_TC176_Direkt(link.handle, frame, sizeof frame, reply.data(), &len), 0);
        return link.clock.NowMs() - start;
    };
    trickle();
    EXPECT_GE(exchange(), 6000u) << "without a limit every byte opens the wait again";
    EXPECT_EQ(KolvexLink_SetReplyLimit(link.handle, -1), KOLVEX_LINK_BAD_ARGUMENT);
    ASSERT_EQ(KolvexLink_SetReplyLimit(link.handle, 500), 0);
    trickle();
    // Within 500 ms the bytes at 60, 120 and so on up to 480 can arrive, which is eight, so fewer
    // than ten are expected. Reaching the limit is no error: the exchange still returns 0 with
    // what has come.
    EXPECT_LE(exchange(), 500u);
    EXPECT_LT(len, 10u);
    KolvexLink_delaytime(link.handle, 6000);  // the trickle ends
    // Each exchange has the whole limit again, and a reply within it comes whole.
    link.line.OnWrite([](const std::string&) { return std::string("\xE5"); }, 150);
    // A lone E5 ends the reception on arrival: the exchange takes the answer's 150 ms and does not
    // add another 200 ms of waiting for a next byte.
    EXPECT_EQ(exchange(), 150u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(KolvexLink_Normalize(link.handle, 0), 0);
}

TEST(LinkHandles, LinksOnSeparateThreadsKeepTheirOwnLinesAndState) {
    constexpr int kLinks = 16;
    std::vector<std::unique_ptr<FakeLink>> links;
    for (int i = 0; i < kLinks; ++i) {
        // Held by pointer because each link refers to the line and clock inside its own FakeLink,
        // which must not move when the vector grows.
        links.push_back(std::make_unique<FakeLink>());
        const uint8_t address = static_cast<uint8_t>(i + 1);
        // Each slave answers its own request with a long frame carrying its address as data.
        links.back()->line.OnWrite(
            [address](const std::string& written) -> std::string {
                // A frame for another address gets silence, so a request that went out on the
                // wrong line would end in an error and not in a plausible answer.
                if (written.size() != 5 || static_cast<uint8_t>(written[2]) != address) return {};
                // The sum of the C-field, address, CI and the one data byte, cut to eight bits:
                // for address 1 it is 08 + 01 + 72 + 01 = 7C.
                const uint8_t cs = static_cast<uint8_t>(0x08 + address + 0x72 + address);
                return std::string{'\x68',
                                   '\x04',
                                   '\x04',
                                   '\x68',
                                   '\x08',
                                   static_cast<char>(address),
                                   '\x72',
                                   static_cast<char>(address),
                                   static_cast<char>(cs),
                                   '\x16'};
            },
            20);
    }
    // Declared after the links and before the futures. The futures go first, and their destructors
    // wait for the threads, so no thread is left running when the handler and then the links go.
    Outputs outputs;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < kLinks; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        results.push_back(std::async(std::launch::async, [&, i] {
            KolvexLink* h = links[static_cast<std::size_t>(i)]->handle;
            if (links[static_cast<std::size_t>(i)]->Open() != 0) return std::string("open");
            // The address matches the slave on this link's line. Reserve "0" allows no repetition,
            // so twenty rounds have to give exactly twenty frames.
            const InitPara init{static_cast<uint8_t>(i + 1), 0x02, 100};
            KolvexLink_InitSchicht2(h, &init, "0");
            std::string got;
            for (int round = 0; round < 20; ++round) {
                std::array<char, 1201> data{};
                std::array<char, 4> fields{'x', 'x', 'x', 0};
                const int32_t r = KolvexLink_RequestData(h, data.data(), fields.data());
                // An error text such as "result 3" cannot equal the two hex digits expected below,
                // so it shows up in the comparison.
                if (r != 0) return "result " + std::to_string(r);
                got = data.data();
            }
            return got;
        }));
    }
    for (int i = 0; i < kLinks; ++i) {
        char expected[3];
        std::snprintf(expected, sizeof expected, "%02X", i + 1);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), expected) << "link " << i;
        // Only this link's frames went out on its line.
        const std::string written = links[static_cast<std::size_t>(i)]->line.Written();
        // Twenty requests of five bytes each. The length is asserted first because the loop reads
        // the address at offset 2 of each frame. The line is read after get(), when its thread has
        // finished.
        ASSERT_EQ(written.size(), 20u * 5u);
        for (std::size_t at = 0; at < written.size(); at += 5)
            EXPECT_EQ(static_cast<uint8_t>(written[at + 2]), i + 1);
    }
}

TEST(LinkHandles, LastReplyBytesAreTheFrameAsItCame) {
    FakeLink link;
    ASSERT_EQ(link.Open(), 0);
    const InitPara init{5, 0x02, 1000};
    ASSERT_EQ(KolvexLink_InitSchicht2(link.handle, &init, "0"), 0);
    std::array<unsigned char, 601> bytes{};
    // Starts at 99 so that the 0 expected below must have been written by the call.
    uint32_t len = 99;
    EXPECT_EQ(KolvexLink_LastReplyBytes(link.handle, bytes.data(), 601, &len), 0);
    EXPECT_EQ(len, 0u) << "nothing before the first request";

    // Both L bytes, the second start byte and the stop byte are the host's to check: the
    // first L byte (03) delimits the frame, its checksum matches, so RequestData takes it.
    const std::string sent = "\x68\x03\x04\x69\x08\x05\x72\x7F\x17\x33";
    // Ten bytes are sent, but L = 3 makes the frame 3 + 6 = 9 bytes long, so the last one, 33, is
    // not part of it. The checksum holds: 08 + 05 + 72 = 7F.
    link.line.OnWrite([&](const std::string&) { return sent; });
    std::array<char, 1201> text{};
    char fields[4] = "???";
    ASSERT_EQ(KolvexLink_RequestData(link.handle, text.data(), fields), 0);
    // Nine bytes are just enough and eight are not. A null buffer of size 0 is allowed and tells
    // the length needed; a null buffer with a size, or no place for the length, is a bad argument.
    struct Case {
        unsigned char* bytes;
        uint32_t size;
        uint32_t* length;
        int32_t result;
    } const cases[] = {
        {bytes.data(), 601, &len, KOLVEX_LAST_REPLY_OK},
        {bytes.data(), 9, &len, KOLVEX_LAST_REPLY_OK},
        {bytes.data(), 8, &len, KOLVEX_LAST_REPLY_TOO_SMALL},
        {nullptr, 0, &len, KOLVEX_LAST_REPLY_TOO_SMALL},
        {nullptr, 9, &len, KOLVEX_LINK_BAD_ARGUMENT},
        {bytes.data(), 601, nullptr, KOLVEX_LINK_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        // Both are cleared before each call, so what is found afterwards comes from this case
        // alone. A buffer that is too small stays untouched, though the length of 9 is still
        // reported.
        bytes.fill(0);
        len = 0;
        EXPECT_EQ(KolvexLink_LastReplyBytes(link.handle, c.bytes, c.size, c.length), c.result)
            << c.size;
        EXPECT_EQ(len, c.result == KOLVEX_LINK_BAD_ARGUMENT ? 0u : 9u) << c.size;
        const std::string got(reinterpret_cast<const char*>(bytes.data()), 9);
        EXPECT_EQ(got, c.result == KOLVEX_LAST_REPLY_OK ? sent.substr(0, 9) : std::string(9, '\0'))
            << c.size;
    }

    // A silent meter leaves nothing from the reply before it.
    link.line.OnWrite([](const std::string&) { return std::string(); });
    // The failed request has to clear the kept frame, or the host would take the earlier reply for
    // the answer to this request.
    EXPECT_EQ(KolvexLink_RequestData(link.handle, text.data(), fields), 3);
    EXPECT_EQ(KolvexLink_LastReplyBytes(link.handle, bytes.data(), 601, &len), 0);
    EXPECT_EQ(len, 0u);
}

}  // namespace
}  // namespace kolvex_test
