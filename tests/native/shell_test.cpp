// The shell: the command table's mechanism with real commands, the embedded files, start-up's switches
// and the open-file limit.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "about.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/painting.h"
#include "shell/page_queue.h"
#include "shell/tasks.h"
#include "support/test_app.h"
#include "util/process.h"

namespace velmora {
namespace {

using testing_support::TempDir;
using testing_support::TestApp;

// Checks the shell's parts one by one: commands go by name through the command table into a test
// app, whose recorded tray and windows are then read, while the page queue, the embedded files and
// the device scan are driven directly. call() turns a command's callback into a plain return
// value, because the answer may come from another thread. Switches are tested by running the built
// program, and the open-file limit in forked children, so neither touches the test process.
struct Call {
    bool handled = false;
    std::optional<shell::Result> result;
};

Call call(TestApp& app, const std::string& name, const nlohmann::json& args) {
    Call c;
    std::mutex m;
    std::condition_variable cv;
    // The callback may run inside handle or later on a worker. The lock is therefore taken only
    // after handle returns; held across the call, it would deadlock with a command that answers at
    // once.
    c.handled = command_table().handle(app, name, args, [&](shell::Result r) {
        std::lock_guard<std::mutex> l(m);
        c.result = std::move(r);
        cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    // An unknown name never calls back, so waiting for it would cost the full 30 seconds. After a
    // timeout the result stays empty.
    if (c.handled) cv.wait_for(l, std::chrono::seconds(30), [&] { return c.result.has_value(); });
    return c;
}

// The queue to the page: a sender waits once the page is behind by the bound, a new page lets every
// waiting sender go on (dropping what it sends), and a message past the bound goes alone.
TEST(PageQueue, SendersWaitForThePageAndAPageLoadReleasesThem) {
    shell::PageQueue queue;
    // The generation names the page a message is meant for. Each push carries it, so the queue can
    // tell messages for a replaced page from current ones.
    const uint64_t page = queue.generation();
    // Two such messages fill the bound exactly, and a third has to wait.
    const size_t half = shell::PageQueue::kBoundBytes / 2;
    EXPECT_TRUE(queue.push(page, 1, std::string(half, 'a'), true));  // the first asks for a batch
    auto first = queue.take();
    ASSERT_EQ(first.messages.size(), 1u);
    // The first half has been taken but not yet delivered, so it still counts: half plus half is
    // the bound, and this message just fits.
    EXPECT_TRUE(queue.push(page, 1, std::string(half, 'b'), true));  // fits; a second batch may go too
    // At the bound: this one waits until the page has run the first batch.
    auto sent = std::async(std::launch::async, [&] { return queue.push(page, 1, std::string(half, 'c'), true); });
    queue.delivered(first);
    // What matters is that the sender comes back. Its return value depends on timing and isn't
    // checked.
    sent.get();
    auto second = queue.take();
    // Delivering the first batch freed one half, so both waiting messages fit, and they leave in
    // the order they were sent.
    ASSERT_EQ(second.messages.size(), 2u);
    EXPECT_EQ(second.messages[0].second[0], 'b');
    EXPECT_EQ(second.messages[1].second[0], 'c');
    // Messages taken but not yet run by the page belong to this total, so the bound covers the
    // whole way to the page.
    EXPECT_LE(queue.peak_bytes(), shell::PageQueue::kBoundBytes);

    // A sender held by a page that never runs its batch goes on when the page is replaced.
    auto held = std::async(std::launch::async, [&] { return queue.push(page, 1, std::string(half, 'd'), true); });
    queue.reset();
    // False in either order of events: a sender already waiting is released by the reset, and one
    // that arrives after it carries an old generation.
    EXPECT_FALSE(held.get());
    EXPECT_TRUE(queue.take().messages.empty());
    EXPECT_FALSE(queue.delivered(second));  // a batch of the old page counts for nothing

    // On the new page, one message larger than the bound still goes, alone.
    const uint64_t next = queue.generation();
    EXPECT_NE(next, page);
    // Twice the bound could never fit beside anything else, so it is let in while nothing else is
    // pending. Otherwise its sender would wait forever.
    EXPECT_TRUE(queue.push(next, 2, std::string(shell::PageQueue::kBoundBytes * 2, 'e'), true));
    EXPECT_EQ(queue.take().messages.size(), 1u);
    EXPECT_FALSE(queue.push(page, 1, "{}", false));  // for the old page: dropped
}

// The page takes the batch as text: a message that is not UTF-8 is dropped alone, and the others go on
// in their order.
TEST(PageQueue, AMessageThatIsNotUtf8IsDroppedAlone) {
    shell::PageQueue queue;
    const uint64_t page = queue.generation();
    EXPECT_TRUE(queue.push(page, 1, "\"a\"", true));
    // The byte ff never occurs in UTF-8. False here means dropped, while on the next line it only
    // means that no new batch needs asking for.
    EXPECT_FALSE(queue.push(page, 1, "\"b\xff\"", true));
    EXPECT_FALSE(queue.push(page, 2, "\"caf\xC3\xA9\"", true));  // a batch is already asked for
    auto batch = queue.take();
    ASSERT_EQ(batch.messages.size(), 2u);
    EXPECT_EQ(batch.messages[0], (shell::PageQueue::Message{1, "\"a\""}));
    EXPECT_EQ(batch.messages[1], (shell::PageQueue::Message{2, "\"caf\xC3\xA9\""}));
    // Three bytes for the first message and seven for the other, whose é takes two. The dropped
    // message adds nothing.
    EXPECT_EQ(batch.bytes, 10u);
}

TEST(CommandTable, NamesMatchExactly) {
    TestApp app;
    // One case for each near miss: letter case, a space at either end, a mere prefix and the empty
    // name.
    for (std::string name : {"About_read", "about_read ", " about_read", "about", "ABOUT_READ", ""}) {
        EXPECT_FALSE(call(app, name, nlohmann::json::object()).handled) << name;
    }
    EXPECT_TRUE(call(app, "about_read", nlohmann::json::object()).handled);
    EXPECT_EQ(shell::command_not_found_text("nope"), "command nope not found");
}

TEST(CommandTable, BadArgumentsFailBeforeTheCommandRuns) {
    TestApp app;
    // The texts tell a missing key, a wrong type and an integer out of range apart. 4294967296 is
    // one past the largest u32, so it is an invalid value, while 2.5 is an invalid type although
    // it is a number. An array has no keys, so it reads as a missing one.
    struct Case {
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {nlohmann::json::object(), "invalid args `count` for command `set_inbox_count`: command set_inbox_count missing required key count"},
        {{{"count", nullptr}}, "invalid args `count` for command `set_inbox_count`: invalid type: null, expected u32"},
        {{{"count", -1}}, "invalid args `count` for command `set_inbox_count`: invalid value: integer `-1`, expected u32"},
        {{{"count", 4294967296ULL}}, "invalid args `count` for command `set_inbox_count`: invalid value: integer `4294967296`, expected u32"},
        {{{"count", "3"}}, "invalid args `count` for command `set_inbox_count`: invalid type: string \"3\", expected u32"},
        {{{"count", 2.5}}, "invalid args `count` for command `set_inbox_count`: invalid type: floating point `2.5`, expected u32"},
        {nlohmann::json::array(), "invalid args `count` for command `set_inbox_count`: command set_inbox_count missing required key count"},
    };
    // Known values go in first, so the check after the loop can tell an untouched tray from one
    // that was reset.
    ASSERT_TRUE(app.tray_set("inbox", "7", "before").has_value());
    for (const auto& c : cases) {
        auto r = call(app, "set_inbox_count", c.args);
        ASSERT_TRUE(r.handled);
        ASSERT_FALSE(r.result->has_value()) << c.args;
        EXPECT_EQ(r.result->error(), c.error);
    }
    // The tray is untouched by every refused call.
    EXPECT_EQ(app.recorded().tray_title, "7");
    EXPECT_EQ(app.recorded().tray_tooltip, "before");
}

TEST(CommandTable, ArgumentDecodingCoversEveryType) {
    TestApp app;
    auto [id, channel] = app.make_channel();
    // Each value is decoded only when its key is asked for, so bad entries can sit beside good
    // ones. 65535 and 65536 lie on the two sides of the 16-bit limit, and 999 is an id with no
    // channel behind it.
    nlohmann::json args = {{"t", "x"}, {"n", nullptr}, {"w", 65535}, {"b", true}, {"c", {{"__velmoraChannel", id}}},
                           {"bad", {{"__velmoraChannel", 999}}}, {"big", 65536}};
    shell::Args a("cmd", args, app);
    EXPECT_EQ(a.text("t").value(), "x");
    EXPECT_EQ(a.optional_text("n").value(), std::nullopt);
    // Null and absent mean the same for an optional argument: a success without a value.
    EXPECT_EQ(a.optional_text("absent").value(), std::nullopt);
    EXPECT_EQ(a.u16("w").value(), 65535);
    EXPECT_FALSE(a.u16("big").has_value());
    EXPECT_EQ(a.optional_bool("b").value(), true);
    // Optional doesn't mean lenient: a value of the wrong type is an error and isn't treated as
    // absent.
    EXPECT_FALSE(a.optional_bool("t").has_value());
    // Must be the very channel object registered under that id, so events sent through it reach
    // the page's end.
    EXPECT_EQ(a.channel("c").value(), channel);
    EXPECT_FALSE(a.channel("bad").has_value());
    EXPECT_FALSE(a.channel("t").has_value());
}

TEST(CommandTable, TaskCommandsAnswerFromAnotherThreadAndFailuresBecomeText) {
    TestApp app;
    shell::CommandTable table;
    std::thread::id ran_on;
    // Fails in two ways, by returning an error or by throwing. Only the throw, which n = 0
    // triggers, takes the path tested at the end.
    table.add_task("work", [&](const shell::Args& a, shell::App&) -> shell::Result {
        ran_on = std::this_thread::get_id();
        auto n = a.u32("n");
        if (!n) return std::unexpected(n.error());
        if (*n == 0) throw std::runtime_error("boom");
        return util::Json(*n * 2);
    });
    // One promise for each call, because a promise can be set only once and the answers arrive on
    // another thread.
    std::promise<shell::Result> p1, p2;
    ASSERT_TRUE(table.handle(app, "work", {{"n", 21}}, [&](shell::Result r) { p1.set_value(std::move(r)); }));
    EXPECT_EQ(p1.get_future().get().value(), 42);
    // Safe to read without a lock: the worker wrote it before it answered, and the future above
    // waited for that answer.
    EXPECT_TRUE(ran_on != std::this_thread::get_id());
    ASSERT_TRUE(table.handle(app, "work", {{"n", 0}}, [&](shell::Result r) { p2.set_value(std::move(r)); }));
    auto failed = p2.get_future().get();
    ASSERT_FALSE(failed.has_value());
    // The exception stays inside the worker. The caller gets its text behind a fixed prefix, in
    // the same form as other errors.
    EXPECT_EQ(failed.error(), "task failed: boom");
}

// A page's reply is a toolkit object: whichever thread lets go of it last, it must be freed on the main
// thread, also when a worker keeps its copy after the main thread has answered through it.
TEST(TaskPool, AnObjectHeldLastByAWorkerIsFreedOnTheMainThread) {
    GMainContext* context = g_main_context_default();
    // Owning the default context makes this thread the main thread for GLib, so work posted there
    // runs here and nowhere else.
    ASSERT_TRUE(g_main_context_acquire(context));
    // Reports the thread its destructor runs on, which is all the test needs to know about the
    // freeing.
    struct Probe {
        std::promise<std::thread::id>* freed;
        ~Probe() { freed->set_value(std::this_thread::get_id()); }
    };
    for (bool worker_last : {true, false}) {
        SCOPED_TRACE(worker_last ? "the worker lets go last" : "the main thread lets go last");
        std::promise<std::thread::id> freed;
        auto freed_on = freed.get_future();
        auto held = shell::released_on_main(new Probe{&freed});
        std::promise<void> main_let_go;
        // The worker owns a second reference. The lambda is mutable because letting go of that
        // reference changes its captured copy.
        std::thread worker([copy = held, wait = main_let_go.get_future(), worker_last]() mutable {
            if (worker_last) wait.wait();
            copy.reset();
        });
        if (worker_last) {
            // Let go here before the worker is told to, which makes the worker's reference surely
            // the last one.
            held.reset();
            main_let_go.set_value();
            worker.join();
        } else {
            // The reverse order: the worker has finished before this thread gives up the last
            // reference.
            worker.join();
            held.reset();
        }
        // The freeing may be posted to the main loop, so the loop has to turn before it happens.
        // The check comes first because the iteration blocks, and an object already freed would
        // leave it nothing to wake up for.
        while (freed_on.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(context, TRUE);
        EXPECT_EQ(freed_on.get(), std::this_thread::get_id());
    }
    g_main_context_release(context);
}

TEST(ShellCommands, InboxCountSetsTitleAndTooltip) {
    TestApp app;
    // Zero removes the title instead of showing "0". One needs the singular, noun and verb both,
    // and the last row is the largest count the argument can carry.
    struct Case {
        uint32_t count;
        std::optional<std::string> title;
        std::string tooltip;
    } cases[] = {
        {0, std::nullopt, "velmora: nothing needs you"},
        {1, "1", "velmora: 1 item needs you"},
        {2, "2", "velmora: 2 items need you"},
        {4294967295u, "4294967295", "velmora: 4294967295 items need you"},
    };
    for (const auto& c : cases) {
        auto r = call(app, "set_inbox_count", {{"count", c.count}});
        ASSERT_TRUE(r.result->has_value());
        EXPECT_TRUE(r.result->value().is_null());
        EXPECT_EQ(app.recorded().tray_title, c.title);
        EXPECT_EQ(app.recorded().tray_tooltip, c.tooltip);
    }
}

TEST(ShellCommands, OpenUrlChecksTheAddress) {
    struct Case {
        std::string url;
        std::string error;  // empty: accepted
    } cases[] = {
        {"https://example.com/path?a=1&b=2#frag", ""},
        {"http://", ""},
        {"https://example.com/caf%C3%A9", ""},
        {"HTTPS://example.com", "refusing to open HTTPS://example.com: not an http(s) address"},
        {"ftp://example.com", "refusing to open ftp://example.com: not an http(s) address"},
        {"mailto:a@b.c", "refusing to open mailto:a@b.c: not an http(s) address"},
        {"", "refusing to open : not an http(s) address"},
        {"http:/x", "refusing to open http:/x: not an http(s) address"},
        {"https://example.com/a b", "refusing to open https://example.com/a b: not a plain URL"},
        {"https://example.com/café", "refusing to open https://example.com/café: not a plain URL"},
        {"https://example.com/`id`", "refusing to open https://example.com/`id`: not a plain URL"},
        {"https://example.com/\n", "refusing to open https://example.com/\n: not a plain URL"},
        {"https://example.com/{a}|\"\\<>^", "refusing to open https://example.com/{a}|\"\\<>^: not a plain URL"},
    };
    for (const auto& c : cases) {
        auto r = check_url(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.url;
        } else {
            ASSERT_FALSE(r.has_value()) << c.url;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ShellCommands, OpenUrlLaunchesTheOpenerWithOneArgument) {
    TempDir dir;
    auto log = dir / "log";
    {
        // The block closes the file, so the whole script is on disk before the command runs it.
        std::ofstream f(dir / "xdg-open");
        f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << log.string() << "\n";
    }
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    std::string old_path = ::getenv("PATH");
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    TestApp app;
    auto r = call(app, "open_url", {{"url", "https://example.com/?q=a;b"}});
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(r.result->has_value()) << r.result->error();
    // The command doesn't wait for the opener to finish, so its log is polled for up to two
    // seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The redirection creates the log before printf fills it, so existing isn't yet complete; the
    // short pause covers the gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "1\nhttps://example.com/?q=a;b\n");

    ::setenv("PATH", dir.path().c_str(), 1);
    // PATH is down to this one folder, so once the script is gone no opener can be found, not even
    // the machine's own.
    std::filesystem::remove(dir / "xdg-open");
    auto missing = open_url("https://example.com/");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "couldn't open https://example.com/: No such file or directory");
}

TEST(ShellCommands, AboutReadsTheThreeFiles) {
    TempDir dir;
    auto none = about::about_read("0.2.5", std::nullopt);
    // Without a folder the three names are still listed, in a fixed order and with null texts.
    // Comparing the dumped text pins the key order as well.
    EXPECT_EQ(none.dump(),
              R"({"version":"0.2.5","files":[{"name":"LICENSE","text":null},{"name":"SCHEDULE-A","text":null},)"
              R"({"name":"THIRD_PARTY_NOTICES.txt","text":null}]})");
    std::ofstream(dir / "LICENSE") << "licence text";
    // A text that isn't valid UTF-8 can't go into JSON, so it is reported as null, the same as the
    // missing third file.
    std::ofstream(dir / "SCHEDULE-A") << "bad \xff utf-8";
    auto some = about::about_read("0.2.5", dir.path());
    EXPECT_EQ(some["files"][0]["text"], "licence text");
    EXPECT_TRUE(some["files"][1]["text"].is_null());
    EXPECT_TRUE(some["files"][2]["text"].is_null());
}

TEST(EmbeddedFiles, UnknownPathsGetTheIndexWithThePolicy) {
    auto config = shell::build_context();
    auto index = shell::serve_asset(config, "/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
    ASSERT_TRUE(index->csp.has_value());
    EXPECT_TRUE(index->csp->starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                        "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*"));
    // Only the beginning of the hash is compared, because its value changes with the script it
    // stands for.
    EXPECT_NE(index->csp->find("script-src 'self' 'sha256-"), std::string::npos);
    // The page does its own routing, so an unknown path gets the index and not an error. That
    // includes a missing script, and also the index itself with a query, since the query isn't cut
    // off before the lookup.
    for (std::string path : {"/settings", "/session/abc", "/assets/missing.js", "/index.html?x=1"}) {
        auto s = shell::serve_asset(config, path);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->key, "/index.html") << path;
    }
    for (const auto& asset : *config.assets) {
        auto s = shell::serve_asset(config, asset.key);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->body.size(), asset.size);
        // The policy goes with HTML and with no other type.
        EXPECT_EQ(s->csp.has_value(), s->mime == "text/html") << asset.key;
    }
}

TEST(StartUp, OnlyTheFirstArgumentIsASwitch) {
    // In the second row the first switch decides and the next one is ignored. In the last row
    // --version comes second, so it has no effect.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err_start;
    } cases[] = {
        {{"--version"}, 0, "velmora 0.2.5\n", ""},
        {{"--version", "--headless-check"}, 0, "velmora 0.2.5\n", ""},
        // Not a switch: the application starts normally, and without a display it cannot build its window.
        {{"--versions"}, 1, "", "error while building the velmora app: "},
        {{"-v"}, 1, "", "error while building the velmora app: "},
        {{"x", "--version"}, 1, "", "error while building the velmora app: "},
    };
    for (const auto& c : cases) {
        util::ProcessOptions o;
        o.argv = {VELMORA_APP_BINARY};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        // Without either display a normal start ends at once with a known error, and that proves
        // the argument wasn't taken for a switch.
        o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
        o.timeout = std::chrono::seconds(60);
        auto r = util::run(o);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exit_code, c.code) << c.args[0];
        EXPECT_EQ(r->out, c.out) << c.args[0];
        // Compared only at the start, because the rest of the message depends on why the window
        // couldn't be built.
        EXPECT_TRUE(r->err.starts_with(c.err_start)) << c.args[0] << ": " << r->err;
    }
}

TEST(StartUp, OpenFileLimit) {
    // The soft limit rises to 10240 or to the hard limit, whichever is lower, and never goes down:
    // 1024 under a hard limit of 4096 gives 4096, while 65536 stays as it is. An unlimited hard
    // limit must not be copied into the soft one.
    struct Case {
        rlim_t soft, hard, expected;
    } cases[] = {
        {1024, 524288, 10240},
        {1024, 4096, 4096},
        {65536, 524288, 65536},
        {1024, RLIM_INFINITY, 10240},
        {20000, RLIM_INFINITY, 20000},
    };
    for (const auto& c : cases) {
        // Limits belong to a process, and a lowered hard limit can't be raised again without
        // privilege, so each case gets a child of its own.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit l{c.soft, c.hard};
            // Status 77 tells the parent to skip this case. The child leaves through _exit so that
            // it doesn't run the test program's exit handlers or write its buffered output a
            // second time.
            if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(77);  // this machine won't allow that hard limit
            raise_open_file_limit();
            rlimit after{};
            ::getrlimit(RLIMIT_NOFILE, &after);
            ::_exit(after.rlim_cur == c.expected && after.rlim_max == c.hard ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Any other ending counts as a failure, a child killed by a signal included.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) continue;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.soft << "/" << c.hard;
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(TrayEvents, OnlyALeftButtonReleaseShowsTheWindow) {
    using shell::gtk::TrayButton;
    using shell::gtk::TrayButtonState;
    using shell::gtk::TrayEvent;
    using K = TrayEvent::Kind;
    // A press and its release arrive as separate click events, so reacting to the release alone
    // shows the window once. The rows change one thing at a time from the accepted event: the
    // state, the button, then the kind.
    struct Case {
        TrayEvent event;
        bool shows;
    } cases[] = {
        {{K::click, TrayButton::left, TrayButtonState::up}, true},
        {{K::click, TrayButton::left, TrayButtonState::down}, false},
        {{K::click, TrayButton::right, TrayButtonState::up}, false},
        {{K::click, TrayButton::middle, TrayButtonState::up}, false},
        {{K::double_click, TrayButton::left, TrayButtonState::up}, false},
        {{K::enter, TrayButton::left, TrayButtonState::up}, false},
        {{K::move, TrayButton::left, TrayButtonState::up}, false},
        {{K::leave, TrayButton::left, TrayButtonState::up}, false},
        {{K::scroll, TrayButton::left, TrayButtonState::up}, false},
    };
    for (const auto& c : cases) {
        // A new app for each row, so a window shown by an earlier event can't be counted again.
        testing_support::TestApp app;
        on_tray_event(app, c.event);
        EXPECT_EQ(app.recorded().shown_windows.size(), c.shows ? 1u : 0u) << static_cast<int>(c.event.kind);
        if (c.shows) {
            EXPECT_EQ(app.recorded().shown_windows[0], "main");
        }
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(CommandTable, HoldsEveryCommandWithHowItRuns) {
    // Expected to run on the thread that calls the table, so a command that can block belongs in
    // the other list.
    const std::vector<std::string> sync = {
        "open_url", "set_inbox_count", "about_read", "install_cli", "daemon_stream_open", "daemon_stream_close",
        "pty_view_open", "pty_view_write", "pty_view_resize", "pty_view_copy", "pty_view_paste",
        "setup_install_attach", "setup_install_write", "setup_install_resize", "app_update_status",
        "app_update_dismiss", "app_restart"};
    const std::vector<std::string> task = {
        "daemon_connect", "daemon_request", "daemon_stream_send", "pty_view_focus", "pty_view_close", "pty_view_status",
        "setup_detect", "setup_install_start", "app_update_check", "app_update_install", "app_stable_check",
        "app_return_to_stable", "app_release_build_install"};
    const auto& table = command_table();
    // An unknown name gives no value, which equals neither true nor false, so a command missing
    // from the table fails here as well.
    for (const auto& name : sync) EXPECT_EQ(table.is_task(name), std::optional<bool>(false)) << name;
    for (const auto& name : task) EXPECT_EQ(table.is_task(name), std::optional<bool>(true)) << name;
    // Catches the other direction: 17 and 13 names make 30, and a command added to the table
    // without being listed here breaks the sum.
    EXPECT_EQ(table.size(), sync.size() + task.size());
}

// Only a render node means a GPU: a display-only card, an empty or a missing folder leave GL to software.
TEST(Painting, ARenderNodeIsWhatTellsAGpuIsThere) {
    // Ordinary files stand in for the devices, so the answer rests on the file names alone. The
    // number after renderD doesn't matter, and a card0 beside it doesn't hide it.
    struct Case {
        std::vector<std::string> devices;
        bool gpu;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"card0"}, false},
        {{"card0", "renderD128"}, true},
        {{"renderD129"}, true},
        {{"by-path"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& d : c.devices) std::ofstream(dir / d).put('\n');
        EXPECT_EQ(shell::gtk::has_render_node(dir.path()), c.gpu) << testing::PrintToString(c.devices);
    }
    TempDir dir;
    // A missing folder has to answer false rather than throw, since a machine without graphics
    // devices may not have one.
    EXPECT_FALSE(shell::gtk::has_render_node(dir / "missing"));
}

}  // namespace
}  // namespace velmora
