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

bool HasLongHeader(std::span<const std::uint8_t> f) {
    return f.size() >= 17 && f[0] == 0x68 && (f[6] == 0x72 || f[6] == 0x76);
}

}  // namespace

Bytes BusMeterResponse(const BusMeter& meter) {
    Bytes f = meter.frame;
    if (f.size() < 9 || f[0] != 0x68) return {};
    f[5] = meter.address;
    if (HasLongHeader(f) && meter.secondary.size() == 8) {
        // Identity as BCD, least significant byte first, as the header carries it.
        for (std::size_t i = 0; i < 4; ++i) {
            const auto hi = static_cast<std::uint8_t>(meter.secondary[6 - 2 * i] - '0');
            const auto lo = static_cast<std::uint8_t>(meter.secondary[7 - 2 * i] - '0');
            f[7 + i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
    }
    f[f.size() - 2] = SumMod256(std::span(f).subspan(4, f.size() - 6));
    return f;
}

bool SelectMatches(std::span<const std::uint8_t> select, std::span<const std::uint8_t> response) {
    if (select.size() < 8 || !HasLongHeader(response)) return false;
    const auto header = response.subspan(7, 8);
    for (std::size_t i = 0; i < 4; ++i) {
        for (const int shift : {0, 4}) {
            const int want = select[i] >> shift & 15;
            if (want != 15 && want != (header[i] >> shift & 15)) return false;
        }
    }
    if (!(select[4] == 0xFF && select[5] == 0xFF) &&
        !(select[4] == header[4] && select[5] == header[5]))
        return false;
    for (std::size_t i = 6; i < 8; ++i) {
        if (select[i] != 0xFF && select[i] != header[i]) return false;
    }
    return true;
}

Bytes Collide(const std::vector<Bytes>& replies) {
    std::size_t size = 0;
    for (const auto& r : replies) size = std::max(size, r.size());
    Bytes line(size, 0xFF);
    for (std::size_t k = 0; k < replies.size(); ++k) {
        // k bit times late (at most 7): low bits shifted in are the idle line, high.
        const unsigned late = static_cast<unsigned>(std::min<std::size_t>(k, 7));
        for (std::size_t i = 0; i < replies[k].size(); ++i) {
            const auto bits = static_cast<std::uint8_t>(replies[k][i] << late | ((1u << late) - 1));
            line[i] &= bits;
        }
    }
    return line;
}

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
    if (!cfg.meters.empty()) {
        OnBusFrame(f, c, a, cfg);
        return;
    }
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

void MbusSlave::OnBusFrame(const Bytes& f, std::uint8_t c, std::uint8_t a,
                           const MbusSlaveConfig& cfg) {
    static const Bytes ack{0xE5};
    selected_.resize(cfg.meters.size(), false);
    const bool shortFrame = f[0] == 0x10;
    const bool reset = shortFrame && c == 0x40;
    const bool request = shortFrame && (c & 0xDF) == 0x5B;
    const bool sendUserData = !shortFrame && (c & 0xDF) == 0x53;
    const bool select = sendUserData && a == 253 && f[6] == 0x52;
    std::vector<Bytes> replies;
    for (std::size_t k = 0; k < cfg.meters.size(); ++k) {
        const BusMeter& m = cfg.meters[k];
        const Bytes response = BusMeterResponse(m);
        if (select) {
            // A select that does not match deselects the meter (it stays silent).
            selected_[k] = SelectMatches(std::span(f).subspan(7, f.size() - 9), response);
            if (selected_[k]) replies.push_back(ack);
            continue;
        }
        const bool addressed = a == 254 || (a == 253 ? bool(selected_[k]) : a == m.address);
        if (!addressed) continue;
        if (reset) {
            // A link reset at 253 also ends the selection.
            if (a == 253) selected_[k] = false;
            replies.push_back(ack);
        } else if (request) {
            replies.push_back(response);
        } else if (sendUserData) {
            replies.push_back(ack);
        }
    }
    if (replies.empty()) return;
    Reply(replies.size() == 1 ? replies.front() : Collide(replies), cfg);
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
