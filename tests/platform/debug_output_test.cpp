// Where a debug channel's outputs go, as named by its environment variable.
#include "platform/debug_output.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr platform::DebugChannel kChannel{"VELMOR_TEST_DEBUG_OUTPUT", "VelmorTest"};

class DebugOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/debug_output_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        ::unsetenv(kChannel.fileVariable);
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
    std::filesystem::path old_;
};

TEST_F(DebugOutputTest, DestinationNamedByTheVariable) {
    struct Case {
        const char* value;
        const char* fileExpected;  // the file that must hold the text, or null for none
    };
    const Case cases[] = {
        {"none", nullptr},           // discarded: no file of that name, nothing elsewhere
        {"trace.txt", "trace.txt"},  // a file name is appended to
        {"./none", "none"},          // a path that merely ends in the word is a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(kChannel.fileVariable, c.value, 1);
        ::testing::internal::CaptureStderr();
        platform::DebugOutput(kChannel, "Zeile\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        if (c.fileExpected != nullptr) {
            EXPECT_EQ(Read(c.fileExpected), "Zeile\n");
            std::filesystem::remove(c.fileExpected);
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "no other file is written";
    }
}

}  // namespace
