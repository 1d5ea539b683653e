// The collector's log: journal entries with BUS= and METER= fields when systemd's journal holds
// standard error, plain lines on a terminal or anywhere else. Safe from any thread.
#pragma once

#include <string>

namespace velmor::collector {

enum class Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

class Log {
  public:
    /// `plain`: always write lines (e.g. --foreground), even under the journal.
    explicit Log(bool plain);
    void Write(Level level, const std::string& message, const std::string& bus = {},
               const std::string& meter = {});
    bool Journal() const { return journal_; }
    void SetVerbose(bool verbose) { verbose_ = verbose; }

  private:
    bool journal_ = false;
    bool verbose_ = false;
};

/// True when standard error is the stream the journal handed over (JOURNAL_STREAM).
bool StderrIsJournal();

}  // namespace velmor::collector
