#pragma once

// Shared pieces of the meter interface tests: an object on a fake line in virtual time, and a
// log file captured in a temporary directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modMain.hpp"
#include "test_support/fake_line.hpp"
#include "test_support/virtual_time.hpp"
#include "velmorif/Interface.hpp"
#include "velmorif/frmMain.hpp"

namespace velmorif_test {

/// A temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "velmorif.XXXXXX").string();
        path_ = ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Turns file logging on for this thread into a fresh file, and off again at the end.
class LogCapture {
  public:
    LogCapture() : path_(dir_ / "VelmorIF.log") {
        std::ofstream(path_, std::ios::binary).flush();
        velmorif::SetLogFileName(path_);
    }
    ~LogCapture() { velmorif::SetLogFileName(""); }
    const std::string& Path() const { return path_; }
    std::string Raw() const { return ReadFile(path_); }
    /// The logged texts, without the date prefix and the CR LF.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        const std::string raw = Raw();
        std::size_t pos = 0;
        while (pos < raw.size()) {
            std::size_t end = raw.find("\r\n", pos);
            if (end == std::string::npos) end = raw.size();
            const std::string line = raw.substr(pos, end - pos);
            out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
            pos = end + 2;
        }
        return out;
    }
    void Clear() const { std::ofstream(path_, std::ios::binary | std::ios::trunc).flush(); }

    static constexpr std::size_t kPrefix = 23;  // "dd.mm.yyyy hh.nn.ss    "

  private:
    TempDir dir_;
    std::string path_;
};

/// A fake serial line, clock and pump in virtual time, and the Environment pointing at them.
struct Rig {
    test_support::VirtualClock clock;
    test_support::VirtualPump pump{clock};
    test_support::FakeLine line{clock};
    velmorif::Environment Env() { return velmorif::Environment{&line, &clock, &pump}; }
    std::uint32_t Now() { return clock.NowMs(); }
    /// Writes on the line so far.
    std::size_t Writes() const {
        std::size_t n = 0;
        for (const auto& e : line.Events()) {
            n += e.kind == test_support::LineEvent::Kind::Write ? 1 : 0;
        }
        return n;
    }
};

/// An object on port 3 of a fake line, file logging captured.
class MeterTest : public ::testing::Test {
  protected:
    velmorif::Interface& Make() {
        obj_ = std::make_unique<velmorif::Interface>(rig_.Env());
        return *obj_;
    }
    velmorif::Interface& MakeOpen(velmorif::Long port = 3) {
        velmorif::Interface& obj = Make();
        obj.CommPortNr(port);
        EXPECT_EQ(obj.PortInit(), 1);
        log_.Clear();
        return obj;
    }
    /// Answers every write with these bytes after delay_ms.
    void Reply(const std::string& bytes, std::uint32_t delay_ms = 0) {
        rig_.line.OnWrite([bytes](const std::string&) { return bytes; }, delay_ms);
    }
    const std::string& Window() const { return obj_->DebugWindow().txtLog().Text; }

    LogCapture log_;
    Rig rig_;
    std::unique_ptr<velmorif::Interface> obj_;
};

}  // namespace velmorif_test
