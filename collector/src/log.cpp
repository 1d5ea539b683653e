/*
 * Writes each message either to systemd's journal, with bus and meter as separate fields, or to
 * standard error as one plain line. The choice is made once, in the constructor, and debug
 * messages are dropped unless verbose is set.
 */
#include "log.hpp"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmor::collector {

namespace {
std::mutex lineMutex;
}

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    // The variable is inherited and stays set when standard error is redirected, so its device and
    // inode must match the stream really open.
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

Log::Log(bool plain) : journal_(!plain && StderrIsJournal()) {}

void Log::Write(Level level, const std::string& message, const std::string& bus,
                const std::string& meter) {
    if (level == Level::debug && !verbose_) return;
    if (journal_) {
        // Fields may be empty; the journal keeps them as given.
        sd_journal_send("MESSAGE=%s%s%s%s%s", bus.empty() ? "" : bus.c_str(),
                        meter.empty() ? "" : "/", meter.c_str(),
                        bus.empty() && meter.empty() ? "" : ": ", message.c_str(), "PRIORITY=%d",
                        static_cast<int>(level), "BUS=%s", bus.c_str(), "METER=%s", meter.c_str(),
                        "SYSLOG_IDENTIFIER=velmor-collector", nullptr);
        return;
    }
    std::string line = "velmor-collector: ";
    if (!bus.empty()) line += "bus " + bus + (meter.empty() ? ": " : ", ");
    if (!meter.empty()) line += "meter " + meter + ": ";
    line += message + "\n";
    // The line is built before the lock and written whole, so lines from several threads do not
    // mix.
    std::lock_guard lock(lineMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velmor::collector
