// Terminal views end to end on a real tmux server: the page's commands, the view session, its bytes,
// its size and crop, focus, closing and reloading, the clipboard commands.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib.h"
#include "pty_view/registry.h"
#include "support/pty_tmux.h"
#include "support/test_app.h"
#include "util/text.h"

namespace velmora {
namespace {

using testing_support::eventually;
using testing_support::PtyTmux;
using testing_support::RecordingChannel;
using testing_support::TestApp;

class PtyViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.wrapper_first_on_path();  // the application's tmux is "tmux" from PATH: our logging wrapper
        app_.manage<pty_view::PtyViews>();
        commands::add_pty_view(table_);
    }
    void TearDown() override {
        views().close_all();
        // Every view thread and opener ends once its view is gone.
        EXPECT_TRUE(eventually([] { return testing_support::threads_named("pty-").empty(); }))
            << testing_support::threads_named("pty-").size() << " view threads left";
    }

    pty_view::PtyViews& views() { return app_.state<pty_view::PtyViews>(); }

    shell::Result call(const std::string& name, const nlohmann::json& args) {
        return testing_support::call_command(table_, app_, name, args);
    }

    struct Opened {
        uint32_t id = 0;
        std::shared_ptr<RecordingChannel> channel;
    };
    Opened open(const std::string& target, int cols = 80, int rows = 24, nlohmann::json server = "agents") {
        auto [channel_id, channel] = app_.make_channel();
        nlohmann::json args = {{"target", target}, {"cols", cols}, {"rows", rows},
                               {"channel", {{"__velmoraChannel", channel_id}}}};
        if (!server.is_null()) args["server"] = server;
        auto r = call("pty_view_open", args);
        EXPECT_TRUE(r) << r.error();
        return {r ? r->get<uint32_t>() : 0, channel};
    }
    // Opens and waits for "open" (failing on "error").
    Opened open_ready(const std::string& target, int cols = 80, int rows = 24) {
        auto v = open(target, cols, rows);
        auto settled = v.channel->wait_for([](const nlohmann::json& m) { return m["kind"] == "open" || m["kind"] == "error"; });
        EXPECT_TRUE(settled && (*settled)["kind"] == "open") << (settled ? settled->dump() : "nothing");
        return v;
    }

    static bool shows(const RecordingChannel& channel, const std::string& text) {
        return channel.data().find(text) != std::string::npos;
    }
    // The last message of a kind, or null while there is none: a wait that reads it before the first
    // one arrives must see "not yet", not read past an empty list.
    static nlohmann::json last_of_kind(const RecordingChannel& channel, const std::string& kind) {
        auto all = of_kind(channel, kind);
        return all.empty() ? nlohmann::json() : all.back();
    }

    static std::vector<nlohmann::json> of_kind(const RecordingChannel& channel, const std::string& kind) {
        std::vector<nlohmann::json> out;
        for (auto& m : channel.messages())
            if (m["kind"] == kind) out.push_back(m);
        return out;
    }
    static std::string output_of_crops(const RecordingChannel& channel) {
        std::string out;
        for (auto& m : of_kind(channel, "crop")) out += m.dump() + " ";
        return out;
    }
    std::string error_of(const Opened& v) {
        auto e = v.channel->wait_for([](const nlohmann::json& m) { return m["kind"] == "error"; });
        return e ? (*e)["message"].get<std::string>() : "(no error)";
    }
    // The calls of the logging wrapper whose tmux command (after -u and the server arguments) is `command`.
    std::vector<std::vector<std::string>> calls_of(const std::string& command) {
        std::vector<std::vector<std::string>> out;
        for (auto& c : server_.calls())
            if (c.size() > 5 && c[5] == command) out.push_back(c);
        return out;
    }

    PtyTmux server_;
    TestApp app_;
    shell::CommandTable table_;
};

TEST_F(PtyViewTest, TypingReachesTheProgramAndItsOutputArrivesAsData) {
    server_.session("agent", "cat");
    auto v = open_ready("agent:0");
    // The first message is the crop; "open" follows it.
    auto messages = v.channel->messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], nlohmann::json::parse(R"({"kind":"crop","cols":0,"left":0,"width":null})"));
    EXPECT_EQ(of_kind(*v.channel, "open").size(), 1u);

    ASSERT_TRUE(call("pty_view_write", {{"id", v.id}, {"data", "hello from the page\r"}}));
    EXPECT_TRUE(eventually([&] { return shows(*v.channel, "hello from the page"); })) << v.channel->data();
    // cat echoes the line back itself: the pane shows it twice.
    EXPECT_TRUE(eventually([&] {
        return server_.ask({"capture-pane", "-p", "-t", "=agent:0"}).find("hello from the page\nhello from the page") !=
               std::string::npos;
    }));
}

TEST_F(PtyViewTest, TheViewSessionIsBuiltWithOneCallAndTheExactArguments) {
    server_.session("agent", "cat");
    auto v = open_ready("agent:0", 0, 5000);
    auto sessions = server_.view_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string& s = sessions[0];
    EXPECT_EQ(pty_view::view_owner(s), static_cast<uint32_t>(::getpid()));

    auto setup = calls_of("new-session");
    ASSERT_EQ(setup.size(), 1u);
    std::vector<std::string> want = {"-", "pipe", "-u", "-L", "agents"};
    for (auto& a : pty_view::prepare_args(s, "agent:0", 1, 1000)) want.push_back(a);
    EXPECT_EQ(setup[0], want);
    EXPECT_NE(std::find(setup[0].begin(), setup[0].end(), "1"), setup[0].end());  // cols 0 became 1

    // The attach client runs in our terminal, its server arguments before "-u".
    EXPECT_TRUE(eventually([&] {
        for (auto& c : server_.calls())
            if (c[1] == "tty") return true;
        return false;
    }));
    bool attached = false;
    for (auto& c : server_.calls()) {
        if (c.size() > 4 && c[1] == "tty") {
            std::vector<std::string> w = {"-", "tty", "-L", "agents"};
            for (auto& a : pty_view::attach_args(s)) w.push_back(a);
            EXPECT_EQ(c, w);
            attached = true;
        }
        EXPECT_EQ(c[0], "-") << "TMUX reached a tmux call";
    }
    EXPECT_TRUE(attached);
    // Every other call reads the null device.
    for (auto& c : server_.calls())
        if (c[1] != "tty" && c[1] != "pipe") EXPECT_EQ(c[1], "null");

    // The session is as the page needs it.
    EXPECT_EQ(server_.ask({"show-options", "-v", "-t", "=" + s + ":", "key-table"}), "velmora-view");
    EXPECT_EQ(server_.ask({"show-options", "-v", "-t", "=" + s + ":", "status"}), "off");
    EXPECT_EQ(server_.ask({"show-options", "-v", "-t", "=" + s + ":", "destroy-unattached"}), "on");
    EXPECT_EQ(server_.ask({"list-windows", "-t", "=" + s + ":", "-F", "#{window_id}"}),
              server_.ask({"list-windows", "-t", "=agent:", "-F", "#{window_id}"}));
    auto keys = server_.ask({"list-keys", "-T", "velmora-view"});
    EXPECT_NE(keys.find("C-M-S-F11"), std::string::npos);
    EXPECT_NE(keys.find("DoubleClick1Pane"), std::string::npos);
    EXPECT_EQ(keys.find("Scrollbar"), std::string::npos);  // 3.7 bindings are not given to 3.3
}

// The page's terminal answers every device-attributes query it is shown, as xterm.js does; a busy page
// answers late (after tmux stopped waiting) or, should its answer be cut, in two writes further apart
// than tmux waits for the rest of a key. Either way tmux would hand the answer to the agent as keys.
TEST_F(PtyViewTest, ATerminalsAnswersNeverBecomeTheAgentsInput) {
    const std::string queries[] = {"\x1b[c", "\x1b[>c"};
    const std::string answers[] = {"\x1b[?1;2c", "\x1b[>0;276;0c"};
    struct Case {
        const char* what;
        bool late;
        bool split;
    } cases[] = {{"late", true, false}, {"split", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto typed = server_.dir() / (std::string("typed-") + c.what);
        std::string session = std::string("agent-") + c.what;
        server_.session(session, "stty raw -echo; cat -v > " + typed.string());
        auto escape_time = std::chrono::milliseconds(std::stoi(server_.ask({"show-options", "-sv", "escape-time"})));
        auto opened = std::chrono::steady_clock::now();
        auto v = open_ready(session + ":0");
        ASSERT_TRUE(eventually([&] { return !v.channel->data().empty(); }));
        if (c.late) std::this_thread::sleep_until(opened + std::chrono::seconds(6));  // tmux waits 5 s
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(v.channel->data().find(queries[i]), std::string::npos) << "the page was asked";
            if (v.channel->data().find(queries[i]) == std::string::npos) continue;
            const std::string& a = answers[i];
            if (!c.split) {
                call("pty_view_write", {{"id", v.id}, {"data", a}});
                continue;
            }
            call("pty_view_write", {{"id", v.id}, {"data", a.substr(0, 4)}});
            std::this_thread::sleep_for(escape_time + std::chrono::milliseconds(500));
            call("pty_view_write", {{"id", v.id}, {"data", a.substr(4)}});
        }
        ASSERT_TRUE(call("pty_view_write", {{"id", v.id}, {"data", "typed\r"}}));
        auto input = [&] { return util::read_file(typed).value_or(""); };
        EXPECT_TRUE(eventually([&] { return input().find("typed") != std::string::npos; })) << input();
        EXPECT_EQ(input(), "typed^M");
    }
}

TEST_F(PtyViewTest, ResizingChangesWhatTheProgramSees) {
    auto size_file = server_.dir() / "size";
    server_.session("agent", "sh -c 'while :; do stty size > " + size_file.string() + ".t; mv " + size_file.string() +
                                 ".t " + size_file.string() + "; sleep 0.05; done'");
    auto v = open_ready("agent:0", 100, 30);
    auto seen = [&] {
        std::ifstream in(size_file);
        std::string line;
        std::getline(in, line);
        return line;
    };
    EXPECT_TRUE(eventually([&] { return seen() == "30 100"; })) << seen();
    ASSERT_TRUE(call("pty_view_resize", {{"id", v.id}, {"cols", 70}, {"rows", 20}}));
    EXPECT_TRUE(eventually([&] { return seen() == "20 70"; })) << seen();
}

TEST_F(PtyViewTest, TheSidebarIsCroppedAndZoomingItsNeighbourUncropsIt) {
    server_.session("agent", "cat");
    server_.ask({"split-window", "-h", "-b", "-l", "30", "-t", "=agent:", "cat"});
    server_.ask({"set-option", "-p", "-t", "=agent:.0", "@velmora_sidebar", "1"});
    auto v = open_ready("agent:0", 89, 40);
    // The view's terminal is wider than the page by the hidden columns, so the window is too.
    auto first = v.channel->messages()[0];
    EXPECT_EQ(first["kind"], "crop");
    EXPECT_GT(first["cols"].get<int>(), 0);
    EXPECT_EQ(first["left"], first["cols"]);
    int hidden = first["cols"].get<int>();
    EXPECT_TRUE(eventually([&] { return server_.ask({"display-message", "-p", "-t", "=agent:", "#{window_width}"}) ==
                                        std::to_string(89 + hidden); }));

    server_.ask({"resize-pane", "-Z", "-t", "=agent:.1"});
    auto uncropped = v.channel->wait_for([](const nlohmann::json& m) { return m["kind"] == "crop" && m["cols"] == 0; });
    ASSERT_TRUE(uncropped);
    EXPECT_EQ(*uncropped, nlohmann::json::parse(R"({"kind":"crop","cols":0,"left":0,"width":null})"));
    EXPECT_TRUE(eventually([&] {
        return server_.ask({"display-message", "-p", "-t", "=agent:", "#{window_width}"}) == "89";
    }));

    server_.ask({"resize-pane", "-Z", "-t", "=agent:.1"});  // unzoomed: the earlier crop comes back
    EXPECT_TRUE(eventually([&] {
        auto crops = of_kind(*v.channel, "crop");
        return crops.size() >= 3 && crops.back()["cols"].get<int>() > 0;
    })) << output_of_crops(*v.channel);
    // The sidebar stays at the left: the shown part starts right after it.
    auto back = last_of_kind(*v.channel, "crop");
    EXPECT_EQ(back["left"], back["cols"]);
}

// A window as the engine makes them: 120 x 40, with a 30-column sidebar pane at one edge, marked.
struct AgentWindow {
    std::string layout;  // as it was before any view
    void make(const PtyTmux& server, bool left) {
        server.ask({"new-session", "-d", "-s", "agent", "-x", "120", "-y", "40", "cat"});
        std::vector<std::string> split = {"split-window", "-d", "-h", "-f", "-l", "30", "-t", "=agent:0",
                                          "-P", "-F", "#{pane_id}", "cat"};
        if (left) split.insert(split.begin() + 4, "-b");
        std::string pane = server.ask(split);
        server.ask({"set-option", "-p", "-t", pane, "@velmora_sidebar", "1"});
        layout = server.ask({"display-message", "-p", "-t", "=agent:0", "#{window_layout}"});
    }
    static std::string size(const PtyTmux& server) {
        return server.ask({"display-message", "-p", "-t", "=agent:0", "#{window_width}x#{window_height}"});
    }
    static int sidebar_width(const PtyTmux& server) {
        std::string panes = server.ask({"list-panes", "-t", "=agent:0", "-F", "#{@velmora_sidebar} #{pane_width}"});
        for (auto line : pty_view::lines_of(panes))
            if (line.starts_with("1 ")) return std::stoi(std::string(line.substr(2)));
        return -1;
    }
};

// The watcher's passes, as the logging wrapper saw them (each pass lists the view session's panes).
size_t watcher_passes(const PtyTmux& server) {
    size_t n = 0;
    for (auto& c : server.calls())
        if (c.size() > 5 && c[5] == "list-panes") ++n;
    return n;
}

TEST_F(PtyViewTest, TheSidebarKeepsItsWidthWhateverTheViewDoesAndTheWindowComesBackOnClose) {
    // Each pass ends its agent's session; without another one the server would exit then, and the next
    // pass's new session could reach it while it is going.
    server_.session("keeper", "cat");
    for (bool left : {true, false}) {
        SCOPED_TRACE(left ? "sidebar at the left" : "sidebar at the right");
        AgentWindow window;
        window.make(server_, left);
        auto v = open_ready("agent:0", 89, 40);
        nlohmann::json settled = {{"kind", "crop"}, {"cols", 31}, {"left", left ? 31 : 0}, {"width", nullptr}};
        EXPECT_EQ(v.channel->messages()[0], settled);

        // The page grows and shrinks the view; tmux hands the window's new columns to every pane, but the
        // sidebar gets its own width back, so the hidden part and the terminal stay as they are.
        for (int cols : {100, 89, 80}) {
            SCOPED_TRACE(cols);
            ASSERT_TRUE(call("pty_view_resize", {{"id", v.id}, {"cols", cols}, {"rows", 40}}));
            std::string want = std::to_string(cols + 31) + "x40";
            EXPECT_TRUE(eventually([&] {
                return AgentWindow::size(server_) == want && AgentWindow::sidebar_width(server_) == 30 &&
                       last_of_kind(*v.channel, "crop") == settled;
            })) << AgentWindow::size(server_) << " sidebar " << AgentWindow::sidebar_width(server_) << " "
                << output_of_crops(*v.channel);
            // Settled: further passes of the watcher change nothing.
            size_t crops = of_kind(*v.channel, "crop").size();
            size_t passes = watcher_passes(server_);
            EXPECT_TRUE(eventually([&] { return watcher_passes(server_) >= passes + 3; }));
            EXPECT_EQ(AgentWindow::size(server_), want);
            EXPECT_EQ(AgentWindow::sidebar_width(server_), 30);
            EXPECT_EQ(of_kind(*v.channel, "crop").size(), crops) << output_of_crops(*v.channel);
            EXPECT_EQ(last_of_kind(*v.channel, "crop"), settled) << output_of_crops(*v.channel);
        }

        ASSERT_TRUE(call("pty_view_close", {{"id", v.id}}));
        EXPECT_EQ(AgentWindow::size(server_), "120x40");
        EXPECT_EQ(server_.ask({"display-message", "-p", "-t", "=agent:0", "#{window_layout}"}), window.layout);
        // Nothing of ours stays on the window.
        EXPECT_EQ(server_.ask({"show-options", "-w", "-t", "=agent:0"}), "");
        server_.ask({"kill-session", "-t", "=agent"});
    }
}

TEST_F(PtyViewTest, TwoViewsOfOneWindowAtDifferentWidthsSettleAndTheLastCloseRestoresIt) {
    AgentWindow window;
    window.make(server_, true);
    auto a = open_ready("agent:0", 89, 40);
    auto b = open_ready("agent:0", 100, 30);
    // Both keep the sidebar hidden at its own width, whichever client tmux sizes the window for.
    EXPECT_TRUE(eventually([&] { return AgentWindow::sidebar_width(server_) == 30; }));
    for (int round = 0; round < 2; ++round) {
        // Typing in one view makes its client the latest; the window follows it, the sidebar stays.
        ASSERT_TRUE(call("pty_view_write", {{"id", (round ? b : a).id}, {"data", "x"}}));
        size_t passes = watcher_passes(server_);
        EXPECT_TRUE(eventually([&] { return watcher_passes(server_) >= passes + 6; }));
        // A pass may catch the window between tmux's re-layout and the sidebar's width coming back; then
        // both views settle with the sidebar hidden at its own width: six passes in a row change nothing.
        auto settled = [&] {
            size_t crops_a = of_kind(*a.channel, "crop").size(), crops_b = of_kind(*b.channel, "crop").size();
            std::string size = AgentWindow::size(server_);
            size_t from = watcher_passes(server_);
            if (!eventually([&] { return watcher_passes(server_) >= from + 6; })) return false;
            return AgentWindow::sidebar_width(server_) == 30 && AgentWindow::size(server_) == size &&
                   of_kind(*a.channel, "crop").size() == crops_a && of_kind(*b.channel, "crop").size() == crops_b &&
                   last_of_kind(*a.channel, "crop")["cols"] == 31 && last_of_kind(*b.channel, "crop")["cols"] == 31;
        };
        EXPECT_TRUE(eventually(settled, 90)) << output_of_crops(*a.channel) << "| " << output_of_crops(*b.channel);
    }
    // The first close leaves the window to the other view; the last gives it back as it was.
    ASSERT_TRUE(call("pty_view_close", {{"id", a.id}}));
    EXPECT_NE(server_.ask({"show-options", "-w", "-v", "-t", "=agent:0", "@velmora_view_layout"}), "");
    ASSERT_TRUE(call("pty_view_close", {{"id", b.id}}));
    EXPECT_EQ(AgentWindow::size(server_), "120x40");
    EXPECT_EQ(server_.ask({"display-message", "-p", "-t", "=agent:0", "#{window_layout}"}), window.layout);
}

// This process's open descriptors.
size_t open_fds() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string children_of_ours() {
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::string listed;
    std::getline(in, listed);
    return listed;
}

TEST_F(PtyViewTest, AStoppedServerFreezesNoCallerAndEveryViewThreadStillEnds) {
    server_.session("agent", "cat");
    auto v = open_ready("agent:0");
    auto w = open_ready("agent:0");
    pid_t tmux_server = server_.server_pid();
    ASSERT_GT(tmux_server, 1);
    ASSERT_EQ(::kill(tmux_server, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{tmux_server};

    // The page-load hook: it must come back while tmux answers nothing.
    auto closing = std::async(std::launch::async, [&] { views().close_all(); });
    EXPECT_TRUE(eventually([&] { return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // An open against the stopped server fails in time and says why.
    auto late = open("agent:0");
    EXPECT_EQ(error_of(late), "couldn't run tmux: tmux didn't answer within 5 seconds");
    // Every thread of both views ends, and no tmux call is left running.
    EXPECT_TRUE(eventually([] { return testing_support::threads_named("pty-").empty(); }, 60))
        << testing_support::threads_named("pty-").size() << " view threads left";
    EXPECT_TRUE(eventually([] { return children_of_ours().empty(); }, 30)) << children_of_ours();
    for (auto* c : {&v, &w}) EXPECT_TRUE(c->channel->wait_for([](const nlohmann::json& m) { return m["kind"] == "exit"; }));
}

TEST_F(PtyViewTest, ClosingAViewWhosePaneDoesNotReadEndsItsWriter) {
    server_.session("agent", "sleep 100000");
    size_t fds_before = open_fds();
    auto v = open_ready("agent:0");
    // 4 MiB that nothing will read: the writer stays blocked on the terminal.
    ASSERT_TRUE(call("pty_view_write", {{"id", v.id}, {"data", std::string(4 << 20, 'p')}}));
    ASSERT_TRUE(call("pty_view_close", {{"id", v.id}}));
    EXPECT_TRUE(eventually([] { return testing_support::threads_named("pty-").empty(); }, 30))
        << testing_support::threads_named("pty-").size() << " view threads left";
    EXPECT_TRUE(eventually([&] { return open_fds() == fds_before; })) << open_fds() << " descriptors, were " << fds_before;
}

TEST_F(PtyViewTest, ATmuxThatNeverTellsItsVersionIsGivenUpOnWithWhatItStarted) {
    auto bin = server_.dir() / "hanging";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(testing_support::source_dir() / "tests/native/fixtures/pty_view/hanging-tmux",
                                    bin / "tmux");
    auto pidfile = server_.dir() / "helper.pid";
    ::setenv("FAKE_PIDFILE", pidfile.c_str(), 1);
    std::string saved = ::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    auto status = call("pty_view_status", nlohmann::json::object());
    auto v = open("agent:0");
    std::string error = error_of(v);
    ::setenv("PATH", saved.c_str(), 1);
    ::unsetenv("FAKE_PIDFILE");

    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->dump(),
              R"({"kind":"unusable","message":"couldn't run tmux (tmux): tmux didn't answer within 5 seconds"})");
    EXPECT_EQ(error, "couldn't run tmux (tmux): tmux didn't answer within 5 seconds");
    auto helper = util::read_file(pidfile);
    ASSERT_TRUE(helper.has_value());
    pid_t pid = std::stoi(*helper);
    // The helper went with the tmux that started it (it may linger a moment as a zombie of init's).
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.empty() || line.find(") Z ") != std::string::npos;
    }));
}

TEST_F(PtyViewTest, CloseKillsTheViewSessionAndEndsItsThreads) {
    server_.session("agent", "cat");
    auto v = open_ready("agent:0");
    ASSERT_EQ(server_.view_sessions().size(), 1u);
    auto r = call("pty_view_close", {{"id", v.id}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(server_.view_sessions().empty());  // gone by the time the page gets the answer
    EXPECT_TRUE(v.channel->wait_for([](const nlohmann::json& m) { return m["kind"] == "exit"; }));
    EXPECT_TRUE(eventually([] { return testing_support::threads_named("pty-").empty(); }));
    // The agent's own window is untouched.
    EXPECT_EQ(server_.ask({"list-windows", "-t", "=agent:", "-F", "#{window_index}"}), "0");
    // A second close, writes and resizes of the closed id: success, nothing happens.
    EXPECT_TRUE(call("pty_view_close", {{"id", v.id}})->is_null());
    EXPECT_TRUE(call("pty_view_write", {{"id", v.id}, {"data", "x"}})->is_null());
    EXPECT_TRUE(call("pty_view_resize", {{"id", v.id}, {"cols", 10}, {"rows", 10}})->is_null());
    EXPECT_TRUE(call("pty_view_focus", {{"id", v.id}})->is_null());
}

TEST_F(PtyViewTest, AReloadEndsOpenViewsAndDiscardsOpensInFlight) {
    server_.session("agent", "cat");
    auto ready = open_ready("agent:0");
    std::vector<Opened> in_flight;
    for (int i = 0; i < 3; ++i) in_flight.push_back(open("agent:0"));
    views().close_all();  // what the page-load hook does
    EXPECT_TRUE(eventually([] { return testing_support::threads_named("pty-open").empty(); }));
    EXPECT_TRUE(eventually([&] { return server_.view_sessions().empty(); })) << server_.view_sessions().size();
    for (auto& v : in_flight) EXPECT_TRUE(of_kind(*v.channel, "open").empty());
    EXPECT_EQ(views().open_count(), 0u);
    EXPECT_EQ(views().pending_count(), 0u);
    EXPECT_TRUE(ready.channel->wait_for([](const nlohmann::json& m) { return m["kind"] == "exit"; }));
}

TEST_F(PtyViewTest, CloseOfAPendingIdAnswersAtOnceAndTheViewNeverOpens) {
    server_.session("agent", "cat");
    auto v = open("agent:0");
    EXPECT_TRUE(call("pty_view_close", {{"id", v.id}})->is_null());
    EXPECT_TRUE(eventually([] { return testing_support::threads_named("pty-open").empty(); }));
    EXPECT_TRUE(eventually([&] { return server_.view_sessions().empty(); }));
    EXPECT_TRUE(of_kind(*v.channel, "open").empty());
}

TEST_F(PtyViewTest, IdsDifferAndUnknownIdsChangeNothing) {
    auto a = open("nosuch:0");
    auto b = open("nosuch:0");
    EXPECT_NE(a.id, b.id);
    error_of(a);
    error_of(b);
    for (uint32_t id : {0u, 4000000000u, a.id}) {
        EXPECT_TRUE(call("pty_view_write", {{"id", id}, {"data", "x"}})->is_null());
        EXPECT_TRUE(call("pty_view_resize", {{"id", id}, {"cols", 1}, {"rows", 1}})->is_null());
        EXPECT_TRUE(call("pty_view_close", {{"id", id}})->is_null());
        EXPECT_TRUE(call("pty_view_focus", {{"id", id}})->is_null());
    }
}

TEST_F(PtyViewTest, FailedOpensReportTheirTextsAndLeaveNoSession) {
    server_.session("agent", "cat");
    EXPECT_EQ(error_of(open("agent:0", 80, 24, "a b")), "not a tmux server name: a b");
    EXPECT_EQ(error_of(open("", 80, 24)), "not a tmux target: ");
    EXPECT_EQ(error_of(open("-t", 80, 24)), "not a tmux target: -t");
    EXPECT_EQ(error_of(open("agent 0", 80, 24)), "not a tmux target: agent 0");
    EXPECT_EQ(error_of(open("a/b", 80, 24)), "not a tmux target: a/b");
    EXPECT_TRUE(error_of(open("agent:0", 80, 24, "elsewhere")).starts_with("the agent's tmux server isn't there: "));

    // The set-up call fails at link-window: the half-made session is killed.
    auto msg = error_of(open("nosuch:7"));
    EXPECT_TRUE(msg.starts_with("tmux couldn't make the view: ")) << msg;
    EXPECT_GT(msg.size(), std::string("tmux couldn't make the view: ").size());
    EXPECT_TRUE(server_.view_sessions().empty());
    EXPECT_EQ(calls_of("kill-session").size(), 1u);
    EXPECT_EQ(views().pending_count(), 0u);
}

TEST_F(PtyViewTest, TargetsOfEveryAcceptedShape) {
    for (std::string t : {"work:2", "work:2.1", "%12", "@3", "=work:", "$1", "a+b_c-d"})
        EXPECT_TRUE(pty_view::valid_target(t)) << t;
    for (std::string t : {"", "-t", "a b", "a/b", "a;b", "é"}) EXPECT_FALSE(pty_view::valid_target(t)) << t;
}

TEST_F(PtyViewTest, StaleSessionsOfEndedProcessesAreCleared) {
    server_.session("agent", "cat");
    std::string mine = "velmora-view-" + std::to_string(::getpid()) + "-777";
    for (const std::string& s : std::vector<std::string>{"velmora-view-4000000000-1", "velmora-view-4000000001-", mine, "velmora-view-1-5",
                          "velmora-view-4000000002", "other"})
        server_.session(s, "cat");
    auto v = open_ready("agent:0");
    auto left = server_.sessions();
    auto has = [&](const std::string& s) { return std::find(left.begin(), left.end(), s) != left.end(); };
    EXPECT_FALSE(has("velmora-view-4000000000-1"));
    EXPECT_FALSE(has("velmora-view-4000000001-"));
    EXPECT_TRUE(has(mine));
    EXPECT_TRUE(has("velmora-view-1-5"));          // pid 1 runs
    EXPECT_TRUE(has("velmora-view-4000000002"));   // not a view session name
    EXPECT_TRUE(has("other"));
}

TEST_F(PtyViewTest, TwoViewsOfOneWindowGetTwoSessions) {
    server_.session("agent", "cat");
    auto a = open_ready("agent:0");
    auto b = open_ready("agent:0");
    auto sessions = server_.view_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0], sessions[1]);
}

TEST_F(PtyViewTest, FocusFindsTheClientOnceThenOnlySwitches) {
    server_.session("agent", "cat");
    auto v = open_ready("agent:0");
    auto r = call("pty_view_focus", {{"id", v.id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // Focus lists the clients until the view's own client shows up (under load it may take more than one look).
    auto focus_lists = [&] {
        size_t n = 0;
        for (auto& c : calls_of("list-clients"))
            if (c.back() == "#{client_pid} #{client_tty}") ++n;
        return n;
    };
    auto first_lists = focus_lists();
    EXPECT_GE(first_lists, 1u);
    ASSERT_EQ(calls_of("switch-client").size(), 1u);
    auto sw = calls_of("switch-client")[0];
    EXPECT_EQ(sw[6], "-E");
    EXPECT_EQ(sw[7], "-c");
    EXPECT_TRUE(sw[8].starts_with("/dev/pts/"));
    EXPECT_EQ(sw[10], "=" + server_.view_sessions()[0]);

    ASSERT_TRUE(call("pty_view_focus", {{"id", v.id}}));
    // The crop watcher lists clients too; focus itself added only a switch.
    EXPECT_EQ(calls_of("switch-client").size(), 2u);
    // The second focus knows the client already: it switches without looking again.
    EXPECT_EQ(focus_lists(), first_lists);
}

TEST(PtyViewFocus, TheClientsLineMatchesThePidExactly) {
    EXPECT_EQ(pty_view::tty_of("12345 /dev/pts/9\n1234 /dev/pts/3\n", 1234), "/dev/pts/3");
    EXPECT_EQ(pty_view::tty_of("1234 /dev/pts/3 x\r\n", 1234), "/dev/pts/3 x");
    EXPECT_EQ(pty_view::tty_of("1234\n", 1234), std::nullopt);
    EXPECT_EQ(pty_view::tty_of("", 1234), std::nullopt);
}

TEST(PtyViewBindings, LinesByServerVersion) {
    auto count = [](pty_view::Version v) {
        auto text = pty_view::view_bindings(v);
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(count({3, 2}), 8);
    EXPECT_EQ(count({3, 6}), 8);
    EXPECT_EQ(count({3, 7}), 12);
    EXPECT_EQ(count({4, 0}), 12);
    auto text = pty_view::view_bindings({3, 2});
    EXPECT_TRUE(text.starts_with("bind-key -T velmora-view MouseDown1Pane select-pane -t = \\; send-keys -M\n"));
    EXPECT_TRUE(text.ends_with(
        "bind-key -T velmora-view C-M-S-F11 if-shell -F \"#{selection_present}\" \"send-keys -X "
        "copy-selection-and-cancel\" \"send-keys C-c\"\n"));
}

TEST(PtyViewOwner, NamesOfViewSessions) {
    EXPECT_EQ(pty_view::view_owner("velmora-view-4242-7"), 4242u);
    EXPECT_EQ(pty_view::view_owner("velmora-view-4242-"), 4242u);
    EXPECT_EQ(pty_view::view_owner("velmora-view-+4242-7"), 4242u);
    for (const char* none : {"velmora-view-4242", "velmora-view-x-7", "velmora-view-4242-7a", "velmora-view-placeholder",
                             "work", "velmora-view--7", "velmora-view-+-7", "velmora-view-4294967296-1"})
        EXPECT_EQ(pty_view::view_owner(none), std::nullopt) << none;
}

TEST_F(PtyViewTest, CopyAndPasteGoThroughTheClipboard) {
    ASSERT_TRUE(call("pty_view_copy", {{"text", "copied ✓"}}));
    auto pasted = call("pty_view_paste", nlohmann::json::object());
    ASSERT_TRUE(pasted);
    EXPECT_EQ(*pasted, "copied ✓");

    EXPECT_TRUE(call("pty_view_copy", {{"text", std::string(1048576, 'a')}}));
    auto over = call("pty_view_copy", {{"text", std::string(1048577, 'b')}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "not copied: 1048577 bytes is more than a view copies (1048576)");
    std::string wide;
    for (int i = 0; i < 400000; ++i) wide += "✓";
    EXPECT_EQ(call("pty_view_copy", {{"text", wide}}).error(),
              "not copied: 1200000 bytes is more than a view copies (1048576)");
    EXPECT_EQ(call("pty_view_paste", nlohmann::json::object())->get<std::string>().size(), 1048576u);  // untouched
}

TEST_F(PtyViewTest, StatusWithoutTmuxIsUnusableNotAnError) {
    auto r = call("pty_view_status", nlohmann::json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"kind":"ready","tmux":"tmux 3.3a"})");
    const char* old = ::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", server_.dir().c_str(), 1);
    r = call("pty_view_status", nlohmann::json::object());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"kind":"unusable","message":"couldn't run tmux (tmux): No such file or directory"})");
}

TEST_F(PtyViewTest, ArgumentsAreDecodedInTheListedOrder) {
    auto r = call("pty_view_open", {{"target", 5}, {"cols", 70000}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("`target`"), std::string::npos) << r.error();
    r = call("pty_view_open", {{"server", 1}, {"target", 5}});
    EXPECT_NE(r.error().find("`server`"), std::string::npos) << r.error();
    r = call("pty_view_open", {{"target", "a"}, {"cols", 70000}, {"rows", 1}});
    EXPECT_NE(r.error().find("`cols`"), std::string::npos) << r.error();
    r = call("pty_view_resize", {{"id", 1}, {"cols", 1}});
    EXPECT_NE(r.error().find("`rows`"), std::string::npos) << r.error();
    EXPECT_EQ(views().pending_count(), 0u);  // nothing claimed
}

}  // namespace
}  // namespace velmora
