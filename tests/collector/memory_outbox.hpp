#pragma once

// An outbox in memory for the forwarder's and the metrics' tests.

#include <map>
#include <mutex>

#include "outbox.hpp"

namespace velmor::collector::testing {

class MemoryOutbox final : public Outbox {
  public:
    /// Queues a message as a commit would and calls the added-callback; returns its sequence.
    std::int64_t Add(const std::string& topic, const std::string& payload,
                     const std::string& readingId = {}) {
        std::function<void()> callback;
        std::int64_t sequence = 0;
        {
            std::lock_guard lock(mutex_);
            sequence = ++last_;
            messages_[sequence] = OutboxMessage{
                sequence, readingId.empty() ? "r" + std::to_string(sequence) : readingId, topic,
                payload};
            callback = callback_;
        }
        if (callback) callback();
        return sequence;
    }

    std::vector<OutboxMessage> Peek(std::size_t max) override {
        std::lock_guard lock(mutex_);
        ++peeks_;
        std::vector<OutboxMessage> out;
        for (auto it = messages_.begin(); it != messages_.end() && out.size() < max; ++it) {
            out.push_back(it->second);
        }
        return out;
    }
    void Delivered(std::int64_t sequence) override {
        std::lock_guard lock(mutex_);
        messages_.erase(sequence);
    }
    std::size_t Size() override {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    void SetAddedCallback(std::function<void()> callback) override {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    std::size_t Peeks() {
        std::lock_guard lock(mutex_);
        return peeks_;
    }

  private:
    std::mutex mutex_;
    std::map<std::int64_t, OutboxMessage> messages_;
    std::int64_t last_ = 0;
    std::size_t peeks_ = 0;
    std::function<void()> callback_;
};

}  // namespace velmor::collector::testing
