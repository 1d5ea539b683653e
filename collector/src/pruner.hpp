// Keeps the store to its configured age: a thread of its own deletes what is older, batch by
// batch with pauses between, so the bus threads' writes never wait for more than one batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "store.hpp"

namespace velmor::collector {

class Pruner {
  public:
    struct Options {
        std::chrono::milliseconds keep{};
        std::size_t batch = 500;                     // rows per transaction
        std::chrono::milliseconds pause{100};        // between batches: the writers' turn
        std::chrono::milliseconds every{3'600'000};  // between passes
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
        std::function<void(const std::string&)> log;
    };

    Pruner(Store& store, Options options);
    ~Pruner();
    Pruner(const Pruner&) = delete;
    Pruner& operator=(const Pruner&) = delete;

    /// Starts the thread: a pass at once, then one every `every`.
    void Start();
    /// Ends the pass under way after its batch and joins the thread.
    void Stop();
    /// One pass on the caller's thread: batches until nothing is older than `keep` (or Stop);
    /// returns how many rows went. Throws StoreError.
    std::size_t RunPass();

  private:
    void Loop();
    /// Waits `d` or until Stop; false when stopped.
    bool Wait(std::chrono::milliseconds d);

    Store& store_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmor::collector
