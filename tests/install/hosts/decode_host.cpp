// A C++ host of the decoders: the heat meter's frame, its energy record.
#include <cstdint>
#include <iostream>
#include <velmordecode/mbus.hpp>

int main() {
    const std::uint8_t frame[] = {0x68, 0x15, 0x15, 0x68, 0x08, 0x11, 0x72, 0x17, 0x58,
                                  0x85, 0x06, 0x2D, 0x2C, 0x08, 0x04, 0x04, 0x00, 0x00,
                                  0x00, 0x04, 0x06, 0xE7, 0x91, 0x00, 0x00, 0x00, 0x16};
    // The check sum byte is filled in here rather than by hand.
    std::uint8_t sum = 0;
    for (int i = 4; i < 4 + 0x15; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
    std::uint8_t copy[sizeof frame];
    for (std::size_t i = 0; i < sizeof frame; ++i) copy[i] = frame[i];
    copy[4 + 0x15] = sum;
    const auto r = velmordecode::decode_mbus_frame(copy, sizeof copy);
    if (!r.errors.empty() || r.records.size() != 1) return 1;
    std::cout << r.records[0].quantity << ' ' << static_cast<long long>(*r.records[0].value) << ' '
              << r.records[0].unit << '\n';
    return 0;
}
