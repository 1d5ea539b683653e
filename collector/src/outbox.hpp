// The messages waiting for the broker. The store keeps them in the same database as the
// readings, written in the same transaction, so a reading is never stored without its message
// nor sent without being stored; the forwarder drains them oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmor::collector {

struct OutboxMessage {
    std::int64_t sequence = 0;  // increases in the order the readings were committed
    std::string readingId;      // unique across collectors; consumers drop a repeat by it
    std::string topic;
    std::string payload;  // JSON
};

// Safe to call from the forwarder's thread while the scheduler's threads commit readings.
class Outbox {
  public:
    virtual ~Outbox() = default;
    // The oldest messages still to be delivered, at most `max`, by ascending sequence.
    virtual std::vector<OutboxMessage> Peek(std::size_t max) = 0;
    // The broker acknowledged this message (QoS 1): it leaves the outbox.
    virtual void Delivered(std::int64_t sequence) = 0;
    // Several acknowledged together; a store removes them in one transaction.
    virtual void DeliveredAll(const std::vector<std::int64_t>& sequences) {
        for (std::int64_t sequence : sequences) Delivered(sequence);
    }
    virtual std::size_t Size() = 0;
    // Called after each commit that added messages (on the committing thread; keep it short).
    virtual void SetAddedCallback(std::function<void()> callback) = 0;
};

}  // namespace velmor::collector
