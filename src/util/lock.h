#pragma once
// A lock that remembers whether a task failed while holding it. The engine link and the installer refuse
// a poisoned lock with kPoisoned; the terminal-view registry and the update state take it anyway and go on
// with the data as it was left.
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace util {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // Leaving by an exception marks the lock, as a failed task leaves it behind.
            if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
        }
        T* operator->() { return &owner_->value_; }
        T& operator*() { return owner_->value_; }
        std::unique_lock<std::mutex>& lock() { return lock_; }
        // Marks the lock as left by a failed task (for failures that are not exceptions).
        void poison() { owner_->poisoned_ = true; }
        bool poisoned() const { return owner_->poisoned_; }

    private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    template <class... A>
    explicit Poisonable(A&&... args) : value_(std::forward<A>(args)...) {}

    // The engine link's and the installer's way: a poisoned lock is an error.
    std::expected<Guard, std::string> lock() {
        std::unique_lock<std::mutex> l(mutex_);
        if (poisoned_) return std::unexpected(std::string(kPoisoned));
        return Guard(this, std::move(l));
    }
    // The registry's and the update state's way: go on with the data as it was left.
    Guard lock_anyway() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

    bool poisoned() const {
        std::lock_guard<std::mutex> l(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace util
