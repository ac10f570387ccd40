// Terminal-view I/O figures: output throughput from a program in a pseudo-terminal through the view's
// reader and batching into channel messages, against reading the same terminal raw; and the delay from a
// keystroke queued for the view until its echo leaves the batcher. Prints figures; asserts nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_view/io.h"
#include "setup/spawn.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Each throughput round starts a fresh writer that sends this many bytes through a
// pseudo-terminal, and the rate is bytes received over elapsed time. The raw path drains the
// terminal with plain reads. The view path puts a reader thread and a queue in between and turns
// each batch into event text on the calling thread. The echo measurement runs after all rounds and
// uses three threads, sending a new key only once the last one has come back.
constexpr size_t kBytes = 256u << 20;  // per run

// A failed spawn ends the whole program, so callers use the returned terminal unchecked. The clock
// in both callers starts after this returns, so whatever is left of the shell's and stty's
// start-up counts in both rates alike.
setup::Terminal start_writer() {
    setup::TerminalCommand c;
    // Raw mode: no output processing, so the bytes that arrive are the bytes written.
    c.argv = {"/bin/sh", "-c", "stty raw -echo; exec head -c " + std::to_string(kBytes) + " /dev/zero"};
    auto t = setup::spawn_terminal_sized(c, 200, 50);
    if (!t) {
        std::fprintf(stderr, "spawn: %s\n", t.error().message().c_str());
        std::exit(1);
    }
    return std::move(*t);
}

// Uses the same read size as the view's reader, so that the two rates differ by the work done
// after the read and not by the size of the system calls.
double raw_rate() {
    auto t = start_writer();
    std::vector<char> buf(pty_view::kReadSize);
    size_t total = 0;
    auto start = Clock::now();
    for (;;) {
        ssize_t n = ::read(t.reader.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file. A negative result ends the loop too, because Linux reports EIO on
        // the master side once the last process holding the terminal has gone.
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    util::wait_exit_code(t.pid);
    return total / secs;
}

// Both out-parameters are reset on entry, so after several rounds the caller holds the counts of
// the last one only.
double view_rate(size_t& events, size_t& event_bytes) {
    auto t = start_writer();
    auto [tx, rx] = pty_view::make_queue<pty_view::Out>(pty_view::kOutputPieces);
    auto [poke_tx, poke_rx] = pty_view::make_queue<pty_view::Poke>(1);
    size_t raw_bytes = 0;
    events = event_bytes = 0;
    pty_view::ViewCallbacks cb;
    // What the page's channel would be handed: the event's JSON text.
    cb.data = [&](std::string_view batch) {
        raw_bytes += batch.size();
        auto text = pty_view::data_event(batch);
        event_bytes += text.size();
        ++events;
    };
    cb.exit = [](int32_t) {};
    auto start = Clock::now();
    // The sender moves into the thread's closure, but the terminal is captured by reference, so t
    // must stay alive until the join below.
    std::thread reader([&, tx = std::move(tx)]() mutable { pty_view::read_terminal(t.reader.get(), t.pid, tx); });
    pty_view::forward_from(rx, cb, poke_tx);
    // Taken before the join, so the reader thread's winding down is not charged to the rate.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    return raw_bytes / secs;
}

void echo_delay() {
    setup::TerminalCommand c;
    // With the terminal's own echo off, a key comes back only after cat has read and written it.
    // The exec makes cat take over the shell's pid, so the SIGHUP at the end reaches cat itself.
    c.argv = {"/bin/sh", "-c", "stty raw -echo; exec cat"};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    if (!t) std::exit(1);
    usleep(200000);  // let stty run before the first key

    auto [in_tx, in_rx] = pty_view::make_queue<std::string>();
    auto [out_tx, out_rx] = pty_view::make_queue<pty_view::Out>(pty_view::kOutputPieces);
    auto [poke_tx, poke_rx] = pty_view::make_queue<pty_view::Poke>(1);
    std::mutex m;
    std::condition_variable cv;
    std::atomic<uint64_t> seen{0};
    Clock::time_point arrived;
    pty_view::ViewCallbacks cb;
    cb.data = [&](std::string_view batch) {
        // The event text is built before the time is taken, so its cost is part of the delay.
        auto text = pty_view::data_event(batch);
        std::lock_guard<std::mutex> l(m);
        arrived = Clock::now();
        // Changed under the mutex although it is atomic: otherwise the notification could fall
        // between the waiter's check and its sleep and be lost. The atomic type is for the read of
        // seen in the key loop, which takes no lock.
        seen += batch.size();
        cv.notify_all();
    };
    cb.exit = [](int32_t) {};
    int writer_fd = t->writer.get(), reader_fd = t->reader.get();
    pid_t pid = t->pid;
    std::thread writer([&, rx = std::move(in_rx)]() mutable { pty_view::write_terminal(writer_fd, rx); });
    std::thread reader([&, tx = std::move(out_tx)]() mutable { pty_view::read_terminal(reader_fd, pid, tx); });
    std::thread forwarder([&, rx = std::move(out_rx), tx = std::move(poke_tx)]() mutable {
        pty_view::forward_from(rx, cb, tx);
    });

    std::vector<double> delays;
    for (int i = 0; i < 300; ++i) {
        // Read before the key is sent. Read afterwards, it could already include the echo, and the
        // wait would then run into its timeout.
        uint64_t before = seen;
        auto sent = Clock::now();
        in_tx.send("k");
        std::unique_lock<std::mutex> l(m);
        // A key without an echo for two seconds ends the measurement. It adds no sample, and the
        // figures cover the keys before it.
        if (!cv.wait_for(l, std::chrono::seconds(2), [&] { return seen > before; })) break;
        delays.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
        // Released before the pause, since the data callback needs the same mutex and would
        // otherwise be held up for the 20 ms.
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a typist's pace
    }
    // Closing the queue tells the writer that no more keys come, and the signal ends cat so that
    // the terminal closes for the reader. All three threads use locals of this function and must
    // be joined before it returns.
    in_tx.close();
    ::kill(pid, SIGHUP);
    writer.join();
    reader.join();
    forwarder.join();
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        std::printf("keystroke echo: no echo\n");
        return;
    }
    // The indexes stay in range for any non-empty list: 300 samples give the median at 150, p90 at
    // 270 and the maximum at 299, and a single sample gives 0 for all three.
    std::printf("keystroke echo through writer, terminal, reader and batcher (%zu keys): median %.2f ms, p90 %.2f ms, "
                "max %.2f ms (target: median under 16 ms)\n",
                delays.size(), delays[delays.size() / 2], delays[delays.size() * 9 / 10], delays.back());
}

}  // namespace

int main() {
    // Rounds alternate, so both paths see the same machine; each prints its median and its worst round.
    std::vector<double> raw, view;
    size_t events = 0, event_bytes = 0;
    for (int i = 0; i < 5; ++i) {
        raw.push_back(raw_rate());
        view.push_back(view_rate(events, event_bytes));
    }
    std::sort(raw.begin(), raw.end());
    std::sort(view.begin(), view.end());
    // The lists hold rates sorted upwards, so of five rounds index 2 is the median and index 0,
    // the slowest, is the worst.
    std::printf("raw pty reads:                      p50 %8.1f MB/s, worst %8.1f MB/s\n", raw[2] / 1e6, raw[0] / 1e6);
    // The ratio is raw over view, so larger means slower: 1000 MB/s raw against 500 MB/s through
    // the view prints 2.00x. The event size is an average over the last round: 4096 events for 256
    // MiB would print 64.0 KB.
    std::printf("reader + batching + data events:    p50 %8.1f MB/s, worst %8.1f MB/s (%.2fx of raw at p50; target "
                "within 2x), %zu events, %.1f KB per event\n",
                view[2] / 1e6, view[0] / 1e6, raw[2] / view[2], events, events ? (kBytes / 1024.0) / events : 0.0);
    (void)event_bytes;
    echo_delay();
    return 0;
}
