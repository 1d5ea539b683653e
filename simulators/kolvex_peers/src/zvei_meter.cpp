#include "kolvex_peers/zvei_meter.hpp"

#include "kolvex_peers/zvei_text.hpp"

namespace kolvex_peers {

namespace {

std::span<const std::uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

ZveiMeter::ZveiMeter(ZveiMeterConfig config) : config_(std::move(config)) {
    pty_.Start([this](std::span<const std::uint8_t> b) { OnInput(b); });
}

ZveiMeter::~ZveiMeter() {
    pty_.Stop();
}

void ZveiMeter::Configure(const ZveiMeterConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

void ZveiMeter::SetObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::string ZveiMeter::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::uint32_t> ZveiMeter::Rates() const {
    std::lock_guard lock(mutex_);
    return rates_;
}

std::vector<std::uint32_t> ZveiMeter::ClientRatesAtData() const {
    std::lock_guard lock(mutex_);
    return clientRates_;
}

int ZveiMeter::SignOns() const {
    std::lock_guard lock(mutex_);
    return signOns_;
}

void ZveiMeter::ClearLog() {
    std::lock_guard lock(mutex_);
    received_.clear();
    rates_.clear();
    clientRates_.clear();
    signOns_ = 0;
}

void ZveiMeter::Note(const std::string& line) {
    std::function<void(const std::string&)> obs;
    {
        std::lock_guard lock(mutex_);
        obs = observer_;
    }
    if (obs) obs(line);
}

void ZveiMeter::OnInput(std::span<const std::uint8_t> bytes) {
    ZveiMeterConfig cfg;
    const std::string text(bytes.begin(), bytes.end());
    {
        std::lock_guard lock(mutex_);
        cfg = config_;
        received_ += text;
    }
    if (cfg.echo) pty_.Send(bytes);
    pending_ += text;
    if (!EndsSignOn(pending_)) {
        // A request never grows this long; what came is noise.
        if (pending_.size() > 256) pending_.clear();
        return;
    }
    pending_.clear();
    Note("<- sign-on");
    if (!cfg.silent) Answer(cfg);
}

void ZveiMeter::Answer(const ZveiMeterConfig& cfg) {
    {
        std::lock_guard lock(mutex_);
        ++signOns_;
    }
    const std::string ident = IdentificationLine(cfg.maker, cfg.rateLetter, cfg.ident);
    if (!pty_.Send(AsBytes(ident))) return;
    const std::uint32_t rate = RateOfLetter(cfg.rateLetter);
    if (rate != 0) {
        {
            std::lock_guard lock(mutex_);
            rates_.push_back(rate);
        }
        Note("   rate " + std::to_string(rate));
        // Give the client the time a real line would need to follow the switch.
        for (std::uint32_t waited = 0; waited < cfg.followTimeoutMs && pty_.ClientBaud() != rate;
             ++waited) {
            if (!pty_.Pause(1)) return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        clientRates_.push_back(pty_.ClientBaud());
    }
    std::string telegram = DataTelegram(cfg.block, cfg.wrongBcc);
    if (cfg.cutAfter != 0 && cfg.cutAfter < telegram.size()) telegram.resize(cfg.cutAfter);
    Note("-> " + std::to_string(telegram.size()) + " bytes");
    pty_.Send(AsBytes(telegram));
}

}  // namespace kolvex_peers
