#include "kolvex_peers/zvei_text.hpp"

namespace kolvex_peers {

std::uint8_t XorBcc(std::string_view bytes) {
    std::uint8_t x = 0;
    for (const char ch : bytes) x ^= static_cast<std::uint8_t>(ch);
    return x;
}

std::uint32_t RateOfLetter(char letter) {
    switch (letter) {
        case 'B':
            return 1200;
        case 'C':
            return 2400;
        default:
            return 0;
    }
}

std::string IdentificationLine(std::string_view maker, char rateLetter, std::string_view ident) {
    std::string s = "/";
    s += maker;
    s += rateLetter;
    s += ident;
    s += "\r\n";
    return s;
}

std::string DataTelegram(std::string_view block, bool wrongBcc) {
    std::string s(1, kStx);
    s += block;
    s += kEtx;
    std::uint8_t bcc = XorBcc(std::string_view(s).substr(1));
    if (wrongBcc) bcc ^= 0x01;
    s += static_cast<char>(bcc);
    return s;
}

std::optional<std::string> BlockFromCapture(std::string_view capture) {
    constexpr std::string_view end = "!\r\n";
    if (capture.size() < end.size() + 1) return std::nullopt;
    const std::string_view block = capture.substr(0, capture.size() - 1);
    if (!block.ends_with(end)) return std::nullopt;
    const auto bcc = static_cast<std::uint8_t>(XorBcc(block) ^ static_cast<std::uint8_t>(kEtx));
    if (bcc != static_cast<std::uint8_t>(capture.back())) return std::nullopt;
    return std::string(block);
}

bool EndsSignOn(std::string_view text) {
    return text.ends_with("!\r\n") && text.rfind("/?") != std::string_view::npos;
}

}  // namespace kolvex_peers
