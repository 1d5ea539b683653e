#include "password_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmor::collector {
namespace {

class SecretTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmor-secret-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ::unsetenv("CREDENTIALS_DIRECTORY");
    }
    std::string Write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

std::string ErrorOf(const std::string& source) {
    try {
        ReadSecret(source);
    } catch (const CollectorError& e) {
        return e.what();
    }
    return {};
}

TEST_F(SecretTest, OnlyTheOwnerMayReadOrWriteTheFile) {
    struct Case {
        mode_t mode;
        bool accepted;
    };
    for (const Case c :
         {Case{0600, true}, Case{0400, true}, Case{0700, true}, Case{0640, false},
          Case{0604, false}, Case{0620, false}, Case{0602, false}, Case{0644, false}}) {
        SCOPED_TRACE(c.mode);
        const std::string path = Write("pw", "s3cret\n", c.mode);
        const std::string error = ErrorOf(path);
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(ReadSecret(path), "s3cret");
        } else {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_NE(error.find(std::string("mode ") + mode), std::string::npos) << error;
            EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
        }
    }
}

TEST_F(SecretTest, FirstLineWithoutItsEndIsTheSecret) {
    EXPECT_EQ(ReadSecret(Write("a", "pass word\r\nsecond line\n", 0600)), "pass word");
    EXPECT_EQ(ReadSecret(Write("b", "no line end", 0600)), "no line end");
    EXPECT_NE(ErrorOf(Write("c", "\nlater", 0600)).find("is empty"), std::string::npos);
    EXPECT_NE(ErrorOf(Write("d", std::string(5000, 'x'), 0600)).find("too long"),
              std::string::npos);
}

TEST_F(SecretTest, MissingFileOrFolderIsNamed) {
    EXPECT_NE(ErrorOf(dir_ + "/absent").find(dir_ + "/absent: cannot open"), std::string::npos);
    ::chmod(dir_.c_str(), 0700);
    EXPECT_NE(ErrorOf(dir_).find("not a regular file"), std::string::npos);
}

TEST_F(SecretTest, SystemdCredentialIsReadFromItsDirectory) {
    Write("mqtt-password", "from-systemd\n", 0400);
    EXPECT_NE(ErrorOf("credential:mqtt-password").find("CREDENTIALS_DIRECTORY is not set"),
              std::string::npos);
    ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
    EXPECT_EQ(ReadSecret("credential:mqtt-password"), "from-systemd");
    for (const char* bad : {"credential:", "credential:../x", "credential:a/b", "credential:.."}) {
        EXPECT_NE(ErrorOf(bad).find("one plain file name"), std::string::npos) << bad;
    }
}

}  // namespace
}  // namespace velmor::collector
