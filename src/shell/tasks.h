#pragma once
// The task runtime and its blocking pool. Both are elastic (threads are added as needed and reused when
// idle), so 16 engine requests that each wait a minute never starve other commands.
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace shell {

// Runs `job` on the task runtime. A job that throws is caught; it never ends the process.
void spawn_task(std::function<void()> job);

// Runs `job` on a pool thread without waiting.
void spawn_blocking(std::function<void()> job);

// Runs `release` on the thread that runs the default main context: now when the caller is that thread,
// else from that context's next idle turn.
void release_on_main(std::function<void()> release);

// Owns `object` so that whichever holder lets go last, on whatever thread, it is deleted on the main
// thread. Toolkit objects (a page's pending reply among them) must not be freed by a worker that held a
// copy a moment longer than the main thread that answered through it.
template <class T>
std::shared_ptr<T> released_on_main(T* object) {
    return std::shared_ptr<T>(object, [](T* p) { release_on_main([p] { delete p; }); });
}

// The description of a worker that ended abnormally.
std::string failed_worker_text(std::exception_ptr failure);

// Hands `work` to the blocking pool and waits for it. A result or error text is passed on unchanged; a
// worker that throws becomes failed_worker_text.
template <class T>
std::expected<T, std::string> blocking(std::function<std::expected<T, std::string>()> work) {
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    spawn_blocking([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_value(std::unexpected(failed_worker_text(std::current_exception())));
        }
    });
    return future.get();
}

}  // namespace shell
