#pragma once

// A fresh link on a fake line in virtual time, with every debug output captured. The tests call
// the exports by their names; the fixture's members of the same names route them to the
// process-wide default link, or, when KOLVEX_TEST_LINK=created (the suite's second run), to a
// link on the fake line handed to the handle API. That link has no trace label, so both runs
// compare the same texts; labels have their own tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Kolvex.h"
#include "link.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"

namespace kolvex_test {

/// "68 03 03" -> those bytes.
inline std::string H(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

/// The suite's run against created links.
inline bool CreatedLinks() {
    const char* v = std::getenv("KOLVEX_TEST_LINK");
    return v != nullptr && std::string_view(v) == "created";
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fixedTime.tm_mday = 7;
        fixedTime.tm_mon = 2;  // March
        fixedTime.tm_year = 2026 - 1900;
        fixedTime.tm_hour = 9;
        fixedTime.tm_min = 5;
        fixedTime.tm_sec = 3;
        if (CreatedLinks()) {
            auto made = std::make_unique<kolvex::core::Link>(line, clock);
            made->FixLocalTime(&fixedTime);
            link_ = made.get();
            handle_ = kolvex::testing::AdoptLink(std::move(made));
            ASSERT_NE(handle_, nullptr);
        } else {
            kolvex::testing::ResetState();
            kolvex::testing::UseDevices(&line, &clock);
            kolvex::testing::UseLocalTime(&fixedTime);
            link_ = &kolvex::core::DefaultLink();
        }
        platform::SetDebugHandler([this](std::string_view text) {
            const std::lock_guard lock(outputsMutex);
            outputs.emplace_back(text);
        });
    }
    void TearDown() override {
        platform::SetDebugHandler({});
        if (handle_) {
            KolvexLink_Destroy(handle_);
        } else {
            kolvex::testing::ResetState();
            kolvex::testing::UseDevices(nullptr, nullptr);
            kolvex::testing::UseLocalTime(nullptr);
        }
    }

    /// The link under test, for looking at (and setting) its state.
    kolvex::core::Link& Core() { return *link_; }
    /// The handle of the created link; null in the default link's run.
    KolvexLink* Handle() const { return handle_; }

    // The exports, on the link under test.
    int32_t InitCom(const ComPara* p, const char* r) {
        return handle_ ? KolvexLink_InitCom(handle_, p, r) : ::InitCom(p, r);
    }
    int32_t CloseCom(int32_t x) {
        return handle_ ? KolvexLink_CloseCom(handle_, x) : ::CloseCom(x);
    }
    int32_t GetCommHnd() { return handle_ ? KolvexLink_GetCommHnd(handle_) : ::GetCommHnd(); }
    int32_t SetKopfOn(uint32_t ms) {
        return handle_ ? KolvexLink_SetKopfOn(handle_, ms) : ::SetKopfOn(ms);
    }
    int32_t SetKopfOff() { return handle_ ? KolvexLink_SetKopfOff(handle_) : ::SetKopfOff(); }
    int32_t SetStLeitOff() { return handle_ ? KolvexLink_SetStLeitOff(handle_) : ::SetStLeitOff(); }
    int32_t SwitchOpto(int32_t m) {
        return handle_ ? KolvexLink_SwitchOpto(handle_, m) : ::SwitchOpto(m);
    }
    int32_t SendOptoHeader() {
        return handle_ ? KolvexLink_SendOptoHeader(handle_) : ::SendOptoHeader();
    }
    uint32_t delaytime(uint32_t ms) {
        return handle_ ? KolvexLink_delaytime(handle_, ms) : ::delaytime(ms);
    }
    int32_t InitSchicht2(const InitPara* p, const char* r) {
        return handle_ ? KolvexLink_InitSchicht2(handle_, p, r) : ::InitSchicht2(p, r);
    }
    int32_t GetDLLVersion() {
        return handle_ ? KolvexLink_GetDLLVersion(handle_) : ::GetDLLVersion();
    }
    int32_t SendData(uint32_t ci, const char* s, uint32_t n, char* e, SlavePara* sp,
                     const char* r) {
        return handle_ ? KolvexLink_SendData(handle_, ci, s, n, e, sp, r)
                       : ::SendData(ci, s, n, e, sp, r);
    }
    int32_t RequestData(char* e, char* f) {
        return handle_ ? KolvexLink_RequestData(handle_, e, f) : ::RequestData(e, f);
    }
    int32_t Normalize(int32_t x) {
        return handle_ ? KolvexLink_Normalize(handle_, x) : ::Normalize(x);
    }
    int32_t TC176_Direkt(const unsigned char* s, uint32_t n, unsigned char* e, uint32_t* len) {
        return handle_ ? KolvexLink_TC176_Direkt(handle_, s, n, e, len)
                       : ::TC176_Direkt(s, n, e, len);
    }
    int32_t ZVEI_Direkt(const char* s, uint32_t n, char* e, uint32_t* len) {
        return handle_ ? KolvexLink_ZVEI_Direkt(handle_, s, n, e, len)
                       : ::ZVEI_Direkt(s, n, e, len);
    }
    int32_t Get_Spy(unsigned char* e, int32_t x) {
        return handle_ ? KolvexLink_Get_Spy(handle_, e, x) : ::Get_Spy(e, x);
    }
    void OutputTrace(const char* t) {
        if (handle_)
            KolvexLink_OutputTrace(handle_, t);
        else
            ::OutputTrace(t);
    }
    int32_t Kolvex_LastErrorText(char* t, uint32_t n) {
        return handle_ ? KolvexLink_LastErrorText(handle_, t, n) : ::Kolvex_LastErrorText(t, n);
    }

    /// The kept reason of the last failure, checked against the length the export tells.
    std::string LastErrorText() {
        std::array<char, 300> text;
        text.fill('#');
        const int32_t length = Kolvex_LastErrorText(text.data(), text.size());
        const std::string got(text.data());
        EXPECT_EQ(static_cast<std::size_t>(length), got.size());
        return got;
    }

    /// Opens port 1 at 9600 8N1 and forgets what that recorded.
    void OpenPort(int32_t baud = 9600) {
        const ComPara p{1, baud, 8, 0, 0};
        ASSERT_EQ(InitCom(&p, nullptr), 0);
        line.ClearEvents();
        outputs.clear();
    }

    /// The bytes the next reception finds: what a monitor (Get_Spy, which discards nothing)
    /// captures now, in a second of virtual time.
    std::string NextReception() {
        std::array<unsigned char, 601> seen{};
        const int32_t n = Get_Spy(seen.data(), 0);
        if (n <= 0 || n > 600) return {};
        return std::string(reinterpret_cast<char*>(seen.data()), static_cast<std::size_t>(n));
    }

    /// Everything output so far, concatenated.
    std::string AllOutput() const {
        std::string all;
        for (const auto& o : outputs) all += o;
        return all;
    }

    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    std::mutex outputsMutex;
    std::vector<std::string> outputs;
    std::tm fixedTime{};

  private:
    kolvex::core::Link* link_ = nullptr;
    KolvexLink* handle_ = nullptr;
};

}  // namespace kolvex_test
