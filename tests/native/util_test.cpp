// The shared helpers: strict JSON, lossy UTF-8, atomic writes, poisoned locks and the process runner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/test_app.h"
#include "util/json.h"
#include "util/lock.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora {
namespace {

using testing_support::TempDir;

TEST(StrictJson, RepeatedKeysAnywhereAreRefused) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"a":1}})", false},
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":{"b":1},"b":{"a":1}})", true},
        {R"({"":1,"":2})", false},  // the empty key counts like any other
        {R"({"":1,"x":{"":2}})", true},
        {R"({"a":1)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", r},
        {"a\xC3", "a" + r},
        {"\xE2\x82", r},
        {"\xE2\x82x", r + "x"},
        {"\xED\xA0\x80", r + r + r},  // a surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", r + r},          // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.in;
}

TEST(AtomicWrite, ReplacesWholeOrLeavesTheOldFile) {
    TempDir dir;
    auto target = dir / "state.json";
    ASSERT_TRUE(util::write_atomic(target, "old").has_value());
    ASSERT_TRUE(util::write_atomic(target, "new").has_value());
    EXPECT_EQ(util::read_file(target).value(), "new");
    // A folder where the file should be: the rename fails, the folder stays, no temporary file is left.
    auto blocked = dir / "blocked";
    std::filesystem::create_directory(blocked);
    std::ofstream(blocked / "x") << "x";
    EXPECT_FALSE(util::write_atomic(blocked, "data").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

TEST(PoisonedLock, AFailureWhileHoldingItPoisonsIt) {
    util::Poisonable<int> lock(1);
    {
        auto g = lock.lock();
        ASSERT_TRUE(g.has_value());
        **g = 2;
    }
    EXPECT_FALSE(lock.poisoned());
    std::thread([&] {
        try {
            auto g = lock.lock();
            **g = 3;
            throw std::runtime_error("task failed");
        } catch (...) {
        }
    }).join();
    EXPECT_TRUE(lock.poisoned());
    auto refused = lock.lock();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(*lock.lock_anyway(), 3);  // the data as it was left
}

TEST(ProcessRunner, CapturesOutputAndStatus) {
    util::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "printf out; printf err >&2; cat; exit 3"};
    o.input = "in";
    auto r = util::run(o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "outin");
    EXPECT_EQ(r->err, "err");
}

TEST(ProcessRunner, AMissingProgramIsAnError) {
    util::ProcessOptions o;
    o.argv = {"no-such-program-here"};
    o.search_path = "/nonexistent";
    auto r = util::run(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(ProcessRunner, TheTimeLimitEndsTheChildAndWhatItStarted) {
    TempDir dir;
    util::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + (dir / "pid").string() + "; wait"};
    o.timeout = std::chrono::milliseconds(300);
    auto r = util::run(o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    pid_t grandchild = std::stoi(util::read_file(dir / "pid").value());
    for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST(ProcessRunner, AGrandchildHoldingTheOutputDoesNotKeepTheRunWaiting) {
    TempDir dir;
    util::ProcessOptions o;
    // The child answers and exits; its background grandchild keeps the output pipe open far past the limit,
    // so a runner that waited for the end of the output would report a time-out.
    o.argv = {"/bin/sh", "-c", "echo 1.2.3; sleep 600 & echo $! > " + (dir / "pid").string() + "; exit 0"};
    o.timeout = std::chrono::seconds(120);
    auto r = util::run(o);
    auto grandchild = util::read_file(dir / "pid");
    if (grandchild) ::kill(std::stoi(*grandchild), SIGKILL);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "1.2.3\n");
}

TEST(ProcessRunner, ChildrenInheritNoDescriptorAndDefaultSignals) {
    int stray = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stray, 0);
    util::ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^(SigBlk|SigIgn)' /proc/self/status"};
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    auto r = util::run(o);
    ::signal(SIGPIPE, previous);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(stray);
    ASSERT_TRUE(r.has_value());
    // 0, 1, 2 and the descriptor ls itself opens to read the folder.
    EXPECT_EQ(r->out.substr(0, r->out.find('\n')).substr(0, 8), "0 1 2 3 ");
    EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
    // No standard signal (1 to 31, SIGPIPE among them) stays ignored; the C library keeps its own above.
    auto ign = r->out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    auto ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r->out;
}

}  // namespace
// The in-place check says what the lossy decoder would: text is UTF-8 when decoding changes nothing.
// Characters sit at every place around the eight-byte words and the 64-byte stretches the check uses.
TEST(ValidUtf8, AgreesWithTheLossyDecoderWhereverTheCharactersFall) {
    const std::string pieces[] = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", std::string("\0", 1),
        "\xEF\xBF\xBF", "\xEF\xB7\x90", "\xFF", "\xC3", "\xE2\x82", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",
    };
    for (const auto& piece : pieces) {
        for (size_t before : {size_t{0}, size_t{5}, size_t{7}, size_t{8}, size_t{63}, size_t{64}, size_t{70}}) {
            for (size_t after : {size_t{0}, size_t{1}, size_t{9}, size_t{100}}) {
                // Alone among ASCII, and in a long stretch of other characters.
                for (const std::string& around : {std::string("a"), std::string("\xC3\xA9")}) {
                    std::string text;
                    while (text.size() < before) text += around;
                    text += piece;
                    for (size_t n = 0; n < after; ++n) text += around;
                    EXPECT_EQ(util::valid_utf8(text), util::lossy_utf8(text) == text) << util::quoted(text);
                }
            }
        }
    }
}

}  // namespace velmora
