/*
 * Checks how log lines are formatted, how the log file is chosen and switched on, and how lines
 * are appended to it. VELMORIF_LOG supplies the path, InitLogFile adopts it if a regular file is
 * there, and LogToFile then appends to the adopted name. That name belongs to the thread while the
 * variable belongs to the process, so tests reset both through LogPath or set the name directly
 * with SetLogFileName, which skips the check of InitLogFile. A global environment keeps the whole
 * suite away from the default path.
 */
#include "modMain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "meter_rig.hpp"
#include "velmorif/types.hpp"

namespace {

using velmorif::HexDump;
using velmorif::InitLogFile;
using velmorif::LogFileName;
using velmorif::LogToFile;
using velmorif::SetLogFileName;
using velmorif_test::ReadFile;
using velmorif_test::TempDir;

// No test may find or write the machine's real log file: every object created in this suite
// looks for a log file that does not exist, unless a test points VELMORIF_LOG elsewhere.
class NoMachineLog : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("VELMORIF_LOG", (dir_ / "absent.log").c_str(), 1);
        // An empty name means that logging is off.
        SetLogFileName("");
    }

  private:
    TempDir dir_;
};
// The initializer runs before main, so the environment is registered before the first test starts.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kNoMachineLog = ::testing::AddGlobalTestEnvironment(new NoMachineLog);

// Points VELMORIF_LOG at a path for one test, and leaves file logging off afterwards.
class LogPath {
  public:
    explicit LogPath(const std::string& path) {
        const char* was = std::getenv("VELMORIF_LOG");
        // Copied at once, because the setenv below may invalidate the pointer from getenv.
        saved_ = was != nullptr ? was : "";
        ::setenv("VELMORIF_LOG", path.c_str(), 1);
        // InitLogFile does not switch logging off again, so a name left by an earlier test would
        // hide what this path leads to.
        SetLogFileName("");
    }
    ~LogPath() {
        ::setenv("VELMORIF_LOG", saved_.c_str(), 1);
        SetLogFileName("");
    }

  private:
    std::string saved_;
};

// The blank follows every byte, the last one included. Bytes from 80 up must not be sign-extended:
// 80 has to stay two digits.
TEST(HexDump, TwoUpperCaseDigitsPerByteWithOptionalBlank) {
    EXPECT_EQ(HexDump("\x0A\xFF", true), "0A FF ");
    EXPECT_EQ(HexDump("\x0A\xFF", false), "0AFF");
    EXPECT_EQ(HexDump("\x05", false), "05");
    EXPECT_EQ(HexDump("", true), "");
    EXPECT_EQ(HexDump(std::string("\x00\x80", 2), true), "00 80 ");
}

// Day, month and time are padded to two digits. The prefix is 10 + 1 + 8 + 4 = 23 characters long,
// the number that LogCapture::Texts() cuts off; change both together.
TEST(LogFile, LinePrefixIsDayMonthYearAndDottedTimeWithFourBlanks) {
    EXPECT_EQ(velmorif::LogLinePrefix(5, 3, 2010, 8, 7, 9), "05.03.2010 08.07.09    ");
    EXPECT_EQ(velmorif::LogLinePrefix(31, 12, 1999, 23, 59, 59), "31.12.1999 23.59.59    ");
}

TEST(LogFile, PathComesFromTheEnvironmentOrTheFixedPlace) {
    {
        LogPath env("/tmp/elsewhere.log");
        EXPECT_EQ(velmorif::LogFilePath(), "/tmp/elsewhere.log");
    }
    {
        LogPath env("");
        EXPECT_EQ(velmorif::LogFilePath(), "/var/log/VelmorIF.log");
    }
}

// The link points to a file that would be accepted by itself, so the check has to look at the link
// and not at its target.
TEST(LogFile, OnlyAnExistingRegularFileSwitchesLoggingOn) {
    TempDir dir;
    const std::string target = dir / "target.log";
    std::ofstream(target).flush();
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link.log").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "dir.log").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);

    const std::pair<std::string, bool> cases[] = {
        {target, true},           {dir / "missing.log", false}, {dir / "link.log", false},
        {dir / "dir.log", false}, {dir / "fifo.log", false},
    };
    for (const auto& [path, on] : cases) {
        LogPath env(path);
        InitLogFile();
        EXPECT_EQ(LogFileName(), on ? path : "") << path;
    }
}

TEST(LogFile, NeverSwitchedOffAndRecreatedWhenRemoved) {
    TempDir dir;
    const std::string path = dir / "VelmorIF.log";
    std::ofstream(path).flush();
    LogPath env(path);
    InitLogFile();
    ASSERT_EQ(LogFileName(), path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // With the file gone, a second call keeps the adopted name, and the next LogToFile creates the
    // file anew.
    InitLogFile();
    EXPECT_EQ(LogFileName(), path);
    LogToFile("again");
    const std::string raw = ReadFile(path);
    EXPECT_TRUE(
        std::regex_match(raw, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d\.\d\d\.\d\d    again\r\n)")))
        << raw;
}

// Setting the variable alone does not start logging; InitLogFile was not called here.
TEST(LogFile, WritesNothingWhileOff) {
    TempDir dir;
    LogPath env(dir / "VelmorIF.log");
    LogToFile("nothing");
    EXPECT_FALSE(std::filesystem::exists(dir / "VelmorIF.log"));
}

TEST(LogFile, RawBytesOfTheTextAreWrittenUnchanged) {
    velmorif_test::LogCapture log;
    // The size 27 is 20 characters of text, 3 raw bytes and 4 for " (3)"; without it the text
    // would end at the zero byte.
    LogToFile(std::string("Im Puffer noch drin:\x01\x00\xFF (3)", 27));
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(log.Texts()[0], std::string("Im Puffer noch drin:\x01\x00\xFF (3)", 27));
}

// The path is swapped after InitLogFile has accepted it, so the refusal must come from LogToFile
// itself. It raises error 75 naming the path.
TEST(LogFile, AppendsRefuseALinkPlantedAtThePathAndLeaveItsTargetAlone) {
    TempDir dir;
    const std::string victim = dir / "victim";
    std::ofstream(victim) << "precious";
    const std::string path = dir / "VelmorIF.log";
    std::ofstream(path).flush();
    LogPath env(path);
    InitLogFile();
    ASSERT_EQ(LogFileName(), path);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    try {
        LogToFile("redirected?");
        FAIL() << "a link was followed";
    } catch (const velmorif::Error& e) {
        EXPECT_EQ(e.Number(), 75);
        EXPECT_NE(e.Description().find(path), std::string::npos) << e.Description();
    }
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST(LogFile, AppendsRefuseFifosAndDirectoriesWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    for (const std::string name : {"fifo", "dir"}) {
        // Opening a FIFO for writing normally waits for a reader, and there is none here, so a
        // blocking open would hang the test.
        SetLogFileName(dir / name);
        EXPECT_THROW(LogToFile("x"), velmorif::Error) << name;
    }
    SetLogFileName("");
}

TEST(LogFile, FileNameIsKeptPerThread) {
    velmorif_test::LogCapture log;
    std::string seen = "unset";
    // Joining before the comparison makes reading seen free of a race.
    std::thread([&] { seen = LogFileName(); }).join();
    EXPECT_EQ(seen, "");
    EXPECT_EQ(LogFileName(), log.Path());
}

TEST(LogFile, LinesFromSeveralWritersNeverInterleave) {
    velmorif_test::LogCapture log;
    constexpr int kLines = 400;
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([&log, c] {
            // A new thread starts with an empty name and would otherwise log nothing.
            SetLogFileName(log.Path());
            for (int i = 0; i < kLines; ++i) LogToFile(std::string(300, c));
        });
    }
    for (auto& w : writers) w.join();
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 4u * kLines);
    for (const auto& t : texts) {
        ASSERT_EQ(t.size(), 300u);
        // Each writer uses one letter, so a torn or mixed line shows up as a wrong length or a
        // second letter.
        EXPECT_EQ(t.find_first_not_of(t[0]), std::string::npos);
    }
}

}  // namespace
