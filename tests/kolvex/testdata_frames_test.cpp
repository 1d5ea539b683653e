// Captured M-Bus frames from tests/data, each served as the slave's reply: frames/
// and error-frames/ are sound at the link layer and must decode; unsupported-frames/ holds
// frames a master must refuse or cannot take as a response.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Kolvex.h"
#include "link_fixture.hpp"

namespace kolvex_test {
namespace {

namespace fs = std::filesystem;

fs::path TestdataDir() {
    // Named by the build: __FILE__ may be relative.
    return fs::path(KOLVEX_PROJECT_DIR) / "tests" / "data";
}

const char* const kFolders[] = {"frames", "error-frames", "unsupported-frames"};

struct FrameFile {
    std::string folder;
    fs::path path;
};

std::vector<FrameFile> AllFrameFiles() {
    std::vector<FrameFile> files;
    for (const char* folder : kFolders) {
        const fs::path dir = TestdataDir() / "mbus" / folder;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.path().extension() == ".hex") files.push_back({folder, entry.path()});
    }
    std::sort(files.begin(), files.end(),
              [](const FrameFile& a, const FrameFile& b) { return a.path < b.path; });
    return files;
}

// Tokens of one or two hex digits split on any whitespace ("D" is the byte 0D).
std::optional<std::string> ReadFrame(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string frame, token;
    while (in >> token) {
        if (token.size() > 2 || !std::all_of(token.begin(), token.end(), ::isxdigit))
            return std::nullopt;
        frame += static_cast<char>(std::stoul(token, nullptr, 16));
    }
    return frame;
}

std::string HexText(const std::string& bytes) {
    static const char* const digits = "0123456789ABCDEF";
    std::string s;
    for (const unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

uint8_t At(const std::string& f, std::size_t i) {
    return static_cast<uint8_t>(f[i]);
}

bool WellFormedLongFrame(const std::string& f) {
    if (f.size() < 9 || At(f, 0) != 0x68 || f.size() != std::size_t{At(f, 1)} + 6) return false;
    unsigned sum = 0;
    for (std::size_t i = 4; i < f.size() - 2; ++i) sum += At(f, i);
    return static_cast<uint8_t>(sum) == At(f, f.size() - 2) && At(f, f.size() - 1) == 0x16;
}

bool IsResponse(uint8_t c) {
    return c == 0x08 || c == 0x18 || c == 0x28 || c == 0x38;
}

class TestdataFrames : public LinkTest, public ::testing::WithParamInterface<FrameFile> {};

TEST_P(TestdataFrames, DecodeThroughSendDataAndRequestData) {
    const auto frame = ReadFrame(GetParam().path);
    ASSERT_TRUE(frame.has_value()) << GetParam().path;
    const bool promisedSound = GetParam().folder != "unsupported-frames";
    const bool wellFormed = WellFormedLongFrame(*frame);
    if (promisedSound) {
        ASSERT_TRUE(wellFormed) << "the folder holds only sound link frames";
    }

    OpenPort();
    const InitPara para{254, 0x02, 55};
    ASSERT_EQ(InitSchicht2(&para, nullptr), 0);
    line.OnWrite([&](const std::string&) { return *frame; });

    std::array<char, 1201> eDaten;
    eDaten.fill('#');
    SlavePara slave{7, 7, 7};
    const int32_t sent = SendData(0x51, "", 0, eDaten.data(), &slave, nullptr);
    std::array<char, 1201> requested;
    requested.fill('#');
    char fields[8] = "---";
    const int32_t got = RequestData(requested.data(), fields);

    if (wellFormed) {
        const std::string data = HexText(frame->substr(7, frame->size() - 9));
        EXPECT_EQ(sent, IsResponse(At(*frame, 4)) ? 0 : 13);
        EXPECT_EQ(std::string(eDaten.data()), data);
        EXPECT_EQ(slave.C_Feld, At(*frame, 4));
        EXPECT_EQ(slave.A_Feld, At(*frame, 5));
        EXPECT_EQ(slave.CI_Feld, At(*frame, 6));
        EXPECT_EQ(got, 0);
        EXPECT_EQ(std::string(requested.data()), data);
        EXPECT_EQ(std::string(fields, 4), frame->substr(4, 3) + '\0');
    } else if (At(*frame, 0) == 0x68) {
        // A long frame whose length or checksum does not hold.
        EXPECT_EQ(sent, 6);
        EXPECT_EQ(std::string(eDaten.data()), "");
        EXPECT_EQ(slave.A_Feld, 7);
        EXPECT_EQ(got, 5);
    } else {
        // No frame start: the bytes come back as hex, unassigned.
        EXPECT_EQ(sent, 7);
        EXPECT_EQ(std::string(eDaten.data()), HexText(*frame));
        EXPECT_EQ(slave.A_Feld, 0);
        EXPECT_EQ(got, 5);
    }
    if (got != 0) {
        EXPECT_EQ(std::string(requested.data()), "");
    }
}

std::string CaseName(const ::testing::TestParamInfo<FrameFile>& info) {
    std::string name = info.param.folder + "_" + info.param.path.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TestdataFrames);
INSTANTIATE_TEST_SUITE_P(Mbus, TestdataFrames, ::testing::ValuesIn(AllFrameFiles()), CaseName);

TEST(TestdataFolders, EachFolderHoldsFrames) {
    // The frames belong to the repository: a folder without them would leave the
    // parameterised test above with no case at all, silently.
    const auto files = AllFrameFiles();
    for (const char* folder : kFolders) {
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const FrameFile& f) {
            return f.folder == folder;
        })) << (TestdataDir() / "mbus" / folder);
    }
}

}  // namespace
}  // namespace kolvex_test
