/*
 * Carries messages from sender threads to the page in batches, all under one mutex. take() empties
 * the queue into a batch, which must come back through delivered() to free its bytes and its place
 * in flight. reset() starts a new generation, so senders and batches of the old one no longer
 * count.
 */
#include "shell/page_queue.h"

#include <algorithm>

#include "util/text.h"

namespace shell {

uint64_t PageQueue::generation() const {
    std::lock_guard<std::mutex> l(mutex_);
    return generation_;
}

bool PageQueue::push(uint64_t generation, uint32_t id, std::string json, bool wait) {
    // Checked on the sender's thread, so that the main thread hands batches on without a pass over them.
    if (!util::valid_utf8(json)) return false;
    std::unique_lock<std::mutex> l(mutex_);
    // reset() also ends this wait, because the generation then differs; that is why it is compared
    // again before anything is queued.
    if (wait)
        room_.wait(l, [&] { return generation != generation_ || bytes_ == 0 || bytes_ + json.size() <= kBoundBytes; });
    if (generation != generation_) return false;  // the page that made the channel is gone
    bytes_ += json.size();
    peak_ = std::max(peak_, bytes_);
    queue_.emplace_back(id, std::move(json));
    // With scheduled_ set a take() is already due and will carry this message too, so a burst of
    // pushes asks for one.
    if (scheduled_ || !ready_locked()) return false;
    scheduled_ = true;
    return true;
}

PageQueue::Batch PageQueue::take() {
    std::lock_guard<std::mutex> l(mutex_);
    scheduled_ = false;
    Batch batch;
    if (!ready_locked()) return batch;
    batch.generation = generation_;
    batch.messages.swap(queue_);
    for (const auto& [id, json] : batch.messages) batch.bytes += json.size();
    ++in_flight_;
    return batch;
}

bool PageQueue::delivered(const Batch& batch) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        // reset() has already put the counters to 0, so subtracting an older batch would wrap them
        // below zero.
        if (batch.generation != generation_ || batch.messages.empty()) return false;
        --in_flight_;
        bytes_ -= batch.bytes;
        if (scheduled_ || !ready_locked()) {
            room_.notify_all();
            return false;
        }
        scheduled_ = true;
    }
    room_.notify_all();
    return true;
}

void PageQueue::reset() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        ++generation_;
        queue_.clear();
        bytes_ = 0;
        in_flight_ = 0;
        scheduled_ = false;
    }
    room_.notify_all();
}

size_t PageQueue::peak_bytes() const {
    std::lock_guard<std::mutex> l(mutex_);
    return peak_;
}

}  // namespace shell
