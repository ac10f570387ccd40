#pragma once
// Bytes between a view's terminal and the page: the writer spaces mouse-release reports, the reader
// hands pieces to the forwarder, which batches them into "data" events (holding output back while a
// synchronized-output block is open) and ends with one "exit" event.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pty_view/crop.h"
#include "pty_view/queue.h"
#include "shell/channel.h"
#include "util/fd.h"

namespace velmora::pty_view {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kReadSize = 65536;
// Reads the terminal's reader may be ahead of the forwarder: a megabyte at most.
inline constexpr size_t kOutputPieces = 16;
inline constexpr std::chrono::nanoseconds kReleaseSpacing = std::chrono::milliseconds(15);
inline constexpr std::chrono::milliseconds kBatchDeadline{8};
inline constexpr std::chrono::milliseconds kSyncBatchDeadline{50};
inline constexpr std::chrono::milliseconds kPieceWait{1};
inline constexpr size_t kBatchCap = 262144;
inline constexpr size_t kTailSize = 7;
inline constexpr std::string_view kSyncBegin = "\x1b[?2026h";
inline constexpr std::string_view kSyncEnd = "\x1b[?2026l";

// The device-attributes queries a tmux client sends its terminal as it starts (the primary one from tmux
// 3.4 on), and what the page's terminal answers to them.
inline constexpr std::string_view kPrimaryQuery = "\x1b[c";
inline constexpr std::string_view kPrimaryAnswer = "\x1b[?1;2c";
inline constexpr std::string_view kSecondaryQuery = "\x1b[>c";
inline constexpr std::string_view kSecondaryAnswer = "\x1b[>0;276;0c";
// tmux takes these answers only for the first 5 s of its client's terminal and types a later one into
// the pane as keys; counted from the client's start, which comes before tmux's, with a margin.
inline constexpr std::chrono::seconds kAnswerWindow{4};

// How long a stopped view's reader still takes the client's last output before it ends the client.
inline constexpr std::chrono::seconds kStopGrace{2};

// Ends a view's reader and writer whatever the terminal and its client do: a write blocked on a pane
// that doesn't read, or a client that doesn't exit, never keeps a thread, a descriptor or queued bytes.
class Stop {
public:
    Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;
    void signal();
    // Readable once signalled; for poll.
    int fd() const { return fd_.get(); }

private:
    util::Fd fd_;
};

// The view answers its client's device-attributes queries itself, at once and each in one write: an
// answer from the page comes only once the page has drawn the query, which a busy page does after tmux
// has stopped waiting, and tmux then hands the answer to the agent as typed keys. The first query of
// each kind is taken out of the output, so the page's terminal never answers it; later ones (a program
// in a pane talking to the terminal through tmux) pass untouched.
class DeviceQueries {
public:
    explicit DeviceQueries(Clock::time_point started) : started_(started) {}
    // Takes the queries out of `piece` and gives the answers to write, in order (empty: none). Past
    // kAnswerWindow a query is still taken out but goes unanswered. A query's first bytes at the end of
    // a piece are held back and put before the next one.
    std::string take(std::string& piece, Clock::time_point now);
    // What is held back; the output's end hands it on.
    std::string rest() { return std::exchange(held_, {}); }
    // Whether a query is still to come; after that `take` changes nothing.
    bool watching() const { return !primary_seen_ || !secondary_seen_; }
    Clock::time_point answers_until() const { return started_ + kAnswerWindow; }

private:
    Clock::time_point started_;
    bool primary_seen_ = false;
    bool secondary_seen_ = false;
    std::string held_;
};

// What the reader needs to answer the client: the queries it watches for, and the writer's input
// channel, where an answer goes like typed input.
struct Answerer {
    DeviceQueries queries;
    Sender<std::string> to_terminal;
};

// From the reader to the forwarder: the bytes of one read, or the client's exit code.
struct Out {
    bool exit = false;
    int32_t code = 0;
    std::string data;
};

// What the view's threads tell the page; each sends one PtyViewEvent, and a failed send is ignored.
struct ViewCallbacks {
    std::function<void(std::string_view batch)> data;
    std::function<void(int32_t code)> exit;
    std::function<void(const Crop& crop)> crop;
};

// The events on the page's channel, as their compact JSON texts (none when one cannot be serialised).
std::string data_event(std::string_view batch);
std::string exit_event(int32_t code);
std::string crop_event(const Crop& crop);
std::optional<std::string> error_event(const std::string& message);
std::string open_event();
ViewCallbacks callbacks_for(shell::ChannelPtr channel);

// Where each complete SGR mouse-release report (ESC "[<" digits/semicolons "m") of `input` begins.
std::vector<size_t> sgr_releases(std::string_view input);

// Writes `input` to `fd` whole, a release report at least kReleaseSpacing after the previous write.
// `last_write` lives as long as the writer. `sleep` is how the writer waits (tests watch it).
// A non-blocking `fd` waits for room, and gives up with ECANCELED once `stop` is signalled.
std::expected<void, std::error_code> write_input(
    int fd, std::string_view input, std::optional<Clock::time_point>& last_write,
    const std::function<void(Clock::duration)>& sleep = {}, const std::function<Clock::time_point()>& now = {},
    const Stop* stop = nullptr);

// Whether a synchronized-output block is open after `piece`, given the state before it and the tail of
// the output before it (at most its last kTailSize bytes are looked at).
bool sync_open_after(bool open, std::string_view tail, std::string_view piece);

// The forwarder's batching decisions, apart from the waiting, so they can be followed step by step.
class Batcher {
public:
    // A first piece: it becomes the batch.
    void start(std::string piece, Clock::time_point now);
    // A further piece; true when the batch must go now (it came at or past the deadline).
    bool add(std::string_view piece, Clock::time_point now);
    bool full() const { return batch_.size() >= kBatchCap; }
    // How long to wait for the next piece, from `now`.
    Clock::time_point wait_until(Clock::time_point now) const;
    Clock::time_point deadline() const;
    bool sync_open() const { return open_; }
    std::string take() { return std::move(batch_); }
    bool empty() const { return batch_.empty(); }

private:
    void track(std::string_view piece);
    std::string batch_;
    std::string tail_;
    bool open_ = false;
    Clock::time_point start_{};
};

// The forwarder's loop; returns after it has sent the exit event.
void forward_from(Receiver<Out>& output, const ViewCallbacks& events, Sender<Poke>& poke);

// The reader's loop over the terminal's read side; then waits for `pid` and sends the exit code. Once
// `stop` is signalled it reads on for at most kStopGrace, then kills the client through `pidfd` (a
// descriptor of the process itself, so a reused pid is never hit). With `answerer`, the client's
// device-attributes queries are answered and kept from the forwarder.
void read_terminal(int fd, pid_t pid, Sender<Out>& output, const Stop* stop = nullptr, int pidfd = -1,
                   Answerer* answerer = nullptr);

// The writer's loop: each queued input through write_input, until the queue closes, a write fails or
// `stop` is signalled.
void write_terminal(int fd, Receiver<std::string>& input, const Stop* stop = nullptr);

}  // namespace velmora::pty_view
