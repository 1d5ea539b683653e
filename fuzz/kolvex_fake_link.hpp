#pragma once

// The link library's set-up shared by its fuzz targets: no trace output, a fixed local time,
// and per input a fresh default link, or a created link, on a fake line in virtual time.

#include <ctime>
#include <memory>
#include <string_view>

#include "Kolvex.h"
#include "link.hpp"
#include "platform/debug_output.hpp"
#include "state.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"

namespace fuzz {

/// For LLVMFuzzerInitialize: the trace goes nowhere and its time stamps never change.
inline void QuietKolvexAtFixedTime() {
    platform::SetDebugHandler([](std::string_view) {});
    static std::tm fixed{};
    fixed.tm_year = 100;
    fixed.tm_mday = 1;
    kolvex::testing::UseLocalTime(&fixed);
}

/// One input's library: fresh state, its ports on this fake line; reset again at the end.
struct KolvexOnFakeLine {
    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};

    KolvexOnFakeLine() {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(&line, &clock);
    }
    ~KolvexOnFakeLine() {
        kolvex::testing::ResetState();
        kolvex::testing::UseDevices(nullptr, nullptr);
    }
    KolvexOnFakeLine(const KolvexOnFakeLine&) = delete;
    KolvexOnFakeLine& operator=(const KolvexOnFakeLine&) = delete;
};

/// One input's created link on a fake line of its own, handed to the handle API.
struct CreatedLinkOnFakeLine {
    test_support::VirtualClock clock;
    test_support::FakeLine line{clock};
    KolvexLink* handle = nullptr;

    CreatedLinkOnFakeLine() {
        auto link = std::make_unique<kolvex::core::Link>(line, clock);
        static std::tm fixed{};
        fixed.tm_year = 100;
        fixed.tm_mday = 1;
        link->FixLocalTime(&fixed);
        handle = kolvex::testing::AdoptLink(std::move(link));
    }
    ~CreatedLinkOnFakeLine() { KolvexLink_Destroy(handle); }
    CreatedLinkOnFakeLine(const CreatedLinkOnFakeLine&) = delete;
    CreatedLinkOnFakeLine& operator=(const CreatedLinkOnFakeLine&) = delete;
};

}  // namespace fuzz
