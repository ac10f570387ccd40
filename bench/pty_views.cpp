// Terminal views against a real tmux server of their own: 60 views of one agent window opened at once
// (time to open, the threads and descriptors they hold, and what is left after closing them all), then
// one view of a window that runs `yes` for a while (the native memory it takes over time).
// Prints figures; asserts nothing.
//   bench_pty_views [VIEWS] [YES_SECONDS]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pty_view/view.h"
#include "support/test_app.h"
#include "util/process.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a private tmux server whose socket lives in this temporary directory, and measures views
// attached to it by counting entries and reading fields under /proc/self. The first measurement
// opens and closes many views in parallel and compares thread and descriptor counts with those
// taken before. The second keeps one view on a window with endless output and samples resident
// memory each second. The server has to be up before either runs, and main ends it by its pid.
// Being global, the directory outlives both measurements and is removed only after main returns.
testing_support::TempDir tmux_dir;

// Runs one tmux command on the private server and ends the program if it fails, so callers use the
// output unchecked. The empty configuration keeps tmux's defaults, among them window numbering
// from 0, which the ":0" targets rely on.
util::ProcessResult tmux(const std::vector<std::string>& args) {
    util::ProcessOptions o;
    o.argv = {"tmux", "-f", "/dev/null", "-L", "bench"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env.emplace_back("TMUX", std::nullopt);
    o.timeout = std::chrono::seconds(20);
    auto r = util::run(o);
    if (!r || r->exit_code != 0) {
        std::fprintf(stderr, "tmux %s: %s\n", args.empty() ? "" : args[0].c_str(), r ? r->err.c_str() : r.error().c_str());
        std::exit(1);
    }
    return *r;
}

// For /proc/self/fd the count includes the descriptor that the iteration itself holds open. Each
// count has the same extra one, so differences between two counts are right.
size_t count_in(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
size_t threads() { return count_in("/proc/self/task"); }
size_t fds() { return count_in("/proc/self/fd"); }

// Recognises the views' threads by the name the kernel keeps in comm. A thread that ends between
// the listing and the read leaves the name empty and is not counted.
size_t view_threads() {
    size_t n = 0;
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with("pty-")) ++n;
    }
    return n;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The six characters of the label are cut off, and stol skips the blanks and stops at the
    // unit: "VmRSS:   12345 kB" gives 12345. Without such a line the result is -1.
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Returns nothing to tell success from a timeout. The callers print the counts afterwards, and
// these show what was still left.
void wait_until(const std::function<bool()>& done, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Builds a window with the command on the right and a full-height pane of 30 columns on its left,
// marked with the sidebar option. Of the 120 columns, 30 go to that pane and 1 to the border,
// which leaves the 89 that the views are opened with.
void agent_window(const std::string& session, const std::string& command) {
    tmux({"new-session", "-d", "-s", session, "-x", "120", "-y", "40", command});
    // Asks tmux to print the new pane's id, so the option below is set on exactly this pane. The
    // id ends in a newline, hence the trim. The "=" makes tmux match the session name exactly
    // instead of by prefix.
    auto pane = tmux({"split-window", "-d", "-h", "-b", "-f", "-l", "30", "-t", "=" + session + ":0", "-P", "-F",
                      "#{pane_id}", "cat"});
    tmux({"set-option", "-p", "-t", std::string(util::trim(pane.out)), "@velmora_sidebar", "1"});
}

void many_views(int count) {
    agent_window("agent", "cat");
    // Counted once the window exists but before any view does, so the later differences belong to
    // the views.
    size_t threads0 = threads(), fds0 = fds();
    // Both vectors have their full size before the threads start. Each thread writes only to its
    // own index, so no lock is needed and nothing is reallocated under them.
    std::vector<std::unique_ptr<pty_view::PtyView>> views(count);
    std::vector<double> open_ms(count);
    std::vector<std::thread> openers;
    std::atomic<int> failed{0};
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        openers.emplace_back([&, i] {
            auto start = Clock::now();
            auto v = pty_view::PtyView::open("tmux", std::string("bench"), "agent:0", 89, 40, {});
            open_ms[i] = bench::since_ms(start);
            if (v) {
                views[i] = std::move(*v);
            } else {
                ++failed;
                std::fprintf(stderr, "open: %s\n", v.error().c_str());
            }
        });
    }
    for (auto& t : openers) t.join();
    double all_ms = bench::since_ms(t0);
    // The opener threads are joined by now and do not appear in these counts.
    size_t threads_open = threads(), fds_open = fds();
    // The maximum is asked for as the 100th percentile, whose index is capped at the last element:
    // with 60 views, 60 becomes 59.
    std::printf("%d views opened at once: all open after %.0f ms; one open median %.0f ms, p95 %.0f ms, max %.0f ms; "
                "%d failed\n",
                count, all_ms, bench::median_ms(open_ms), bench::percentile_ms(open_ms, 0.95),
                bench::percentile_ms(open_ms, 1.0), failed.load());
    std::printf("  while open: %zu threads (+%zu), %zu descriptors (+%zu)\n", threads_open, threads_open - threads0,
                fds_open, fds_open - fds0);

    auto t1 = Clock::now();
    std::vector<std::thread> closers;
    // A view that failed to open is a null pointer here, and resetting it does nothing.
    for (auto& v : views) closers.emplace_back([&v] { v.reset(); });
    for (auto& t : closers) t.join();
    double close_ms = bench::since_ms(t1);
    // The time for closing is taken when the resets have returned, and threads that are still
    // running down are waited for separately. The second figure also counts from t1 and is only as
    // fine as the 20 ms polling.
    wait_until([] { return view_threads() == 0; }, 60);
    double ended_ms = bench::since_ms(t1);
    wait_until([&] { return fds() <= fds0; }, 10);
    // The counts are converted to signed before subtracting, since a size_t difference would wrap
    // round to a huge number if fewer were left than at the start.
    std::printf("  closed all in %.0f ms (every view thread ended after %.0f ms); after: %zu threads (%+ld), "
                "%zu descriptors (%+ld), %zu view threads\n",
                close_ms, ended_ms, threads(), long(threads()) - long(threads0), fds(), long(fds()) - long(fds0),
                view_threads());
}

void yes_view(int seconds) {
    agent_window("yes", "yes");
    // Atomic because the callback may run on a thread of the view while this one reads. The
    // callback refers to these locals, so the view has to be closed before they go away.
    std::atomic<size_t> bytes{0}, events{0};
    pty_view::ViewCallbacks cb;
    cb.data = [&](std::string_view batch) {
        // What the page's channel does with a batch: one JSON text.
        std::string event = pty_view::data_event(batch);
        bytes += batch.size();
        ++events;
    };
    // Taken before the view is opened, so that the view's own set-up counts as growth.
    long rss0 = rss_kib();
    auto v = pty_view::PtyView::open("tmux", std::string("bench"), "yes:0", 89, 40, std::move(cb));
    if (!v) {
        std::fprintf(stderr, "open: %s\n", v.error().c_str());
        std::exit(1);
    }
    long peak = rss0;
    std::vector<long> samples;
    auto t0 = Clock::now();
    for (int s = 1; s <= seconds; ++s) {
        // Sleeps to fixed points counted from t0, so the time spent on sampling does not add up
        // and push later samples back.
        std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
        long now = rss_kib();
        // The peak is the highest of these once-a-second readings and the starting value. A
        // shorter spike between two readings does not show.
        peak = std::max(peak, now);
        samples.push_back(now);
    }
    // Read before the view is closed, so bytes that arrive during closing are not credited to the
    // measured seconds.
    size_t total = bytes.load();
    v->reset();
    // With no seconds to run there are no samples, and -1 is printed for the first and last
    // reading.
    std::printf("`yes` in a viewed window for %d s: %.1f MiB forwarded in %zu data events (%.1f MiB/s); "
                "resident memory %ld KiB before, %ld KiB after 1 s, %ld KiB at the end, peak %ld KiB\n",
                seconds, total / 1048576.0, events.load(), total / 1048576.0 / seconds, rss0,
                samples.empty() ? -1 : samples.front(), samples.empty() ? -1 : samples.back(), peak);
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 60;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    ::setenv("TMUX_TMPDIR", tmux_dir.path().c_str(), 1);
    ::unsetenv("TMUX");
    // A tmux server without sessions exits at once by default. Turning exit-empty off in the same
    // invocation keeps it alive for the pid query below and until the first session exists. The
    // ";" is an argument of its own, which tmux takes as its command separator.
    tmux({"start-server", ";", "set-option", "-g", "exit-empty", "off"});
    pid_t server = std::stoi(std::string(util::trim(tmux({"display-message", "-p", "#{pid}"}).out)));
    many_views(count);
    yes_view(seconds);
    ::kill(server, SIGTERM);
    return 0;
}
