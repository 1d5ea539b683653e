#include "dib.hpp"

namespace velmordecode::detail {
namespace {

// At most 10 DIFEs per record.
constexpr std::size_t kMaxDifes = 10;
constexpr std::uint8_t kExtensionBit = 0x80;

}  // namespace

DataInformationBlock decode_dib(std::span<const std::uint8_t> bytes) {
    DataInformationBlock dib;
    const std::uint8_t dif = bytes[0];
    dib.coding = dif & 0x0F;
    dib.function = function_name(dif >> 4);
    dib.storage = (dif >> 6) & 0x01;
    dib.tariff = 0;
    dib.subunit = 0;
    dib.length = 0;
    std::size_t pos = 1;
    // Each DIFE adds the next higher bits: 4 of storage, 2 of tariff, 1 of sub-unit.
    for (std::uint8_t last = dif; last & kExtensionBit;) {
        const std::size_t k = pos - 1;
        if (k == kMaxDifes) {
            dib.error = LayerError{"more than 10 DIFEs", 0, pos, true};
            return dib;
        }
        if (pos >= bytes.size()) {
            dib.error = LayerError{"record ends inside its DIFEs", 0, pos, true};
            return dib;
        }
        last = bytes[pos++];
        dib.storage |= static_cast<std::uint64_t>(last & 0x0F) << (1 + 4 * k);
        dib.tariff |= static_cast<std::uint32_t>((last >> 4) & 0x03) << (2 * k);
        dib.subunit |= static_cast<std::uint32_t>((last >> 6) & 0x01) << k;
    }
    dib.length = pos;
    return dib;
}

}  // namespace velmordecode::detail
