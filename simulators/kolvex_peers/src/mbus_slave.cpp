#include "kolvex_peers/mbus_slave.hpp"

#include <time.h>

#include <algorithm>

#include "tool_text/text.hpp"
#include "velmordecode/mbus.hpp"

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

constexpr std::uint8_t kDifManufacturer = 0x0F;
constexpr std::uint8_t kDifMoreRecordsFollow = 0x1F;
constexpr std::uint8_t kCiApplicationReset = 0x50;
constexpr std::uint8_t kCiDataSend = 0x51;
constexpr std::uint8_t kCiSelect = 0x52;
constexpr std::uint8_t kDifOneByte = 0x01;
constexpr std::uint8_t kVifPrimaryAddress = 0x7A;
constexpr std::uint8_t kBroadcastReply = 254;
constexpr std::uint8_t kSelectedAddress = 253;
constexpr std::uint8_t kLastPrimaryAddress = 250;

// Responses whose data are records (variable data structure: long, short or no header).
bool HasRecords(std::span<const std::uint8_t> f) {
    return f[6] == 0x72 || f[6] == 0x76 || f[6] == 0x7A || f[6] == 0x78;
}

// Gives the frame a more-records-follow DIF at its end, or takes it away. Where the special
// function sits is the decoder's to say: the same byte can be a value inside a record.
void SetMoreRecordsFollow(Bytes& f, bool more) {
    if (!HasRecords(f)) return;
    const auto r = velmordecode::decode_mbus_frame(f.data(), f.size());
    const bool hasSpecial = r.manufacturer_data.has_value();
    const std::size_t end = f.size() - 2;  // the checksum's index
    if (hasSpecial && r.more_records_follow == more) return;
    if (hasSpecial) {
        const std::size_t dif = end - r.manufacturer_data->size() / 2 - 1;
        if (!more && dif + 1 == end) {
            f.erase(f.begin() + static_cast<std::ptrdiff_t>(dif));
            f[1] = f[2] = static_cast<std::uint8_t>(f[1] - 1);
        } else {
            f[dif] = more ? kDifMoreRecordsFollow : kDifManufacturer;
        }
    } else if (more && f[1] < 0xFF) {
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(end), kDifMoreRecordsFollow);
        f[1] = f[2] = static_cast<std::uint8_t>(f[1] + 1);
    }
}

}  // namespace

std::uint32_t BaudOfSwitchCi(std::uint8_t ci) {
    if (ci < 0xB8 || ci > 0xBF) return 0;
    return 300u << (ci - 0xB8);
}

Bytes BusMeterResponse(const BusMeter& meter, std::size_t k) {
    if (k >= meter.telegrams.size()) return {};
    Bytes f = meter.telegrams[k];
    if (f.size() < 9 || f[0] != 0x68) return {};
    SetMoreRecordsFollow(f, k + 1 < meter.telegrams.size());
    f[5] = meter.address;
    if (HasLongHeader(f) && (meter.secondary.size() == 8 || meter.secondary.size() == 16)) {
        // Identity as BCD, least significant byte first, as the header carries it.
        for (std::size_t i = 0; i < 4; ++i) {
            const auto hi = static_cast<std::uint8_t>(meter.secondary[6 - 2 * i] - '0');
            const auto lo = static_cast<std::uint8_t>(meter.secondary[7 - 2 * i] - '0');
            f[7 + i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        // Manufacturer (as sent), version and medium as written.
        const auto rest = meter.secondary.size() == 16
                              ? tool_text::HexBytes(meter.secondary.substr(8))
                              : std::nullopt;
        if (rest && rest->size() == 4)
            for (std::size_t i = 0; i < 4; ++i) f[11 + i] = static_cast<std::uint8_t>((*rest)[i]);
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
    return tool_text::Hex(bytes);
}

SimulatedBus::SimulatedBus(std::vector<BusMeter> meters)
    : meters_(std::move(meters)), states_(meters_.size()) {}

Bytes SimulatedBus::Answer(const Bytes& f, std::uint8_t c, std::uint8_t a,
                           std::uint32_t clientBaud) {
    static const Bytes ack{0xE5};
    const bool shortFrame = f[0] == 0x10;
    const bool reset = shortFrame && c == 0x40;
    const bool request = shortFrame && (c & 0xDF) == 0x5B;
    const bool sendUserData = !shortFrame && (c & 0xDF) == 0x53;
    const std::uint8_t ci = shortFrame ? 0 : f[6];
    const auto data = shortFrame ? std::span<const std::uint8_t>{}
                                 : std::span<const std::uint8_t>(f).subspan(7, f.size() - 9);
    const bool select = sendUserData && a == kSelectedAddress && ci == kCiSelect;
    const bool fcb = (c & 0x20) != 0;
    std::vector<Bytes> replies;
    for (std::size_t k = 0; k < meters_.size(); ++k) {
        BusMeter& m = meters_[k];
        State& st = states_[k];
        if (m.baud != 0 && clientBaud != 0 && clientBaud != m.baud) continue;  // noise to it
        const auto restart = [&st] {
            st.telegram = 0;
            st.lastFcb.reset();
        };
        if (select) {
            // A select that does not match deselects the meter (it stays silent).
            st.selected = SelectMatches(data, BusMeterResponse(m));
            if (st.selected) {
                restart();
                replies.push_back(ack);
            }
            continue;
        }
        const bool addressed =
            a == kBroadcastReply || (a == kSelectedAddress ? st.selected : a == m.address);
        if (!addressed) continue;
        if (reset) {
            if (a == kSelectedAddress) st.selected = false;
            restart();
            replies.push_back(ack);
        } else if (request) {
            if (!st.lastFcb)
                st.telegram = 0;
            else if (*st.lastFcb != fcb)
                st.telegram = (st.telegram + 1) % std::max<std::size_t>(m.telegrams.size(), 1);
            st.lastFcb = fcb;
            replies.push_back(BusMeterResponse(m, st.telegram));
        } else if (sendUserData) {
            replies.push_back(ack);
            if (ci == kCiApplicationReset) {
                restart();
            } else if (ci == kCiDataSend && data.size() >= 3 && data[0] == kDifOneByte &&
                       data[1] == kVifPrimaryAddress && data[2] <= kLastPrimaryAddress) {
                m.address = data[2];
            } else if (const std::uint32_t rate = BaudOfSwitchCi(ci)) {
                m.baud = rate;  // the E5 above still goes out at the old rate
            }
        }
    }
    std::erase_if(replies, [](const Bytes& r) { return r.empty(); });
    if (replies.empty()) return {};
    return replies.size() == 1 ? replies.front() : Collide(replies);
}

MbusSlave::MbusSlave(MbusSlaveConfig config) : config_(std::move(config)) {
    if (!config_.meters.empty()) bus_.emplace(config_.meters);
    pty_.Start([this](std::span<const std::uint8_t> b) { OnInput(b); });
}

MbusSlave::~MbusSlave() {
    pty_.Stop();
}

void MbusSlave::Configure(const MbusSlaveConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
    bus_.reset();
    if (!config_.meters.empty()) bus_.emplace(config_.meters);
}

std::vector<BusMeter> MbusSlave::BusMeters() const {
    std::lock_guard lock(mutex_);
    return bus_ ? bus_->Meters() : std::vector<BusMeter>{};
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
        Bytes reply;
        {
            std::lock_guard lock(mutex_);
            if (bus_) reply = bus_->Answer(f, c, a, pty_.ClientBaud());
        }
        Reply(reply, cfg);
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

void MbusSlave::Reply(const Bytes& reply, const MbusSlaveConfig& cfg) {
    if (reply.empty()) return;
    if (!pty_.Pause(cfg.replyDelayMs)) return;
    Note("-> ", reply);
    const auto send = [&](std::span<const std::uint8_t> bytes) {
        return cfg.paced ? pty_.SendPaced(bytes) : pty_.Send(bytes);
    };
    std::span<const std::uint8_t> rest(reply);
    for (const std::size_t piece : cfg.chunks) {
        const std::size_t n = std::min(piece, rest.size());
        if (!send(rest.first(n))) return;
        rest = rest.subspan(n);
        if (rest.empty() || !pty_.Pause(cfg.chunkDelayMs)) return;
    }
    if (!send(rest)) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lastReplyDoneNs_ = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace kolvex_peers
