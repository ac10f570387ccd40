// A view's input and output: spaced mouse releases, synchronized-output tracking, batching, the reader
// at the client's exit, and the events' exact texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "pty_view/io.h"
#include "setup/spawn.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using pty_view::Clock;

// This must stay above BEGIN and END, which are built from it during static initialisation, in the
// order of definition within this file.
const std::string ESC = "\x1b";

// The results are byte offsets of the escape that opens each complete release. The press in the
// first case takes 10 bytes, so its release is at 10. In the third, "ab" puts the first release at
// 2; it is 10 bytes long and "x" follows, so the second is at 13. A report broken off by a new
// escape is dropped, and the search goes on from that escape.
TEST(PtyIoReleases, FindsCompleteReleaseReportsOnly) {
    struct Case {
        std::string input;
        std::vector<size_t> want;
    };
    const Case cases[] = {
        {ESC + "[<0;10;5M" + ESC + "[<0;10;5m", {10}},
        {ESC + "[<0;10;5m", {0}},
        {"ab" + ESC + "[<64;1;1m" + "x" + ESC + "[<0;2;2m", {2, 13}},
        {ESC + "[<m", {}},                 // no parameters
        {ESC + "[<0;10;5M", {}},           // a press
        {ESC + "[<0;10", {}},              // unfinished: the search ends
        {ESC + "[<0;1" + ESC + "[<0;1;1m", {6}},  // a broken report, then a whole one
        {ESC + "[<0;1x;1m", {}},
        {ESC + "[" + ESC + "[<1;1;1m", {2}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pty_view::sgr_releases(c.input), c.want) << c.input.substr(1);
}

// The pieces that reached the other end of a socket that keeps each write apart.
struct Writes {
    // The code under test writes to fds[0] and taken reads from fds[1]. A SOCK_SEQPACKET socket
    // keeps message boundaries, so two writes cannot be read back as one.
    int fds[2];
    Writes() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
    ~Writes() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            // MSG_DONTWAIT ends the loop once nothing is queued, so every write that is to be seen
            // must be finished before the call. An empty message would also end it, since it reads
            // as 0. Pieces have to fit the 4096-byte buffer, because the rest of a longer message
            // is discarded.
            ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

TEST(PtyIoWrite, APressAndItsReleaseGoOutAsTwoWritesWithTheSpacingBetween) {
    Writes w;
    std::vector<Clock::duration> slept;
    // No write has been made yet, so the press goes out without a wait. write_input then records
    // its time here, and the release is measured against it.
    std::optional<Clock::time_point> last;
    std::string press = ESC + "[<0;10;5M", release = ESC + "[<0;10;5m";
    // A clock that stands still: the release follows its press at once and waits the whole spacing.
    const auto t0 = Clock::now();
    ASSERT_TRUE(pty_view::write_input(
        w.fds[0], press + release, last, [&](Clock::duration d) { slept.push_back(d); }, [&] { return t0; }));
    EXPECT_EQ(w.taken(), (std::vector<std::string>{press, release}));
    // With the clock standing still, no time has passed since the press, so the full 15 ms are
    // asked for, and only once. The injected sleep just notes the request, so the test itself does
    // not wait.
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_EQ(slept[0], 15ms);
    ASSERT_TRUE(last.has_value());
}

TEST(PtyIoWrite, AReleaseWaitsOnlyWhenTheLastWriteWasRecent) {
    Writes w;
    std::string release = ESC + "[<0;1;1m";
    const auto t0 = Clock::now();
    // last is taken by value, so each call starts from exactly the time it was given and is not
    // affected by what write_input stored during the one before.
    auto sleeps = [&](std::optional<Clock::time_point> last) {
        std::vector<Clock::duration> slept;
        EXPECT_TRUE(pty_view::write_input(
            w.fds[0], release + "after", last, [&](Clock::duration d) { slept.push_back(d); }, [&] { return t0; }));
        EXPECT_EQ(w.taken(), std::vector<std::string>{release + "after"});  // the release heads the next part
        return slept;
    };
    EXPECT_TRUE(sleeps(std::nullopt).empty());              // the first write of a view goes at once
    EXPECT_TRUE(sleeps(t0 - 1s).empty());                   // long after the previous write
    auto recent = sleeps(t0 - 5ms);
    ASSERT_EQ(recent.size(), 1u);                           // right after it: the rest of the 15 ms
    EXPECT_EQ(recent[0], 10ms);
}

// The spacing looks for complete release reports within one input. Here neither half is one by
// itself, so both go out unchanged and without a wait, even though together they form a release.
TEST(PtyIoWrite, AReleaseSplitBetweenInputsIsNotSpaced) {
    Writes w;
    std::vector<Clock::duration> slept;
    std::optional<Clock::time_point> last;
    auto note = [&](Clock::duration d) { slept.push_back(d); };
    ASSERT_TRUE(pty_view::write_input(w.fds[0], "x" + ESC + "[<0;1", last, note));
    ASSERT_TRUE(pty_view::write_input(w.fds[0], ";1m", last, note));
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(w.taken(), (std::vector<std::string>{"x" + ESC + "[<0;1", ";1m"}));
}

TEST(PtyIoWrite, AFailedWriteIsReported) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::optional<Clock::time_point> last;
    // With its default action SIGPIPE would end the whole test process at the write. Ignored, it
    // leaves the write to fail with EPIPE, which is the value checked below.
    auto old = ::signal(SIGPIPE, SIG_IGN);  // as the application has it
    auto r = pty_view::write_input(fds[1], "data", last);
    ::signal(SIGPIPE, old);
    ::close(fds[1]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), EPIPE);
}

// The two markers are 8 bytes long and differ only in the last one. At most 7 bytes of an
// unfinished marker can therefore be left from earlier output.
const std::string BEGIN = ESC + "[?2026h";
const std::string END = ESC + "[?2026l";

// The state after a piece is set by the last complete marker that ends within it, and stays as
// before if there is none. The tail is the end of the earlier output and serves only to complete a
// split marker: 3 bytes in the tail and 5 in the piece make one BEGIN. A marker that lies wholly
// in the tail must not count again, or it could undo a change that came after it.
TEST(PtyIoSync, TracksMarkersAcrossPieces) {
    struct Case {
        bool before;
        std::string tail, piece;
        bool want;
    };
    const Case cases[] = {
        {false, "", "a" + BEGIN + "b", true},
        {true, "", "a" + END + "b", false},
        {true, "", "nothing", true},
        {false, "", "nothing", false},
        {false, "", END + BEGIN, true},
        {false, "", BEGIN + END, false},
        {false, "xy" + BEGIN.substr(0, 3), BEGIN.substr(3) + "z", true},   // split 3 + 5
        {true, BEGIN.substr(0, 7), END.substr(7 - 7), false},              // an end after the tail's unfinished begin
        {false, "abc" + ESC, "[?2026h", true},
        {true, END.substr(0, 1), END.substr(1), false},
        {false, BEGIN, "after", false},          // a whole marker in the tail was counted with its own piece
        {true, "", "[?2026l", true},             // no ESC anywhere: no marker
        {false, "", std::string(70000, 'x') + BEGIN + "y" + ESC + "[?2026" + ESC, true},  // escapes that start nothing
        {true, "", END + std::string(70000, '\0') + ESC + ESC + "[?2026", false},
    };
    // Only the sizes are printed on a failure, since some pieces are longer than 70000 bytes.
    for (const auto& c : cases)
        EXPECT_EQ(pty_view::sync_open_after(c.before, c.tail, c.piece), c.want)
            << c.tail.size() << " tail bytes, piece of " << c.piece.size();
}

// The times are passed in, so nothing here depends on how fast the test runs. The wait ends at now
// plus 1 ms or at the deadline, whichever is earlier: at 7.5 ms the pause would run to 8.5 ms, so
// the deadline of 8 ms wins. add returns true when the batch is due, and the piece given to it is
// part of that batch.
TEST(PtyIoBatch, PlainOutputGoesAtItsDeadlineAndLatePiecesJoin) {
    auto t0 = Clock::time_point{} + 1h;
    pty_view::Batcher b;
    b.start("a", t0);
    EXPECT_EQ(b.deadline(), t0 + 8ms);
    EXPECT_EQ(b.wait_until(t0), t0 + 1ms);             // a pause of 1 ms ends the batch early
    EXPECT_EQ(b.wait_until(t0 + 7500us), t0 + 8ms);    // but never past the deadline
    EXPECT_FALSE(b.add("b", t0 + 3ms));
    EXPECT_TRUE(b.add("c", t0 + 8ms));                 // at the deadline: joins, and the batch goes
    EXPECT_EQ(b.take(), "abc");
}

TEST(PtyIoBatch, SynchronizedOutputIsHeldUntilItsEndOrFiftyMilliseconds) {
    auto t0 = Clock::time_point{} + 1h;
    pty_view::Batcher b;
    // The batch begins with 3 bytes of a marker, which do not open a block yet. They have to be
    // remembered so that the remaining 5 bytes in the next piece complete it.
    b.start("x" + BEGIN.substr(0, 3), t0);
    EXPECT_FALSE(b.sync_open());
    EXPECT_FALSE(b.add(BEGIN.substr(3) + "frame", t0 + 1ms));  // the split begin marker is recognised
    EXPECT_TRUE(b.sync_open());
    // The 50 ms count from the first piece of the batch, not from the marker that opened the block
    // at 1 ms.
    EXPECT_EQ(b.deadline(), t0 + 50ms);
    EXPECT_EQ(b.wait_until(t0 + 2ms), t0 + 50ms);     // no 1 ms pause rule inside a block
    EXPECT_FALSE(b.add("more", t0 + 30ms));
    // The end marker falls back to 8 ms after the first piece: the next wait is already over.
    EXPECT_FALSE(b.add(END, t0 + 40ms));
    EXPECT_FALSE(b.sync_open());
    // Once the block is closed the normal rule applies again: the earlier of 41 ms and the 8 ms
    // deadline. That moment has already passed, so a caller waiting for it sends the batch at
    // once.
    EXPECT_EQ(b.wait_until(t0 + 40ms), t0 + 8ms);
    EXPECT_EQ(b.take(), "x" + BEGIN + "framemore" + END);

    // A block that never ends: held to the 50 ms limit, not past it.
    pty_view::Batcher held;
    held.start(BEGIN, t0);
    EXPECT_FALSE(held.add("a", t0 + 49ms));
    EXPECT_TRUE(held.add("b", t0 + 50ms));
    // The flag carries over to the next batch.
    held.take();
    // The earlier batch opened a block and no end marker has come since. The new one is therefore
    // held from its first piece, although "c" holds no marker: 60 + 50 = 110 ms.
    held.start("c", t0 + 60ms);
    EXPECT_EQ(held.deadline(), t0 + 110ms);
}

// The cap is 262144 bytes, four pieces of 65536. The first piece and the two from the loop make
// 196608, 65535 more give 262143, which is still one short, and the last byte fills the batch.
// Time stands at t0 throughout, so only the size can make it full.
TEST(PtyIoBatch, ABatchAtTheCapGoesAtOnce) {
    pty_view::Batcher b;
    auto t0 = Clock::now();
    b.start(std::string(65536, 'a'), t0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(b.full());
        b.add(std::string(65536, 'a'), t0);
    }
    EXPECT_FALSE(b.full());
    b.add(std::string(65535, 'a'), t0);
    EXPECT_FALSE(b.full());
    b.add("a", t0);
    EXPECT_TRUE(b.full());
    EXPECT_EQ(b.take().size(), 262144u);
}

// Collects what a forwarder reports. The callbacks keep a pointer to this object, so it must stay
// in place and outlive them. The mutex covers callbacks running on a forwarder thread; the tests
// read the fields without it, but only after that thread was joined or the call has returned.
struct Forwarded {
    std::mutex m;
    std::vector<std::string> batches;
    std::optional<int32_t> code;
    int exits = 0;
    pty_view::ViewCallbacks callbacks() {
        pty_view::ViewCallbacks c;
        c.data = [this](std::string_view b) {
            std::lock_guard<std::mutex> l(m);
            EXPECT_FALSE(code.has_value()) << "data after exit";
            batches.emplace_back(b);
        };
        c.exit = [this](int32_t v) {
            std::lock_guard<std::mutex> l(m);
            code = v;
            // Counted separately, because a second exit with the same code would not show in the
            // code itself.
            ++exits;
        };
        return c;
    }
};

pty_view::Out piece(std::string data) { return pty_view::Out{false, 0, std::move(data)}; }
pty_view::Out exit_with(int32_t code) { return pty_view::Out{true, code, {}}; }

TEST(PtyIoForward, EverythingArrivesInOrderWithinTheCapAndBeforeTheExit) {
    auto [tx, rx] = pty_view::make_queue<pty_view::Out>();
    // This queue holds one poke and is not read until forwarding is over. The forwarder therefore
    // has to go on when it is full; waiting for room would hang the test.
    auto [poke_tx, poke_rx] = pty_view::make_queue<pty_view::Poke>(1);
    std::string all;
    for (int i = 0; i < 9; ++i) {
        // Each piece has its own letter, so a lost or swapped piece shows in the joined text. Nine
        // pieces and the tail make 589828 bytes, more than two full batches, so the cap must split
        // them.
        std::string p(65536, static_cast<char>('a' + i));
        all += p;
        tx.send(piece(std::move(p)));
    }
    tx.send(piece("tail"));
    all += "tail";
    tx.send(exit_with(3));
    Forwarded f;
    auto events = f.callbacks();
    // Everything including the exit message is already queued, so this runs on the test's own
    // thread and returns after the exit.
    pty_view::forward_from(rx, events, poke_tx);
    std::string joined;
    for (auto& b : f.batches) {
        EXPECT_LE(b.size(), 262144u);
        joined += b;
    }
    EXPECT_EQ(joined, all);
    EXPECT_EQ(f.code, 3);
    EXPECT_EQ(f.exits, 1);
    // Each batch pokes the crop watcher; the channel holds one poke.
    pty_view::Poke poke;
    EXPECT_EQ(poke_rx.receive_until(Clock::now(), poke), pty_view::Received::item);
    // The second result is a timeout and not a closed channel, because poke_tx still exists here.
    EXPECT_EQ(poke_rx.receive_until(Clock::now(), poke), pty_view::Received::timeout);
}

TEST(PtyIoForward, APendingBatchGoesBeforeTheExitAndAClosedChannelExitsWithMinusOne) {
    {
        auto [tx, rx] = pty_view::make_queue<pty_view::Out>();
        auto [poke_tx, poke_rx] = pty_view::make_queue<pty_view::Poke>(1);
        Forwarded f;
        auto events = f.callbacks();
        // The thread takes over rx and poke_tx, so both are destroyed with it. That closes the
        // poke channel, and without it the receive loop at the end of this block would wait
        // forever.
        std::thread forwarder([&, rx = std::move(rx), poke_tx = std::move(poke_tx)]() mutable {
            pty_view::forward_from(rx, events, poke_tx);
        });
        tx.send(piece(BEGIN + "held"));  // a block that stays open holds the batch
        tx.send(exit_with(0));
        forwarder.join();
        EXPECT_EQ(f.batches, std::vector<std::string>{BEGIN + "held"});
        EXPECT_EQ(f.code, 0);
        // The watcher sees the forwarder's end.
        pty_view::Poke poke;
        while (poke_rx.receive(poke) == pty_view::Received::item) {
        }
    }
    {
        auto [tx, rx] = pty_view::make_queue<pty_view::Out>();
        auto [poke_tx, poke_rx] = pty_view::make_queue<pty_view::Poke>(1);
        tx.send(piece("last words"));
        // The channel closes without an exit message. What was queued is still delivered, and then
        // -1 stands for the code that never came.
        tx.close();
        Forwarded f;
        auto events = f.callbacks();
        pty_view::forward_from(rx, events, poke_tx);
        EXPECT_EQ(f.batches, std::vector<std::string>{"last words"});
        EXPECT_EQ(f.code, -1);
    }
}

// The reader over a real terminal whose program ends: the read ends in EIO, then the exit code.
std::pair<std::string, int32_t> read_program(const std::string& script) {
    setup::TerminalCommand c;
    c.argv = {"/bin/sh", "-c", script};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    EXPECT_TRUE(t);
    auto [tx, rx] = pty_view::make_queue<pty_view::Out>();
    // This returns only after the program has ended, and nobody takes from the queue until then.
    // The queue must have room for the whole output, or the call would never return.
    pty_view::read_terminal(t->reader.get(), t->pid, tx);
    std::string out;
    pty_view::Out o;
    // The time limit is now, so an empty queue ends the loop at once and a missing exit message
    // fails the test instead of blocking it.
    while (rx.receive_until(Clock::now(), o) == pty_view::Received::item) {
        if (o.exit) return {out, o.code};
        EXPECT_LE(o.data.size(), 65536u);
        out += o.data;
    }
    ADD_FAILURE() << "no exit message";
    // -2 cannot be confused with -1, the code for a program that was ended by a signal.
    return {out, -2};
}

TEST(PtyIoReader, EndsAtTheClientsExitWithItsCode) {
    auto [out, code] = read_program("printf hello; exit 3");
    EXPECT_EQ(out, "hello");
    EXPECT_EQ(code, 3);
    // The output has no newline, which the terminal would turn into a carriage return and a
    // newline. The bytes can therefore be compared exactly. At 200000 bytes it also needs several
    // pieces, each at most 65536 long.
    std::tie(out, code) = read_program("head -c 200000 /dev/zero | tr '\\0' x; exit 0");
    EXPECT_EQ(out, std::string(200000, 'x'));
    EXPECT_EQ(code, 0);
    std::tie(out, code) = read_program("kill -9 $$");
    EXPECT_EQ(code, -1);
}

TEST(PtyIoReader, AGoneForwarderStopsTheReadingButTheClientIsStillWaitedFor) {
    setup::TerminalCommand c;
    c.argv = {"/bin/sh", "-c", "printf x; sleep 0.2; exit 4"};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_TRUE(t);
    auto [tx, rx] = pty_view::make_queue<pty_view::Out>();
    // With the receiving side closed every send fails. The program still runs for 0.2 seconds
    // after its output, so the reader has to wait for it to be reaped in time for the check below.
    rx.close();
    pty_view::read_terminal(t->reader.get(), t->pid, tx);
    // The result would be 0 for a child still running and its pid for one that has ended but was
    // not reaped. -1 means that no such child is left.
    EXPECT_EQ(::waitpid(t->pid, nullptr, WNOHANG), -1);  // already reaped by the reader
}

TEST(PtyIoReader, AForwarderThatIsBehindStopsTheReadsWithinTheBoundAndLosesNoByte) {
    // Far more output than the bound, every byte numbered by its place, while the forwarder takes
    // nothing until the program has written it all.
    setup::TerminalCommand c;
    // Raw mode keeps the terminal from changing newlines, so the output stays byte for byte what
    // seq wrote, 2688895 bytes in all.
    c.argv = {"/bin/sh", "-c", "stty raw -echo; seq 1 400000; exit 5"};
    auto t = setup::spawn_terminal_sized(c, 80, 24);
    ASSERT_TRUE(t);
    auto [tx, rx] = pty_view::make_queue<pty_view::Out>(pty_view::kOutputPieces);
    std::thread reader([&, tx = std::move(tx)]() mutable { pty_view::read_terminal(t->reader.get(), t->pid, tx); });
    // Waits until the queue has been filled to its bound, for about 20 seconds at most, before the
    // first piece is taken. From then on the reader can go on only as pieces are removed.
    for (int i = 0; i < 4000 && rx.peak() < pty_view::kOutputPieces; ++i) std::this_thread::sleep_for(5ms);
    std::string out;
    pty_view::Out o;
    // Stays -2 if the channel closes before an exit message arrives.
    int32_t code = -2;
    while (rx.receive(o) == pty_view::Received::item) {
        if (o.exit) {
            code = o.code;
            break;
        }
        out += o.data;
    }
    reader.join();
    std::string expected;
    for (int i = 1; i <= 400000; ++i) expected += std::to_string(i) + "\n";
    // The sizes are compared first and the contents through EXPECT_TRUE, so a failure does not
    // print megabytes of numbers.
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(code, 5);
    // Equality shows both sides: the queue did fill up, and the reader never put more into it than
    // the bound allows.
    EXPECT_EQ(rx.peak(), pty_view::kOutputPieces);
}

TEST(PtyIoWriter, EndsWhenTheInputCloses) {
    Writes w;
    auto [tx, rx] = pty_view::make_queue<std::string>();
    std::thread writer([&, rx = std::move(rx)]() mutable { pty_view::write_terminal(w.fds[0], rx); });
    tx.send("one");
    tx.send("");  // writes nothing
    tx.send("two");
    // Closing only says that no more input will come. The writer still writes what is queued and
    // then returns, and joining it first makes sure that taken sees all of it.
    tx.close();
    writer.join();
    EXPECT_EQ(w.taken(), (std::vector<std::string>{"one", "two"}));
}

// The first query of each kind is removed from the output and answered; later ones and those with
// parameters stay in it. A trailing piece that could begin a query is held back until the next one
// decides: ESC [ followed by >c is a query, while ESC [ followed by A goes on to the page
// complete. After the answer window a first query is still removed, but gets no answer.
TEST(PtyIoQueries, TheClientsFirstQueriesAreAnsweredAndNeverReachThePage) {
    const std::string DA1 = ESC + "[c", DA2 = ESC + "[>c", XDA = ESC + "[>q";
    const std::string answer1 = ESC + "[?1;2c", answer2 = ESC + "[>0;276;0c";
    struct Piece {
        std::string bytes;
        Clock::duration after;  // since the client started
    };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        std::string page;     // what every piece together leaves for the page, the held rest included
        std::string answers;  // what goes to the terminal, in order
    };
    const Case cases[] = {
        {"tmux 3.3 at its start", {{ESC + "[?1049h" + DA2 + XDA + "hello", 10ms}}, ESC + "[?1049h" + XDA + "hello", answer2},
        {"tmux 3.4 and later ask both", {{DA1 + DA2 + XDA, 10ms}}, XDA, answer1 + answer2},
        {"a query split after its bracket", {{"ab" + ESC + "[", 10ms}, {">cd", 20ms}}, "abd", answer2},
        {"a query split after its escape", {{"ab" + ESC, 10ms}, {"[>c", 20ms}}, "ab", answer2},
        {"held bytes that begin a cursor key", {{"ab" + ESC + "[", 10ms}, {"Ahi", 20ms}}, "ab" + ESC + "[Ahi", ""},
        {"a second query is a program's own", {{DA2, 10ms}, {"x" + DA2, 20ms}}, "x" + DA2, answer2},
        {"queries with parameters are not tmux's", {{ESC + "[?6c" + ESC + "[>1c", 10ms}}, ESC + "[?6c" + ESC + "[>1c", ""},
        {"a query past the window goes unanswered", {{DA2, pty_view::kAnswerWindow + 1s}}, "", ""},
        {"the output ends inside a query", {{"abc" + ESC + "[", 10ms}}, "abc" + ESC + "[", ""},
    };
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        pty_view::DeviceQueries queries(t0);
        std::string page, answers;
        for (const auto& p : c.pieces) {
            // take edits the text in place, leaving what is meant for the page and returning the
            // answers, so it is given a copy of the constant case data.
            std::string bytes = p.bytes;
            answers += queries.take(bytes, t0 + p.after);
            page += bytes;
        }
        // Bytes still held when the output ends were no query after all, and would be lost without
        // this.
        page += queries.rest();
        EXPECT_EQ(page, c.page) << c.what;
        EXPECT_EQ(answers, c.answers) << c.what;
    }
}

TEST(PtyIoQueries, TheReaderAnswersThroughTheWritersInputAndForwardsTheRest) {
    // The client: asks what tmux asks, then echoes what it reads back as text.
    setup::TerminalCommand cmd;
    // The expected answer is 11 bytes long, so head ends exactly when it has arrived. Raw mode is
    // needed because the answer has no newline, and a terminal in line mode would not hand it
    // over. The --foreground option lets head read from the terminal while timeout watches it. If
    // no answer comes, head is stopped after 20 seconds and "done" is still printed.
    cmd.argv = {"/bin/sh", "-c", "stty raw -echo; printf 'hi\\033[>c'; timeout --foreground 20 head -c 11 | od -An -c; printf done"};
    auto t = setup::spawn_terminal_sized(cmd, 80, 24);
    ASSERT_TRUE(t.has_value());
    auto [input_tx, input_rx] = pty_view::make_queue<std::string>();
    // The answerer gets its own sender for the queue that the writer reads, so answers travel to
    // the terminal in the same way as typed input.
    pty_view::Answerer answerer{pty_view::DeviceQueries(Clock::now()), input_tx.another()};
    auto [tx, rx] = pty_view::make_queue<pty_view::Out>();
    std::thread writer([&, rx = std::move(input_rx)]() mutable { pty_view::write_terminal(t->writer.get(), rx); });
    std::thread reader([&, tx = std::move(tx)]() mutable {
        pty_view::read_terminal(t->reader.get(), t->pid, tx, nullptr, -1, &answerer);
    });
    std::string page;
    pty_view::Out out;
    while (rx.receive(out) == pty_view::Received::item && !out.exit) page += out.data;
    // The reader is joined first because it can still send answers. Only then is the input closed,
    // which lets the writer finish.
    reader.join();
    input_tx.close();
    writer.join();
    EXPECT_EQ(page.find("\x1b[>c"), std::string::npos) << page;
    EXPECT_EQ(page.substr(0, 2), "hi");
    // The answer went out as the client's input.
    EXPECT_NE(page.find("033   [   >   0   ;   2   7   6   ;   0   c"), std::string::npos) << page;
    EXPECT_NE(page.find("done"), std::string::npos) << page;
}

// The data is base64, so any byte can be carried: one byte left over ends in two padding signs,
// two end in one, and three need none. The sample with a zero byte is built with its length of 4,
// since a plain literal would stop at the zero. Error messages are sent as JSON text instead, so
// one that is not valid UTF-8 gives no event.
TEST(PtyIoEvents, ExactTexts) {
    EXPECT_EQ(pty_view::data_event(""), R"({"kind":"data","data":""})");
    EXPECT_EQ(pty_view::data_event("f"), R"({"kind":"data","data":"Zg=="})");
    EXPECT_EQ(pty_view::data_event("fo"), R"({"kind":"data","data":"Zm8="})");
    EXPECT_EQ(pty_view::data_event("foo"), R"({"kind":"data","data":"Zm9v"})");
    EXPECT_EQ(pty_view::data_event(std::string("\xff\xfe\x00\x3e", 4)), R"({"kind":"data","data":"//4APg=="})");
    EXPECT_EQ(pty_view::exit_event(0), R"({"kind":"exit","code":0})");
    EXPECT_EQ(pty_view::exit_event(-1), R"({"kind":"exit","code":-1})");
    EXPECT_EQ(pty_view::crop_event({31, 0, std::nullopt}), R"({"kind":"crop","cols":31,"left":0,"width":null})");
    EXPECT_EQ(pty_view::crop_event({21, 21, 59}), R"({"kind":"crop","cols":21,"left":21,"width":59})");
    EXPECT_EQ(pty_view::open_event(), R"({"kind":"open"})");
    EXPECT_EQ(pty_view::error_event("not a tmux target: a\"b"),
              std::optional<std::string>(R"({"kind":"error","message":"not a tmux target: a\"b"})"));
    EXPECT_EQ(pty_view::error_event("bad \xff"), std::nullopt);
}

}  // namespace
}  // namespace velmora
