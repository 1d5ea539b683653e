#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velmorif_cli {

/// A one-line indicator on a terminal while a command waits: nothing for the first second,
/// then "label: waiting 3 s" rewritten in place on standard error, erased when the scope ends.
/// Only the indicator's own thread writes while it runs; the meter object is never touched
/// from it.
class Progress {
  public:
    /// Shows nothing unless enabled (standard error is a terminal and not --quiet).
    Progress(bool enabled, std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

  private:
    void Run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace velmorif_cli
