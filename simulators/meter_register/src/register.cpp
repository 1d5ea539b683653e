#include "meter_register/register.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "civil_time.hpp"
#include "commands.hpp"
#include "velmorif/register_commands.hpp"

namespace meter_register {

namespace {

namespace cmd = velmorif::command;
constexpr std::array<std::string_view, 3> kTextCommands = {cmd::kVersion, cmd::kSealOpen,
                                                           cmd::kOperatingMode};
constexpr std::size_t kMinRequestFrame = 4;  // "SW" L CR
constexpr std::size_t kMaxReplyPayload = kMaxFrame - 5;
// Input is taken in slices so the buffer never holds more than one slice plus an incomplete
// frame, whatever a client sends.
constexpr std::size_t kFeedSlice = 256;

}  // namespace

// ---- Fault ------------------------------------------------------------------------------------

Fault Fault::Status(std::uint8_t s, int times) {
    Fault f;
    f.status = s;
    f.times = times;
    return f;
}

Fault Fault::Silence(int times) {
    Fault f;
    f.silent = true;
    f.times = times;
    return f;
}

Fault Fault::Garbage(Bytes bytes, int times) {
    Fault f;
    f.replaceWith = std::move(bytes);
    f.times = times;
    return f;
}

Fault Fault::NoCr(int times) {
    Fault f;
    f.dropCr = true;
    f.times = times;
    return f;
}

Fault Fault::Truncated(std::size_t k, int times) {
    Fault f;
    f.cutAfter = k;
    f.times = times;
    return f;
}

Fault Fault::BadLength(std::uint8_t length, int times) {
    Fault f;
    f.lengthByte = length;
    f.payload = Bytes{};
    f.times = times;
    return f;
}

Fault Fault::Stray(Bytes bytes, int times) {
    Fault f;
    f.trailing = std::move(bytes);
    f.times = times;
    return f;
}

Fault Fault::Split(std::size_t size, std::chrono::milliseconds gap, int times) {
    Fault f;
    f.chunkSize = size;
    f.chunkGap = gap;
    f.times = times;
    return f;
}

Fault Fault::Payload(Bytes payload, int times) {
    Fault f;
    f.payload = std::move(payload);
    f.times = times;
    return f;
}

Fault Fault::ShortPayload(std::size_t k, int times) {
    Fault f;
    f.payloadLimit = k;
    f.times = times;
    return f;
}

Fault Fault::Delay(std::chrono::milliseconds delay, int times) {
    Fault f;
    f.delay = delay;
    f.times = times;
    return f;
}

Fault Fault::AngleReply(std::uint8_t echo, std::uint16_t angle, int times) {
    Fault f = Payload(
        {static_cast<char>(echo), static_cast<char>(angle >> 8), static_cast<char>(angle & 0xFF)},
        times);
    f.For("\xFD\x12");
    return f;
}

Fault& Fault::For(Bytes prefix) {
    command = std::move(prefix);
    return *this;
}

bool Fault::ChangesFrame() const {
    return status.has_value() || payload.has_value() || payloadLimit.has_value() ||
           lengthByte.has_value();
}

// ---- framing helpers --------------------------------------------------------------------------

Bytes Joined(const std::vector<Chunk>& chunks) {
    Bytes all;
    for (const Chunk& c : chunks) all += c.bytes;
    return all;
}

Bytes RequestFrame(std::string_view payload) {
    if (payload.size() > kMaxFrame - kMinRequestFrame) {
        throw std::invalid_argument("request payload longer than 251 bytes");
    }
    Bytes frame = "SW";
    frame += static_cast<char>(payload.size() + kMinRequestFrame);
    frame += payload;
    frame += kCr;
    return frame;
}

Bytes ReplyFrame(std::uint8_t status, std::string_view payload) {
    if (payload.size() > kMaxReplyPayload) {
        throw std::invalid_argument("reply payload longer than 250 bytes");
    }
    Bytes frame = "SR";
    frame += static_cast<char>(payload.size() + 5);
    frame += static_cast<char>(status);
    frame += payload;
    frame += kCr;
    return frame;
}

// ---- Register ---------------------------------------------------------------------------------

Register::Register(RegisterState state, SystemNow now)
    : state_(std::move(state)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
    DefineStandardCommands(*this);
}

void Register::Define(Bytes command, Handler handler) {
    handlers_[std::move(command)] = std::move(handler);
}

void Register::Inject(Fault fault) {
    if (fault.times != 0) faults_.push_back(std::move(fault));
}

void Register::ClearRequests() {
    requests_.clear();
    requestCount_ = 0;
}

void Register::SetRequestLogLimit(std::size_t limit) {
    logLimit_ = limit;
    while (requests_.size() > logLimit_) requests_.pop_front();
}

std::int64_t Register::LocalCivilSeconds() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(now_());
    std::tm local{};
    localtime_r(&t, &local);
    return civil::ToSeconds({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec});
}

bool Register::SetClock(std::string_view digits) {
    const std::optional<civil::DateTime> when = civil::Parse(digits);
    if (!when) return false;
    state_.clockOffsetSeconds = civil::ToSeconds(*when) - LocalCivilSeconds();
    return true;
}

Bytes Register::ClockDigits() const {
    return civil::Format(civil::FromSeconds(LocalCivilSeconds() + state_.clockOffsetSeconds));
}

std::vector<Chunk> Register::Feed(std::string_view bytes) {
    std::vector<Chunk> out;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kFeedSlice);
        input_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        Drain(out);
    }
    return out;
}

std::vector<Chunk> Register::Expire() {
    std::vector<Chunk> out;
    while (!input_.empty()) {
        // Whatever waits at the front will not be completed: treat its first byte as noise.
        input_.erase(0, 1);
        ++skipped_;
        Drain(out);
    }
    return out;
}

Register::Scan Register::ScanFront(std::size_t& length, bool& text) const {
    if (input_.empty()) return Scan::NeedMore;
    if (input_[0] != 'S') return Scan::Skip;
    if (input_.size() < 2) return Scan::NeedMore;
    if (input_[1] != 'W') return Scan::Skip;

    bool textPrefix = false;
    const std::string_view in(input_);
    for (std::string_view name : kTextCommands) {
        // The text and its CR.
        if (in.size() > name.size() && in.starts_with(name) && in[name.size()] == kCr) {
            length = name.size() + 1;
            text = true;
            return Scan::Request;
        }
        if (in.size() <= name.size() && name.starts_with(in)) textPrefix = true;
    }
    if (textPrefix || input_.size() < 3) return Scan::NeedMore;

    const std::size_t l = static_cast<std::uint8_t>(input_[2]);
    if (l < kMinRequestFrame) return Scan::Skip;
    if (input_.size() < l) return Scan::NeedMore;
    if (input_[l - 1] != kCr) return Scan::Skip;
    length = l;
    text = false;
    return Scan::Request;
}

void Register::Drain(std::vector<Chunk>& out) {
    for (;;) {
        std::size_t length = 0;
        bool text = false;
        switch (ScanFront(length, text)) {
            case Scan::NeedMore:
                return;
            case Scan::Skip: {
                // Resynchronise on the next 'S' that could start a request.
                std::size_t next = input_.find('S', 1);
                if (next == Bytes::npos) next = input_.size();
                skipped_ += next;
                input_.erase(0, next);
                break;
            }
            case Scan::Request: {
                const Bytes request = input_.substr(0, length);
                input_.erase(0, length);
                Serve(request, text, out);
                break;
            }
        }
    }
}

void Register::Log(std::string_view request) {
    ++requestCount_;
    if (logLimit_ == 0) return;
    if (requests_.size() >= logLimit_) requests_.pop_front();
    requests_.emplace_back(request);
}

std::optional<Fault> Register::TakeFault(std::string_view key, bool text) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (text && it->ChangesFrame()) continue;
        if (!key.starts_with(it->command)) continue;
        Fault taken = *it;
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

Answer Register::Execute(std::string_view payload) {
    if (payload.empty()) return {kUnknownCommand, {}};
    const std::size_t keyLength = static_cast<std::uint8_t>(payload[0]) == cmd::kPrefix ? 2 : 1;
    if (payload.size() < keyLength) return {kUnknownCommand, {}};
    const auto it = handlers_.find(Bytes(payload.substr(0, keyLength)));
    if (it == handlers_.end()) return {kUnknownCommand, {}};
    return it->second(state_, payload.substr(keyLength));
}

Bytes Register::TextAnswer(std::string_view command) {
    if (command == cmd::kVersion) return state_.versionText;
    if (command == cmd::kSealOpen) {
        state_.sealOpen = true;
        return state_.sealOpenText;
    }
    return state_.testMode ? state_.testModeText : state_.modeText;  // cmd::kOperatingMode
}

void Register::Serve(std::string_view request, bool text, std::vector<Chunk>& out) {
    Log(request);
    const std::string_view key =
        text ? request.substr(0, request.size() - 1) : request.substr(3, request.size() - 4);
    const std::optional<Fault> fault = TakeFault(key, text);

    Bytes reply;
    if (text) {
        reply = TextAnswer(key);
        reply += kCr;
    } else {
        Answer answer;
        try {
            answer = Execute(key);
        } catch (const std::exception&) {
            // A handler added by a test may throw; the serving thread must not die of it.
            answer = {kCannotExecute, {}};
        }
        if (fault) {
            if (fault->status) answer.status = *fault->status;
            if (fault->payload) answer.payload = *fault->payload;
            if (fault->payloadLimit && answer.payload.size() > *fault->payloadLimit) {
                answer.payload.resize(*fault->payloadLimit);
            }
        }
        if (answer.payload.size() > kMaxReplyPayload) answer.payload.resize(kMaxReplyPayload);
        reply = ReplyFrame(answer.status, answer.payload);
        if (fault && fault->lengthByte) reply[2] = static_cast<char>(*fault->lengthByte);
    }

    std::chrono::milliseconds delay = replyDelay_;
    std::size_t chunkSize = 0;
    std::chrono::milliseconds chunkGap{0};
    if (fault) {
        if (fault->silent) return;
        if (fault->replaceWith) reply = *fault->replaceWith;
        if (fault->dropCr && !reply.empty() && reply.back() == kCr) reply.pop_back();
        if (fault->cutAfter && reply.size() > *fault->cutAfter) reply.resize(*fault->cutAfter);
        reply += fault->trailing;
        if (fault->delay) delay = *fault->delay;
        chunkSize = fault->chunkSize;
        chunkGap = fault->chunkGap;
    }
    if (reply.empty()) return;
    if (chunkSize == 0) chunkSize = reply.size();
    for (std::size_t at = 0; at < reply.size(); at += chunkSize) {
        out.push_back({at == 0 ? delay : chunkGap, reply.substr(at, chunkSize)});
    }
}

}  // namespace meter_register
