#include "vib.hpp"

namespace velmordecode::detail {
namespace {

// At most 10 VIFEs per record.
constexpr std::size_t kMaxVifes = 10;
constexpr std::uint8_t kExtensionBit = 0x80;

enum : std::uint8_t {
    kVifFirstExtension = 0x7B,
    kVifPlainText = 0x7C,
    kVifSecondExtension = 0x7D,
    kVifManufacturer = 0x7F,
};

// Reads one block: the VIF, what its code needs next, then the chain of combinable VIFEs.
class VibReader {
  public:
    VibReader(std::span<const std::uint8_t> bytes, ValueInformationBlock& vib)
        : bytes_(bytes), vib_(vib) {}

    void read() {
        if (bytes_.empty()) return stop("record ends before its VIF");
        const std::uint8_t vif = bytes_[pos_++];
        chain_ = vif;
        const VifMeaning& meaning = primary(vif);
        if (vib_.error) return;
        vib_.exponent = meaning.exponent;
        while (chain_ & kExtensionBit)
            if (!combinable()) return;
        vib_.quantity = meaning.quantity;
        vib_.unit = meaning.unit;
        vib_.date = date_vife_ ? DateKind::date_time : meaning.date;
        vib_.as_sent = vib_.as_sent || meaning.as_sent;
        vib_.length = pos_;
        if (!meaning.known) reserved("reserved VIF code", 0, pos_);
    }

  private:
    void stop(std::string_view what) { vib_.error = LayerError{what, 0, pos_, true}; }

    void reserved(std::string_view what, std::size_t at, std::size_t count) {
        vib_.reserved_codes.add({what, at, count, false});
    }

    // The next VIFE into chain_, unless the chain is over its limit or cut short.
    bool next_vife() {
        if (vifes_ == kMaxVifes) {
            stop("more than 10 VIFEs");
            return false;
        }
        if (pos_ >= bytes_.size()) {
            stop("record ends inside its VIFEs");
            return false;
        }
        chain_ = bytes_[pos_++];
        ++vifes_;
        return true;
    }

    // The VIF's meaning, with the extension table's VIFE or the plain-text unit it needs (when
    // they are missing, vib_.error says so).
    const VifMeaning& primary(std::uint8_t vif) {
        static constexpr VifMeaning kReserved{"reserved", "", 0, DateKind::none, false};
        static constexpr VifMeaning kCutShort{};
        static constexpr VifMeaning kPlainTextUnit{"plain-text unit", "", 0};
        switch (vif & 0x7F) {
            case kVifFirstExtension:
            case kVifSecondExtension:
                if (!(vif & kExtensionBit)) return kReserved;
                if (!next_vife()) return kCutShort;
                return (vif & 0x7F) == kVifFirstExtension ? extension_fb(chain_ & 0x7F)
                                                          : extension_fd(chain_ & 0x7F);
            case kVifPlainText:
                plain_text_unit();
                return kPlainTextUnit;
            case kVifManufacturer:
                manufacturer_ = true;
                return primary_vif(vif & 0x7F);
            default:
                return primary_vif(vif & 0x7F);
        }
    }

    bool plain_text_unit() {
        if (pos_ >= bytes_.size()) {
            stop("record ends before its plain-text unit");
            return false;
        }
        const std::size_t len = bytes_[pos_++];
        if (len > bytes_.size() - pos_) {
            pos_ = bytes_.size();
            stop("plain-text unit runs past the end of the data");
            return false;
        }
        vib_.plain_text_unit = bytes_.subspan(pos_, len);
        pos_ += len;
        return true;
    }

    // One combinable VIFE (with the orthogonal code after an FC).
    bool combinable() {
        if (!next_vife()) return false;
        if (manufacturer_) return true;  // after a manufacturer VIFE, the VIFEs are theirs
        const VifeMeaning& m = combinable_vife(chain_);
        if (m.orthogonal) {
            if (!(chain_ & kExtensionBit)) {
                vib_.modifiers.push_back("reserved");
                return true;
            }
            return orthogonal();
        }
        if (!m.record_error.empty()) {
            vib_.record_error = m.record_error;
            return true;
        }
        if (!m.modifier.empty()) vib_.modifiers.push_back(m.modifier);
        vib_.exponent += m.exponent;
        date_vife_ = date_vife_ || m.date;
        vib_.as_sent = vib_.as_sent || m.profile;
        manufacturer_ = m.manufacturer;
        return true;
    }

    // FC: the VIFE after it is a code of the orthogonal extension.
    bool orthogonal() {
        if (!next_vife()) return false;
        const std::string_view code = orthogonal_vife(chain_);
        if (code.empty()) {
            vib_.modifiers.push_back("reserved");
            reserved("reserved orthogonal VIFE code", pos_ - 1, 1);
        } else {
            vib_.modifiers.push_back(code);
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    ValueInformationBlock& vib_;
    std::size_t pos_ = 0;
    std::size_t vifes_ = 0;
    std::uint8_t chain_ = 0;  // the byte whose extension bit says whether a VIFE follows
    bool manufacturer_ = false;
    bool date_vife_ = false;
};

}  // namespace

ValueInformationBlock decode_vib(std::span<const std::uint8_t> bytes) {
    ValueInformationBlock vib;
    VibReader(bytes, vib).read();
    return vib;
}

}  // namespace velmordecode::detail
