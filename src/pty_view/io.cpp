/*
 * Runs the byte traffic of a view as three loops joined by queues. read_terminal passes each read
 * through DeviceQueries and queues the rest as Out; forward_from gathers those in a Batcher, sends
 * them as events and pokes the crop watcher; write_terminal empties the input queue, which also
 * carries the query answers. A Stop wakes the reader and a blocked writer. The reader finishes by
 * queuing an exit, and that makes the forwarder flush, report the code and return.
 */
#include "pty_view/io.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/base64.h"
#include "util/json.h"
#include "util/process.h"

namespace velmora::pty_view {
namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes, const Stop* stop) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return std::unexpected(errno_code(errno));
            // poll skips a negative descriptor, so without stop this waits for room alone. The
            // stop is looked at only here, when the terminal is full.
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
            if (fds[1].revents) return std::unexpected(errno_code(ECANCELED));
            continue;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The last occurrence of `marker` in `text`: a vectorised search for its first byte, so output without
// escapes (the common case) costs a single pass.
size_t rfind_marker(std::string_view text, std::string_view marker) {
    if (text.size() < marker.size()) return std::string_view::npos;
    size_t candidates = text.size() - marker.size() + 1;  // the starts still to look at: [0, candidates)
    while (candidates > 0) {
        const void* hit = ::memrchr(text.data(), marker[0], candidates);
        if (!hit) break;
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (text.compare(at, marker.size(), marker) == 0) return at;
        candidates = at;
    }
    return std::string_view::npos;
}

// The last occurrence of `marker` in the output: pieces of it may lie in `tail`. Its start counts from
// the start of `piece` (negative: inside the tail), or none.
std::optional<ptrdiff_t> last_marker(std::string_view tail, std::string_view piece, std::string_view marker) {
    if (auto at = rfind_marker(piece, marker); at != std::string_view::npos) return static_cast<ptrdiff_t>(at);
    // A marker that begins in the tail ends within the first kTailSize bytes of the piece.
    char joined[2 * kTailSize];
    // The tail must be no longer than kTailSize for joined to hold it; sync_open_after cuts it
    // first.
    size_t t = tail.size();
    size_t p = std::min(piece.size(), kTailSize);
    std::copy(tail.begin(), tail.end(), joined);
    std::copy(piece.begin(), piece.begin() + p, joined + t);
    std::string_view across(joined, t + p);
    auto at = rfind_marker(across, marker);
    if (at == std::string_view::npos || at >= t) return std::nullopt;
    // With a 7-byte tail and the marker starting at its index 4, the answer is -3.
    return static_cast<ptrdiff_t>(at) - static_cast<ptrdiff_t>(t);
}

}  // namespace

Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::system_error(errno_code(errno), "eventfd");
}

// Neither loop here reads the counter back, so one signal stays visible to both the reader's and
// the writer's poll.
void Stop::signal() {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
}

std::string data_event(std::string_view batch) {
    static constexpr std::string_view head = R"({"kind":"data","data":")";
    static constexpr std::string_view end = R"("})";
    std::string out;
    // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes give 136, which fits
    // the reserve. Its alphabet needs no JSON escaping.
    out.reserve(head.size() + (batch.size() / 3 + 1) * 4 + 4 + end.size());
    out.append(head);
    util::base64_append(out, batch);
    out.append(end);
    return out;
}

std::string exit_event(int32_t code) { return R"({"kind":"exit","code":)" + std::to_string(code) + "}"; }

std::string crop_event(const Crop& crop) {
    // hidden goes out under the key cols, and a null width means the page's full column count is
    // shown.
    return R"({"kind":"crop","cols":)" + std::to_string(crop.hidden) + R"(,"left":)" + std::to_string(crop.left) +
           R"(,"width":)" + (crop.width ? std::to_string(*crop.width) : std::string("null")) + "}";
}

std::string open_event() { return R"({"kind":"open"})"; }

std::optional<std::string> error_event(const std::string& message) {
    util::Json event;
    event["kind"] = "error";
    event["message"] = message;
    try {
        return event.dump();
    } catch (...) {
        return std::nullopt;  // not valid UTF-8: the event is dropped
    }
}

ViewCallbacks callbacks_for(shell::ChannelPtr channel) {
    ViewCallbacks c;
    c.data = [channel](std::string_view batch) { channel->send_raw(data_event(batch)); };
    c.exit = [channel](int32_t code) { channel->send_raw(exit_event(code)); };
    c.crop = [channel](const Crop& crop) { channel->send_raw(crop_event(crop)); };
    return c;
}

std::vector<size_t> sgr_releases(std::string_view input) {
    std::vector<size_t> out;
    size_t i = 0;
    while (i + 3 <= input.size()) {
        if (input.compare(i, 3, "\x1b[<") != 0) {
            ++i;
            continue;
        }
        size_t j = i + 3;
        while (j < input.size() && ((input[j] >= '0' && input[j] <= '9') || input[j] == ';')) ++j;
        if (j == input.size()) break;  // an unfinished report ends the search
        // At least one digit or semicolon is needed, and a press, which ends in M, is passed over.
        // For ab followed by ESC[<0;5;7m the answer is 2.
        if (j > i + 3 && input[j] == 'm') out.push_back(i);
        // Goes on at the byte that ended the report, since that may be the ESC of the next one.
        i = j;
    }
    return out;
}

// Cuts the input before each release, so a chunk runs from one release to the next. For abc
// followed by releases A and B, the three go out separately, with any wait still due taken before
// A and before B.
std::expected<void, std::error_code> write_input(int fd, std::string_view input,
                                                 std::optional<Clock::time_point>& last_write,
                                                 const std::function<void(Clock::duration)>& sleep,
                                                 const std::function<Clock::time_point()>& now,
                                                 const Stop* stop) {
    auto clock = [&] { return now ? now() : Clock::now(); };
    size_t start = 0;
    for (size_t offset : sgr_releases(input)) {
        if (offset > start) {
            if (auto w = write_all(fd, input.substr(start, offset - start), stop); !w) return w;
            last_write = clock();
        }
        if (last_write) {
            // Only the remainder is slept: 4 ms after the last write, 11 ms are left of the 15.
            auto since = clock() - *last_write;
            if (since <= kReleaseSpacing) {
                auto rest = std::chrono::duration_cast<Clock::duration>(kReleaseSpacing - since);
                if (sleep) {
                    sleep(rest);
                } else {
                    std::this_thread::sleep_for(rest);
                }
            }
        }
        start = offset;
    }
    if (start < input.size()) {
        if (auto w = write_all(fd, input.substr(start), stop); !w) return w;
        last_write = clock();
    }
    return {};
}

bool sync_open_after(bool open, std::string_view tail, std::string_view piece) {
    if (tail.size() > kTailSize) tail = tail.substr(tail.size() - kTailSize);
    auto begin = last_marker(tail, piece, kSyncBegin);
    auto end = last_marker(tail, piece, kSyncEnd);
    // Both positions count from the piece's start, so they compare even when one marker began in
    // the tail: begin at -3 and end at 10 leaves the block closed.
    if (begin) return !(end && *end > *begin);
    if (end) return false;
    return open;
}

void Batcher::track(std::string_view piece) {
    // Has to come before the tail changes, because tail_ must still be the output before this
    // piece.
    open_ = sync_open_after(open_, tail_, piece);
    if (piece.size() >= kTailSize) {
        tail_.assign(piece.substr(piece.size() - kTailSize));
    } else {
        tail_.append(piece);
        if (tail_.size() > kTailSize) tail_.erase(0, tail_.size() - kTailSize);
    }
}

void Batcher::start(std::string piece, Clock::time_point now) {
    // Runs before the move, which takes the bytes out of piece. tail_ and open_ carry over from
    // the batch before.
    track(piece);
    batch_ = std::move(piece);
    start_ = now;
}

Clock::time_point Batcher::deadline() const { return start_ + (open_ ? kSyncBatchDeadline : kBatchDeadline); }

Clock::time_point Batcher::wait_until(Clock::time_point now) const {
    auto d = deadline();
    // Inside a block a pause does not end the batch, only the 50 ms deadline or the cap. Outside
    // one, 1 ms of quiet does, though the wait stops at the deadline: started at 0, a wait from 3
    // ends at 4.
    if (open_) return d;
    return std::min(d, now + kPieceWait);
}

bool Batcher::add(std::string_view piece, Clock::time_point now) {
    auto due = deadline();  // the deadline the wait was given, before this piece moves the flag
    track(piece);
    batch_.append(piece);
    // A piece that arrives at 9 ms and opens a block still sends the batch, since due was 8 before
    // it.
    return now >= due;
}

void forward_from(Receiver<Out>& output, const ViewCallbacks& events, Sender<Poke>& poke) {
    Batcher batcher;
    auto flush = [&] {
        std::string batch = batcher.take();
        if (events.data) events.data(batch);
        poke.send(Poke{});
    };
    // Stays -1 when the channel closes without an exit message.
    int32_t code = -1;
    Out out;
    for (;;) {
        auto got = output.receive(out);
        if (got == Received::closed) break;
        if (out.exit) {
            code = out.code;
            break;
        }
        batcher.start(std::move(out.data), Clock::now());
        // An exit that arrives inside a batch must wait until the bytes gathered before it have
        // been flushed.
        bool ended = false;
        for (;;) {
            // Checked before waiting: four full reads of 65536 bytes reach the cap.
            if (batcher.full()) break;
            got = output.receive_until(batcher.wait_until(Clock::now()), out);
            if (got != Received::item) break;  // a pause, or the channel closed (seen on the next receive)
            if (out.exit) {
                code = out.code;
                ended = true;
                break;
            }
            if (batcher.add(out.data, Clock::now())) break;
        }
        flush();
        if (ended) break;
    }
    if (events.exit) events.exit(code);
}

std::string DeviceQueries::take(std::string& piece, Clock::time_point now) {
    // Held bytes go back in front, so a query split between reads is matched whole.
    if (!held_.empty()) piece.insert(0, rest());
    std::string answers;
    struct Kind {
        std::string_view query, answer;
        bool& seen;
    } kinds[] = {{kPrimaryQuery, kPrimaryAnswer, primary_seen_}, {kSecondaryQuery, kSecondaryAnswer, secondary_seen_}};
    size_t from = 0;
    while (watching()) {
        size_t at = piece.find('\x1b', from);
        if (at == std::string::npos) break;
        std::string_view here = std::string_view(piece).substr(at);
        bool taken = false;
        for (auto& k : kinds) {
            if (k.seen) continue;
            if (here.starts_with(k.query)) {
                k.seen = true;
                if (now < answers_until()) answers += k.answer;
                // from stays where it is: the erase moves the following bytes to at, and the scan
                // goes on there.
                piece.erase(at, k.query.size());
                taken = true;
                break;
            }
            if (k.query.starts_with(here)) {  // the piece ends inside what may be this query
                // here is a view into piece, so it is copied before the erase. A piece ending in
                // ESC[ has those two bytes held back, and a c opening the next one completes the
                // primary query.
                held_.assign(here);
                piece.erase(at);
                return answers;
            }
        }
        if (!taken) from = at + 1;
    }
    return answers;
}

void read_terminal(int fd, pid_t pid, Sender<Out>& output, const Stop* stop, int pidfd, Answerer* answerer) {
    std::vector<char> buffer(kReadSize);
    std::optional<Clock::time_point> give_up;  // set once stopped
    for (;;) {
        int wait_ms = -1;
        if (give_up) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now()).count();
            if (left <= 0) {
                // The client outlived its view session (a server that no longer answers): end it.
                if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        // After the stop its descriptor is left out: it stays readable, and poll would return at
        // once until the grace ends.
        pollfd fds[2] = {{fd, POLLIN, 0}, {give_up || !stop ? -1 : stop->fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, wait_ms);
        // An interrupted poll leaves revents at 0, so the loop comes round and works out its wait
        // anew.
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents) give_up = Clock::now() + kStopGrace;
        if (!fds[0].revents) continue;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end of output; a client that exited reads as EIO
        Out piece;
        piece.data.assign(buffer.data(), static_cast<size_t>(n));
        if (answerer) {
            auto now = Clock::now();
            if (answerer->queries.watching()) {
                if (auto answers = answerer->queries.take(piece.data, now); !answers.empty())
                    answerer->to_terminal.send(std::move(answers));
            }
            // Once no answer can go out any more, the writer's channel is left to the view alone.
            if (!answerer->queries.watching() || now >= answerer->queries.answers_until())
                answerer->to_terminal.close();
            if (piece.data.empty()) continue;
        }
        // While the forwarder is behind, the terminal is not read: its client waits on a full terminal
        // rather than the backlog growing here.
        if (!output.send_waiting(std::move(piece))) break;
    }
    if (answerer) {
        // Held bytes never grew into a query, so they are ordinary output and go out before the
        // exit.
        if (auto held = answerer->queries.rest(); !held.empty()) {
            Out last;
            last.data = std::move(held);
            output.send_waiting(std::move(last));
        }
        answerer->to_terminal.close();
    }
    // Queued behind the output, so the forwarder meets the exit code last.
    Out end;
    end.exit = true;
    end.code = util::wait_exit_code(pid);
    output.send_waiting(std::move(end));
}

void write_terminal(int fd, Receiver<std::string>& input, const Stop* stop) {
    // Kept across inputs, so a release that starts one input is still spaced from the end of the
    // previous one.
    std::optional<Clock::time_point> last_write;
    std::string data;
    while (input.receive(data) == Received::item) {
        if (!write_input(fd, data, last_write, {}, {}, stop)) break;
    }
    input.close();  // what is still queued goes with it
}

}  // namespace velmora::pty_view
