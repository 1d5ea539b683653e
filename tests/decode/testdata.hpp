// The captured frames and read-outs in tests/data, read as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace decode_test {

namespace fs = std::filesystem;

inline fs::path testdata_dir() {
    return fs::path(DECODE_PROJECT_DIR) / "tests" / "data";
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hex tokens separated by any whitespace; a token that is not two hex digits ends the bytes
// read so far with ok = false.
inline std::vector<std::uint8_t> parse_hex(const std::string& text, bool* ok = nullptr) {
    std::vector<std::uint8_t> bytes;
    std::istringstream in(text);
    std::string token;
    if (ok) *ok = true;
    while (in >> token) {
        if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
            !std::isxdigit(static_cast<unsigned char>(token[1]))) {
            if (ok) *ok = false;
            break;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(token, nullptr, 16)));
    }
    return bytes;
}

inline std::vector<fs::path> files_in(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The data belongs to the repository: without it the checkout is broken, so the test fails.
#define DECODE_REQUIRE_TESTDATA()                                                \
    do {                                                                         \
        if (!::decode_test::fs::exists(::decode_test::testdata_dir()))           \
            FAIL() << "no captured frames at " << ::decode_test::testdata_dir(); \
    } while (0)

}  // namespace decode_test
