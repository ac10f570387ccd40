#pragma once
// The channels between a view's threads: one receiving end and one sending end (or more, see `another`);
// the receiver going away closes the channel for the senders, the last sender going closes it for the
// receiver. A bounded channel drops a send that finds it full, unless the sender
// chooses to wait for room (the terminal's reader does: a page that is behind stops the reads).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::pty_view {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    size_t peak = 0;      // the most items ever queued at once
    size_t senders = 1;
    bool sender_gone = false;
    bool receiver_gone = false;
};

// What a poke channel carries: nothing but the wake-up.
struct Poke {};

enum class Received { item, timeout, closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    ~Sender() { close(); }

    // A second sending end of the same channel (none once this one is closed).
    Sender another() {
        if (!s_) return Sender();
        std::lock_guard<std::mutex> l(s_->mutex);
        ++s_->senders;
        return Sender(s_);
    }

    // False when the receiver has gone (the item is dropped). A full bounded channel drops the item too,
    // but reports true: the receiver is still there and will wake.
    bool send(T item) {
        if (!s_) return false;
        {
            std::lock_guard<std::mutex> l(s_->mutex);
            if (s_->receiver_gone) return false;
            if (s_->capacity && s_->items.size() >= s_->capacity) return true;
            s_->items.push_back(std::move(item));
            s_->peak = std::max(s_->peak, s_->items.size());
        }
        s_->ready.notify_one();
        return true;
    }

    // The same, but a full bounded channel makes it wait until the receiver has taken an item (or gone).
    bool send_waiting(T item) {
        if (!s_) return false;
        {
            std::unique_lock<std::mutex> l(s_->mutex);
            s_->room.wait(l, [&] { return s_->receiver_gone || !s_->capacity || s_->items.size() < s_->capacity; });
            if (s_->receiver_gone) return false;
            s_->items.push_back(std::move(item));
            s_->peak = std::max(s_->peak, s_->items.size());
        }
        s_->ready.notify_one();
        return true;
    }

    void close() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard<std::mutex> l(s_->mutex);
            last = --s_->senders == 0;
            if (last) s_->sender_gone = true;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }

private:
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }

    // Waits without limit. Items still queued are delivered before the close is seen.
    Received receive(T& out) { return receive_until(std::chrono::steady_clock::time_point::max(), out); }

    Received receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
        std::unique_lock<std::mutex> l(s_->mutex);
        auto has = [&] { return !s_->items.empty() || s_->sender_gone; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            s_->ready.wait(l, has);
        } else if (!s_->ready.wait_until(l, deadline, has)) {
            return Received::timeout;
        }
        if (s_->items.empty()) return Received::closed;
        out = std::move(s_->items.front());
        s_->items.pop_front();
        s_->room.notify_one();
        return Received::item;
    }

    // The most items the channel has held at once.
    size_t peak() const {
        if (!s_) return 0;
        std::lock_guard<std::mutex> l(s_->mutex);
        return s_->peak;
    }

    // Takes whatever is queued now, without waiting; true when something was taken.
    bool drain() {
        std::lock_guard<std::mutex> l(s_->mutex);
        bool any = !s_->items.empty();
        s_->items.clear();
        s_->room.notify_all();
        return any;
    }

    void close() {
        if (!s_) return;
        auto s = std::move(s_);
        {
            std::lock_guard<std::mutex> l(s->mutex);
            s->receiver_gone = true;
            s->items.clear();
        }
        s->room.notify_all();
    }

private:
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity = 0) {
    auto s = std::make_shared<QueueState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmora::pty_view
