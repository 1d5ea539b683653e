#include "pruner.hpp"

namespace velmor::collector {

Pruner::Pruner(Store& store, Options options) : store_(store), options_(std::move(options)) {}

Pruner::~Pruner() {
    Stop();
}

void Pruner::Start() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { Loop(); });
}

void Pruner::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Pruner::Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

std::size_t Pruner::RunPass() {
    std::size_t total = 0;
    // One cut-off for the pass: what arrives meanwhile waits for the next one.
    const auto before = options_.now() - options_.keep;
    for (;;) {
        const std::size_t n = store_.PruneBefore(before, options_.batch);
        total += n;
        if (n == 0 || !Wait(options_.pause)) return total;
    }
}

void Pruner::Loop() {
    do {
        try {
            const std::size_t n = RunPass();
            if (n && options_.log) options_.log("pruned " + std::to_string(n) + " old rows");
        } catch (const StoreError& e) {
            if (options_.log) options_.log(std::string("pruning: ") + e.what());
        }
    } while (Wait(options_.every));
}

}  // namespace velmor::collector
