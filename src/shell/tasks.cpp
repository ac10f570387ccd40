/*
 * Runs jobs on one shared GLib thread pool, where run_job() owns, runs and deletes the heap Job
 * that both spawn functions make, and hands releases back to the main loop.
 */
#include "shell/tasks.h"

#include <glib.h>

#include <cstdio>
#include <mutex>

namespace shell {
namespace {

struct Job {
    std::function<void()> run;
};

void run_job(gpointer data, gpointer) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    // The caller is GLib's C code, and an exception that escaped the thread would end the process.
    try {
        job->run();
    } catch (...) {
        std::fprintf(stderr, "velmora: %s\n", failed_worker_text(std::current_exception()).c_str());
    }
}

GThreadPool* pool() {
    static GThreadPool* p = [] {
        // No cap: every blocked request holds a thread of its own rather than a queue place.
        GThreadPool* created = g_thread_pool_new(run_job, nullptr, -1, FALSE, nullptr);
        g_thread_pool_set_max_unused_threads(16);
        return created;
    }();
    return p;
}

}  // namespace

std::string failed_worker_text(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("task failed: ") + e.what();
    } catch (...) {
    }
    // Reached for a null pointer and for a thrown value not derived from std::exception, which has
    // no text to add.
    return "task failed";
}

void release_on_main(std::function<void()> release) {
    if (g_main_context_is_owner(g_main_context_default())) return release();
    // Default priority puts the release among ordinary events; at idle priority a busy loop could
    // hold it back.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
        (*work)();
        return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(release)), nullptr);
}

void spawn_task(std::function<void()> job) {
    g_thread_pool_push(pool(), new Job{std::move(job)}, nullptr);
}

void spawn_blocking(std::function<void()> job) {
    g_thread_pool_push(pool(), new Job{std::move(job)}, nullptr);
}

}  // namespace shell
