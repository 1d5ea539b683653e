#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace velmorif_cli {

namespace {

constexpr auto kQuietTime = std::chrono::seconds(1);
constexpr auto kRefresh = std::chrono::milliseconds(250);

void WriteStderr(const std::string& text) {
    // One write per update, so a line is never torn by another writer.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

Progress::Progress(bool enabled, std::string label) : label_(std::move(label)) {
    if (enabled) thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
    if (shown_) WriteStderr("\r\033[K");
}

void Progress::Run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_cv_.wait_for(lock, kQuietTime, [this] { return done_; })) return;
    static constexpr const char kSpinner[] = "|/-\\";
    for (unsigned turn = 0; !done_; ++turn) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        char line[160];
        std::snprintf(line, sizeof line, "\r%c %s: waiting for the meter, %lld s\033[K",
                      kSpinner[turn % 4], label_.c_str(), static_cast<long long>(seconds));
        WriteStderr(line);
        shown_ = true;
        done_cv_.wait_for(lock, kRefresh, [this] { return done_; });
    }
}

}  // namespace velmorif_cli
