#pragma once
// The messages on their way to the page, from every channel, in one order. The page is told in batches,
// and a batch counts against the bound until the page has run it: a page that reads slowly makes the
// senders wait (and so stop reading whatever they relay) instead of letting the backlog fill memory.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class PageQueue {
public:
    using Message = std::pair<uint32_t, std::string>;  // channel id, one JSON value

    // Bytes queued or handed to the page and not yet run there. One message larger than this still goes,
    // alone.
    static constexpr size_t kBoundBytes = size_t{8} << 20;
    // Batches handed to the page at once: some running while the next are on their way.
    static constexpr unsigned kBatchesInFlight = 4;

    // The page generation messages belong to; a message for another one is dropped.
    uint64_t generation() const;

    // Queues `json` for channel `id` of page `generation`. With `wait`, waits for room first (never on
    // the thread that hands batches to the page: it would wait for itself). True when the caller should
    // have a batch handed to the page (see take). A message that is not UTF-8 cannot reach the page as
    // text: it is dropped, alone.
    bool push(uint64_t generation, uint32_t id, std::string json, bool wait);

    // What to hand to the page now: the messages queued since the last batch, or nothing while the page
    // already has its share of batches or nothing is queued. `bytes` is what delivered() must be given.
    struct Batch {
        uint64_t generation = 0;
        size_t bytes = 0;
        std::vector<Message> messages;
    };
    Batch take();

    // The page has run a batch (or it was lost with its page). True when another batch is ready.
    bool delivered(const Batch& batch);

    // A new page (or none): everything queued is dropped and every waiting sender goes on.
    void reset();

    // The most bytes ever counted against the bound at once.
    size_t peak_bytes() const;

private:
    bool ready_locked() const { return !queue_.empty() && in_flight_ < kBatchesInFlight; }

    mutable std::mutex mutex_;
    std::condition_variable room_;
    uint64_t generation_ = 0;
    std::vector<Message> queue_;
    size_t bytes_ = 0;  // queued and in flight
    size_t peak_ = 0;
    unsigned in_flight_ = 0;
    bool scheduled_ = false;  // a take() is due
};

}  // namespace shell
