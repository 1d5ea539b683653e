#include "kolvex_peers/mbus_slave.hpp"

#include <time.h>

#include <algorithm>

namespace kolvex_peers {

namespace {

std::uint32_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A frame left incomplete this long is dropped, so a torn request cannot swallow the next one.
constexpr std::uint32_t kStaleMs = 300;

}  // namespace

std::string HexLine(std::span<const std::uint8_t> bytes) {
    static const char* const digits = "0123456789ABCDEF";
    std::string s;
    for (const std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

MbusSlave::MbusSlave(MbusSlaveConfig config) : config_(std::move(config)) {
    pty_.Start([this](std::span<const std::uint8_t> b) { OnInput(b); });
}

MbusSlave::~MbusSlave() {
    pty_.Stop();
}

void MbusSlave::Configure(const MbusSlaveConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

MbusSlaveConfig MbusSlave::Config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void MbusSlave::SetObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<Bytes> MbusSlave::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

Bytes MbusSlave::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void MbusSlave::ClearLog() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    received_.clear();
}

Bytes MbusSlave::Response() const {
    std::lock_guard lock(mutex_);
    const Bytes base = config_.frame.empty() ? BuildLongFrame(config_.responseC, config_.address,
                                                              config_.ci, config_.data)
                                             : config_.frame;
    return ApplyFault(base, config_.fault);
}

void MbusSlave::Note(const char* dir, std::span<const std::uint8_t> bytes) {
    std::function<void(const std::string&)> obs;
    {
        std::lock_guard lock(mutex_);
        obs = observer_;
    }
    if (obs) obs(std::string(dir) + HexLine(bytes));
}

void MbusSlave::OnInput(std::span<const std::uint8_t> bytes) {
    MbusSlaveConfig cfg;
    {
        std::lock_guard lock(mutex_);
        cfg = config_;
        received_.insert(received_.end(), bytes.begin(), bytes.end());
    }
    if (cfg.echo) pty_.Send(bytes);
    const std::uint32_t now = NowMs();
    if (!pending_.empty() && now - lastInputMs_ > kStaleMs) pending_.clear();
    lastInputMs_ = now;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const FrameScan scan = ScanFrame(pending_);
        if (scan.kind == FrameScan::Kind::NeedMore) break;
        const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(scan.size);
        if (scan.kind == FrameScan::Kind::Short || scan.kind == FrameScan::Kind::Long) {
            Bytes frame(pending_.begin(), end);
            pending_.erase(pending_.begin(), end);
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(frame);
            }
            Note("<- ", frame);
            OnFrame(frame, cfg);
        } else {
            pending_.erase(pending_.begin(), end);
        }
    }
}

void MbusSlave::OnFrame(const Bytes& f, const MbusSlaveConfig& cfg) {
    std::uint8_t c, a;
    if (f[0] == 0x10) {
        c = f[1];
        a = f[2];
    } else {
        c = f[4];
        a = f[5];
    }
    if (cfg.temexOrder) std::swap(c, a);
    if (a != cfg.address && a != 254) return;  // 255: broadcast without a reply
    if (cfg.silent) return;
    static const Bytes ack{0xE5};
    const bool sendUserData = f[0] == 0x68 && (c & 0xDF) == 0x53;
    if (f[0] == 0x10 && c == 0x40) {
        Reply(ack, cfg);
    } else if (f[0] == 0x10 && (c & 0xDF) == 0x5B) {
        Reply(Response(), cfg);
    } else if (sendUserData) {
        Reply(cfg.answerSendWithData ? Response() : ack, cfg);
    }
}

void MbusSlave::Reply(const Bytes& reply, const MbusSlaveConfig& cfg) {
    if (reply.empty()) return;
    if (!pty_.Pause(cfg.replyDelayMs)) return;
    Note("-> ", reply);
    std::span<const std::uint8_t> rest(reply);
    for (const std::size_t piece : cfg.chunks) {
        const std::size_t n = std::min(piece, rest.size());
        if (!pty_.Send(rest.first(n))) return;
        rest = rest.subspan(n);
        if (rest.empty() || !pty_.Pause(cfg.chunkDelayMs)) return;
    }
    if (!pty_.Send(rest)) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lastReplyDoneNs_ = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace kolvex_peers
