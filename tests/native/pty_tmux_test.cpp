// tmux as the views reach it: server names, socket paths, version texts and checks, the status record,
// and which program may attach to a server of another version.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "pty_view/tmux.h"
#include "support/pty_tmux.h"
#include "util/fd.h"

namespace velmora {
namespace {

using pty_view::ServerArgs;
using pty_view::Version;
using testing_support::PtyTmux;

TEST(PtyTmuxServerArgs, TextsGiveArgumentsOrTheNameError) {
    struct Case {
        std::optional<std::string> text;
        std::expected<ServerArgs, std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, ServerArgs{}},
        {"", ServerArgs{}},
        {"   ", ServerArgs{}},
        {"default", ServerArgs{}},
        {"Default", ServerArgs{}},
        {" DEFAULT ", ServerArgs{}},
        {"work", ServerArgs{"-L", "work"}},
        {"  work\t", ServerArgs{"-L", "work"}},
        {"a-b.c_9", ServerArgs{"-L", "a-b.c_9"}},
        {"/run/agents.sock", ServerArgs{"-S", "/run/agents.sock"}},
        {" /run/a b;c ", ServerArgs{"-S", "/run/a b;c"}},
        {"a b", std::unexpected(std::string("not a tmux server name: a b"))},
        {"x;y", std::unexpected(std::string("not a tmux server name: x;y"))},
        // Made only of allowed bytes, so it stays a socket name after "-L", never an option of its own.
        {" -L ", ServerArgs{"-L", "-L"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pty_view::server_args(c.text), c.want) << (c.text ? *c.text : "(none)");
}

TEST(PtyTmuxSocket, FollowsTmuxTmpdirAndTheUserId) {
    std::string uid = std::to_string(::getuid());
    ::setenv("TMUX_TMPDIR", "/x/y", 1);
    EXPECT_EQ(pty_view::socket_of("work"), "/x/y/tmux-" + uid + "/work");
    EXPECT_EQ(pty_view::socket_path({"-L", "w"}), "/x/y/tmux-" + uid + "/w");
    EXPECT_EQ(pty_view::socket_path({}), "/x/y/tmux-" + uid + "/default");
    EXPECT_EQ(pty_view::socket_path({"-S", "/run/s"}), "/run/s");
    ::setenv("TMUX_TMPDIR", "", 1);  // empty counts as unset
    EXPECT_EQ(pty_view::socket_of("default"), "/tmp/tmux-" + uid + "/default");
    ::unsetenv("TMUX_TMPDIR");
    EXPECT_EQ(pty_view::socket_of("default"), "/tmp/tmux-" + uid + "/default");
}

TEST(PtyTmuxVersion, ParsesTheShapesTmuxPrints) {
    constexpr uint32_t newest = 4294967295u;
    struct Case {
        const char* text;
        std::optional<Version> want;
    };
    const Case cases[] = {
        {"tmux 3.4", Version{3, 4}},
        {"tmux 3.2a", Version{3, 2}},
        {"tmux 3.1c", Version{3, 1}},
        {"tmux next-3.6", Version{3, 6}},
        {"tmux 3.5-rc", Version{3, 5}},
        {"tmux 3", Version{3, 0}},
        {"tmux 3.", Version{3, 0}},
        {"tmux 10.0", Version{10, 0}},
        {"  tmux 3.3a\n", Version{3, 3}},
        {"tmux +3.2", Version{3, 2}},
        {"tmux 3.99999999999", Version{3, 0}},
        {"tmux master", Version{newest, 0}},
        {"tmux openbsd-7.6", Version{newest, 0}},
        {"3.3", Version{3, 3}},
        {"", std::nullopt},
        {"tmux", std::nullopt},
        {"tmux .5", std::nullopt},
        {"tmux v3.4", std::nullopt},
        {"tmux master-1", std::nullopt},
        {"tmux +", std::nullopt},
        {"tmux -3.4", std::nullopt},
        {"tmux 99999999999.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pty_view::parse_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(PtyTmuxVersion, ChecksWithTheLabelledTexts) {
    EXPECT_TRUE(pty_view::check_version("tmux 3.2", "The app's tmux"));
    EXPECT_TRUE(pty_view::check_version("tmux 4.0", "The app's tmux"));
    EXPECT_TRUE(pty_view::check_version("tmux master", "The app's tmux"));
    EXPECT_EQ(pty_view::check_version(" tmux 3.1c ", "The app's tmux").error(),
              "The app's tmux is tmux 3.1c, and velmora needs tmux 3.2 or newer to show a session. Update tmux, "
              "then reopen the session.");
    EXPECT_EQ(pty_view::check_version("tmux 2.9", "The agents' tmux server").error(),
              "The agents' tmux server is tmux 2.9, and velmora needs tmux 3.2 or newer to show a session. Update "
              "tmux, then reopen the session.");
    EXPECT_EQ(pty_view::check_version("", "The app's tmux").error(),
              "The app's tmux says its version is \"\", which velmora can't read: it needs tmux 3.2 or newer.");
    EXPECT_EQ(pty_view::check_version(std::string("tmux \"v\\\t\0x", 11), "The app's tmux").error(),
              "The app's tmux says its version is \"tmux \\\"v\\\\\\t\\0x\", which velmora can't read: it needs "
              "tmux 3.2 or newer.");
    // Controls of every range and the marks that reorder text are shown as escapes, never passed on raw;
    // ordinary non-ASCII letters stay as they are.
    struct Case {
        const char* version;
        const char* shown;
    };
    const Case cases[] = {
        {"tmux 3\xC2\x85x", "tmux 3\\u{85}x"},                 // NEL, a C1 control
        {"tmux \xC2\x9B" "31m", "tmux \\u{9b}31m"},             // CSI, a C1 control
        {"tmux 3\xE2\x80\xAE" "2.3", "tmux 3\\u{202e}2.3"},      // right-to-left override
        {"tmux \xE2\x81\xA6v\xE2\x81\xA9", "tmux \\u{2066}v\\u{2069}"},  // isolates
        {"tmux \xE2\x80\x8Fv", "tmux \\u{200f}v"},              // right-to-left mark
        {"tmux v\xC3\xA9", "tmux v\xC3\xA9"},                    // é stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(pty_view::check_version(c.version, "The app's tmux").error(),
                  std::string("The app's tmux says its version is \"") + c.shown +
                      "\", which velmora can't read: it needs tmux 3.2 or newer.")
            << c.shown;
}

TEST(PtyTmuxStatus, ReadyUnusableAndMissing) {
    auto ready = pty_view::status_of("/usr/bin/tmux");
    EXPECT_EQ(ready.dump(), R"({"kind":"ready","tmux":"tmux 3.3a"})");

    auto old = testing_support::source_dir() / "tests/native/fixtures/pty_view/old-tmux";
    EXPECT_EQ(pty_view::status_of(old).dump(),
              R"({"kind":"unusable","message":"The app's tmux is tmux 3.1c, and velmora needs tmux 3.2 or newer to show a session. Update tmux, then reopen the session."})");

    EXPECT_EQ(pty_view::status_of("/nonexistent/tmux").dump(),
              R"({"kind":"unusable","message":"couldn't run tmux (/nonexistent/tmux): No such file or directory"})");

    // "true" prints nothing: an empty version reads as unreadable.
    EXPECT_EQ(pty_view::status_of("/bin/true").dump(),
              R"({"kind":"unusable","message":"The app's tmux says its version is \"\", which velmora can't read: it needs tmux 3.2 or newer."})");
}

TEST(PtyTmuxBinary, PathTmuxWithoutABundledEngine) {
    // The test program has no engine beside it.
    EXPECT_EQ(pty_view::tmux_binary(), "tmux");
}

TEST(PtyTmuxRun, RemovesTmuxAndReadsNullInput) {
    PtyTmux server;
    ::setenv("TMUX", "/tmp/elsewhere,1,0", 1);  // a view started from inside tmux must not talk to that one
    auto r = pty_view::run_tmux(PtyTmux::wrapper(), server.server(), {"-V"});
    ::unsetenv("TMUX");
    ASSERT_TRUE(r);
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-", "null", "-u", "-L", "agents", "-V"}));
}

std::string server_version(const PtyTmux& server) { return "tmux " + server.ask({"display-message", "-p", "#{version}"}); }

TEST(PtyTmuxClientFor, SameVersionsUseTheAppsTmuxWithoutTouchingTheSocket) {
    // The socket does not even exist: equal texts never look at it.
    auto got = pty_view::client_for("/opt/app/tmux", "tmux 3.3a", "/nonexistent/socket", "tmux 3.3a");
    EXPECT_EQ(got, std::filesystem::path("/opt/app/tmux"));
}

TEST(PtyTmuxClientFor, FindsTheServersOwnTmuxThroughItsSocket) {
    PtyTmux server;
    server.session("agent", "cat");
    auto socket = pty_view::socket_of("agents");
    auto got = pty_view::client_for("/opt/app/tmux", "tmux 3.9", socket, server_version(server));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::filesystem::canonical(*got), std::filesystem::canonical("/usr/bin/tmux"));
}

const std::string kNoClient =
    "The agents' tmux server is tmux 3.3a and the app's is tmux 3.9: a tmux client only attaches to a server of "
    "its own version, and the server's own tmux couldn't be found.";

TEST(PtyTmuxClientFor, ServerVersionTheFoundTmuxDoesNotPrintIsRefused) {
    PtyTmux server;
    server.session("agent", "cat");
    auto got = pty_view::client_for("/opt/app/tmux", "tmux 3.9", pty_view::socket_of("agents"), "tmux 3.3b");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "The agents' tmux server is tmux 3.3b and the app's is tmux 3.9: a tmux client only attaches to a "
              "server of its own version, and the server's own tmux couldn't be found.");
    EXPECT_EQ(pty_view::client_for("/opt/app/tmux", "tmux 3.9", server.dir() / "no-socket", "tmux 3.3a").error(),
              kNoClient);
}

// A server started from a copy of tmux in `dir`; the copy is `tmux` in it.
void start_copied_server(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/usr/bin/tmux", dir / "tmux");
    util::ProcessOptions o;
    o.argv = {(dir / "tmux").string(), "-L", name, "new-session", "-d", "-s", "agent", "cat"};
    o.env.emplace_back("TMUX", std::nullopt);
    auto r = util::run(o);
    ASSERT_TRUE(r && r->exit_code == 0);
}

// By the pid behind the socket (its peer credentials): tmux's "#{pid}" has been seen to answer 1 here.
void end_server(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pty_view::socket_of(name).c_str(), sizeof addr.sun_path - 1);
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 1) ::kill(cred.pid, SIGTERM);
}

// The server's own tmux is lent only from a copy that nobody else could have replaced: each case starts a
// server from a copy in a folder of its own and then changes that copy or its folder.
TEST(PtyTmuxClientFor, OnlyAServersCopyInASafeFolderIsLentAsTheLinkNamesIt) {
    struct Case {
        const char* what;
        const char* server;
        void (*change)(const std::filesystem::path& dir);
        bool lent;
    };
    const Case cases[] = {
        {"a group-writable folder", "loose", [](const auto& dir) { ::chmod(dir.c_str(), 0775); }, false},
        {"a group-writable executable", "loose2", [](const auto& dir) { ::chmod((dir / "tmux").c_str(), 0775); }, false},
        {"a deleted executable", "gone", [](const auto& dir) { std::filesystem::remove(dir / "tmux"); }, false},
        {"a safe folder", "safe", [](const auto& dir) { ::chmod(dir.c_str(), 0755); }, true},
    };
    PtyTmux env;
    for (const auto& c : cases) {
        auto dir = env.dir() / c.server;
        ASSERT_NO_FATAL_FAILURE(start_copied_server(dir, c.server)) << c.what;
        c.change(dir);
        auto got = pty_view::client_for("/opt/app/tmux", "tmux 3.9", pty_view::socket_of(c.server), "tmux 3.3a");
        end_server(c.server);
        if (c.lent) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(*got, dir / "tmux") << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), kNoClient) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora
