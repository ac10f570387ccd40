// Update checks and installs end to end: the stand-in engine answers the gate, a feed on 127.0.0.1 serves
// signed packages made at test time, and a fake installed tree in a temporary folder is replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "daemon/engine.h"
#include "lib.h"
#include "support/standin.h"
#include "support/test_app.h"
#include "support/updates_support.h"
#include "updates/check.h"
#include "updates/http.h"
#include "updates/release.h"
#include "updates/state.h"
#include "util/text.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using testing_support::FeedServer;
using testing_support::TestApp;

// Each test gets its own home, engine, feed server, key pairs and installed tree, so none sees
// another's state. Tests that need another running version replace `app` and keep the rest.
class UpdatesCheck : public ::testing::Test {
protected:
    // Declared first, so destroyed last: members go in reverse order, and the application, the
    // server and the engine are gone before their folder is removed.
    testing_support::TempDir dir;
    fs::path home = dir / "home";
    fs::path data = dir / "data";
    fs::path prefix = dir / "opt" / "velmora";
    // Declared before `engine`, so the old environment comes back only after the daemon has been
    // stopped.
    testing_support::ScopedEnv env;
    std::optional<testing_support::StandinDaemon> engine;
    testing_support::MinisignKeys keys = testing_support::make_keys(dir / "keys", "maker");
    // A second pair, so a test can tell which of the two configured keys a feed is checked
    // against.
    testing_support::MinisignKeys release_keys = testing_support::make_keys(dir / "keys", "release");
    FeedServer server;
    const std::string base = "/velmora/downloads/desktop/";
    std::unique_ptr<TestApp> app;

    void SetUp() override {
        fs::create_directories(home);
        env.set("VELMORA_HOME", home.string());
        env.set("VELMORA_BIN", testing_support::standin_executable().string());
        // An air-gap setting in the environment of whoever runs the tests would otherwise turn
        // updates off for all of them.
        env.unset("VELMORA_AIRGAP");
        auto started = testing_support::StandinDaemon::start(
            home, {{"VELMORA_STANDIN_CONTROL", "1"}, {"VELMORA_STANDIN_STAFF", "1"}});
        ASSERT_TRUE(started) << started.error();
        // StandinDaemon can be moved but not assigned, so it is built in place in the optional.
        engine.emplace(std::move(*started));
        testing_support::make_installed_tree(prefix, "0.2.5");
        app = make_app("0.2.5");
    }

    // The version is only what the application believes it is running; the tree at `prefix` is not
    // touched, so the two can differ. A new app starts with an empty record and fresh install
    // state, but shares the state file and the feed with the one before. The managed objects must
    // be in place before a command is called.
    std::unique_ptr<TestApp> make_app(const std::string& version) {
        auto a = std::make_unique<TestApp>(testing_support::update_config(version, server.url(base + "latest.json"),
                                                                          keys.pubkey, release_keys.pubkey, prefix),
                                           data);
        a->manage<daemon::Engine>();
        a->manage<updates::Installs>();
        a->manage<updates::Seen>();
        // Where the launch step puts the state file.
        a->state<updates::Seen>().lock()->path = data / "app-update.json";
        return a;
    }

    // Publishes `version` on the feed at `feed` (relative to the desktop folder), signed with `with`.
    std::string publish(const std::string& feed, const std::string& version, const testing_support::MinisignKeys& with,
                        FeedServer::Response package = {}) {
        // Random bytes hardly compress, so the package stays near 200000 bytes: large enough to be
        // held after 1000 bytes and to arrive in more than one piece. The fixed seed gives the
        // same blob on every run.
        std::string blob(200000, '\0');
        std::mt19937 random(3);
        for (auto& c : blob) c = static_cast<char>(random());
        std::string pkg = testing_support::make_package(dir.path(), version, {{"Resources/blob", blob}});
        std::string pkg_path = "/pkg/" + version + ".tar.gz";
        package.body = pkg;
        // The caller's response decides status, length header and hold; its body has just been
        // replaced by the package.
        server.set(pkg_path, package);
        // The signature covers the package bytes, and its trusted comment names the version, so
        // feed, comment and package agree unless a test changes one of them afterwards.
        server.set(base + feed, {200, testing_support::feed_json(version, server.url(pkg_path),
                                                                 testing_support::sign(with, pkg, dir.path(), false,
                                                                                       testing_support::release_comment(version)))});
        return pkg;
    }

    shell::Result call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        return testing_support::call_command(*app, name, args);
    }
    // Each call parses the whole record again, so counts in a test add up over its steps until
    // `app` is replaced.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        for (auto& [name, payload] : app->recorded().events) {
            EXPECT_EQ(name, "app-update");
            out.push_back(nlohmann::json::parse(payload));
        }
        return out;
    }
    // None when the file doesn't exist, which is the case until a check has saved its time.
    std::optional<updates::Record> state_file() {
        auto text = util::read_file(data / "app-update.json");
        if (!text) return std::nullopt;
        return updates::parse_record(*text);
    }
    // Changes the answer of the running engine, so the next question put to it sees the new right
    // without a restart.
    void set_staff(bool staff) {
        testing_support::standin_control(home, "PATCH", "/_control/state",
                                         nlohmann::json{{"debug", {{"staff", staff}, {"enabled", false}}}}.dump());
    }
    // Tells a fetched package from a mere look at the feed, which is also in the request log.
    bool packages_fetched() {
        for (auto& p : server.requests())
            if (p.starts_with("/pkg/")) return true;
        return false;
    }
};

TEST_F(UpdatesCheck, OnDemandCheckInstallsANewerVersion) {
    publish("latest.json", "0.3.0", keys);
    // Taken before the call and cut to whole seconds below, like the saved time, so a check within
    // the same second still compares as equal.
    auto before = std::chrono::system_clock::now();
    auto r = call("app_update_check");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["pending"], "0.3.0");
    EXPECT_EQ((*r)["checking"], false);
    auto ev = events();
    // One event as the check starts and one as it ends; the pending version appears only in the
    // second.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["checking"], true);
    EXPECT_EQ(ev[0]["pending"], nullptr);
    EXPECT_EQ(ev[1]["checking"], false);
    EXPECT_EQ(ev[1]["pending"], "0.3.0");
    auto saved = state_file();
    ASSERT_TRUE(saved && saved->last_checked);
    EXPECT_GE(*saved->last_checked,
              uint64_t(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()));
    EXPECT_EQ((*r)["last_checked"], *saved->last_checked);

    // The installed tree now runs the new version as a new process, and a restart is asked of the shell.
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.3.0\n");
    // The restart is only counted by TestApp; the test process goes on.
    EXPECT_EQ(call("app_restart").value(), nullptr);
    EXPECT_EQ(app->recorded().restarts, 1);

    // Pending: the gate still runs, nothing is fetched, the time is refreshed, one event.
    size_t asked = server.requests().size();
    r = call("app_update_check");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["pending"], "0.3.0");
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_EQ(events().size(), 3u);
    // The staff install answers the pending version too.
    EXPECT_EQ(call("app_update_install").value(), "0.3.0");
}

TEST_F(UpdatesCheck, CheckOutcomes) {
    // Nothing newer: two events, the time saved.
    publish("latest.json", "0.2.5", keys);
    auto r = call("app_update_check");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["pending"], nullptr);
    EXPECT_EQ(events().size(), 2u);
    ASSERT_TRUE(state_file() && state_file()->last_checked);
    // The time as the application remembers it, kept for comparison once the file has been
    // overwritten.
    const auto checked = *state_file()->last_checked;

    // The install fails: two events, the time not saved, the component's text.
    publish("latest.json", "0.3.0", keys);
    // Only the package route changes; the feed still offers 0.3.0, so the check gets as far as the
    // download before it fails.
    server.set("/pkg/0.3.0.tar.gz", {404, "gone"});
    // The marker time 1 would be lost if the failed check saved anything. The final event still
    // carries `checked`, so it reports the remembered time and not the file's.
    std::ofstream(data / "app-update.json") << R"({"last_version":"0.2.5","last_checked":1})";
    r = call("app_update_check");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`Download request failed with status: 404 Not Found`");
    auto ev = events();
    // Two from the first check and two from this one, so index 3 is the end of the failed check.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[3]["checking"], false);
    EXPECT_EQ(ev[3]["last_checked"], checked);
    EXPECT_EQ(state_file()->last_checked, 1u);
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.2.5\n");

    // Another install running: one event after, the error.
    {
        // Occupies the single install slot as a running install would, until `held` goes out of
        // scope at the end of the block.
        auto held = app->state<updates::Installs>().begin();
        r = call("app_update_check");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "an app update is already being installed");
        EXPECT_EQ(events().size(), 5u);
    }

    // The gate refuses: nothing emitted, nothing saved.
    env.set("VELMORA_AIRGAP", "yes");
    r = call("app_update_check");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "updates are off on this machine (air-gapped or app_updates off)");
    EXPECT_EQ(events().size(), 5u);
    // Cleared so that the next refusal can only come from what the engine reports.
    env.unset("VELMORA_AIRGAP");

    // An air-gapped repository known to the engine turns updates off.
    testing_support::standin_control(
        home, "PATCH", "/_control/state",
        R"({"repos":[{"repo_root":"/srv/a b"}],"config":{"user":{},"repos":{"/srv/a b":{"airgap":true}}}})");
    // One air-gapped repository is enough, even with an empty user configuration. Its root
    // contains a space, so the path has to reach the engine intact for its setting to be found.
    EXPECT_EQ(call("app_update_check").error(), "updates are off on this machine (air-gapped or app_updates off)");
}

TEST_F(UpdatesCheck, ASignatureThatDoesNotVerifyInstallsNothing) {
    // The feed keeps the signature of the 0.3.0 package; only the bytes behind the address change
    // below.
    publish("latest.json", "0.3.0", keys);
    // The package is replaced after signing.
    server.set("/pkg/0.3.0.tar.gz", {200, testing_support::make_package(dir.path(), "6.6.6")});
    auto r = call("app_update_check");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update's signature does not match its contents");
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.2.5\n");
    // A failed install must give the slot back, or each later attempt would be refused as already
    // running.
    EXPECT_EQ(app->state<updates::Installs>().state().kind, updates::Installs::State::Kind::Idle);
}

TEST_F(UpdatesCheck, BackgroundCheckNotifiesOnlyWhenTheWindowIsNotShown) {
    for (bool shown : {false, true}) {
        // The first pass installs 0.3.0, so the second needs the old tree and a new app with
        // nothing pending and no notifications.
        testing_support::make_installed_tree(prefix, "0.2.5");
        app = make_app("0.2.5");
        // The second value is the opposite of `shown`: true for the pass that expects a
        // notification, false for the one that doesn't. It is set in both passes, never empty.
        app->set_window(shell::App::WindowLook{true, !shown ? std::optional<bool>(true) : std::optional<bool>(false)});
        publish("latest.json", "0.3.0", keys);
        updates::background_check(*app, home, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        // recorded() returns a copy, so the list can be read without the app's lock.
        auto notes = app->recorded().notifications;
        if (shown) {
            EXPECT_TRUE(notes.empty());
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].first, "velmora updated");
            EXPECT_EQ(notes[0].second, "velmora 0.3.0 is installed. Restart velmora to update.");
        }
    }
}

TEST_F(UpdatesCheck, BackgroundFailureIsOneLineOnStandardError) {
    // Stopping the daemon isn't enough: with a usable VELMORA_BIN the application could start
    // another. The path set next doesn't exist.
    engine->stop();
    env.set("VELMORA_BIN", (dir / "no-engine").string());
    testing::internal::CaptureStderr();
    updates::background_check(*app, home, std::chrono::steady_clock::now());
    std::string err = testing::internal::GetCapturedStderr();
    // Only the end is compared, since other output may come before it on standard error.
    EXPECT_TRUE(err.ends_with("velmora: update check: the velmora engine isn't answering, so whether updates are on "
                              "isn't known\n"))
        << err;
    // A background failure stays out of the interface: neither a notification nor an event tells
    // of it.
    EXPECT_TRUE(app->recorded().notifications.empty());
    EXPECT_TRUE(app->recorded().events.empty());
}

TEST_F(UpdatesCheck, ConcurrentInstallsAreRefused) {
    FeedServer::Response hold;
    // Far below the size of the package, so the first install is certain to stop in the middle of
    // its download.
    hold.hold_after = 1000;
    publish("latest.json", "0.3.0", keys, hold);
    // Runs on its own thread because call() returns only when the command has answered, and the
    // download is held.
    auto first = std::async(std::launch::async, [&] { return call("app_update_install"); });
    // From here on the first install is known to be in its download, so the next two calls can't
    // get in before it.
    ASSERT_TRUE(server.wait_held());
    auto second = call("app_update_install");
    auto check = call("app_update_check");
    // Released before the results are examined: a failing ASSERT leaves the test, and the future
    // of std::async then waits in its destructor for a download that would still be held.
    server.release();
    auto done = first.get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "an app update is already being installed");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "an app update is already being installed");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "0.3.0");
    // The refused attempts did no harm: the version is pending, and asking again answers it.
    EXPECT_EQ(call("app_update_install").value(), "0.3.0");
}

TEST_F(UpdatesCheck, StaffCommandsAreRefusedToOthers) {
    // This goes to the engine and not to the feed server, so it doesn't show up in the requests
    // checked below.
    set_staff(false);
    publish("latest.json", "0.3.0", keys);
    for (const char* name : {"app_update_install", "app_stable_check"})
        EXPECT_EQ(call(name).error(), "only velmora staff can update this build from here") << name;
    // The commands that report progress take a channel by id; a real one is passed so that the
    // refusal can't be put down to a bad argument.
    auto [id, channel] = app->make_channel();
    EXPECT_EQ(call("app_release_build_install", {{"onProgress", {{"__velmoraChannel", id}}}}).error(),
              "only velmora staff can update this build from here");
    EXPECT_EQ(call("app_return_to_stable", {{"version", "0.3.0"}, {"onProgress", {{"__velmoraChannel", id}}}}).error(),
              "only velmora staff can update this build from here");
    // The right is checked before the feed is read, so a refused user causes no traffic and sees
    // no progress.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(channel->messages().empty());
}

TEST_F(UpdatesCheck, ReleaseBuildInstallReportsProgress) {
    // Without a Content-Length the total is unknown until the connection closes, and the messages
    // must say so.
    for (bool with_length : {true, false}) {
        testing_support::make_installed_tree(prefix, "0.2.5");
        // The running version is 0.3.0 while the tree prints 0.2.5, so the script's output shows
        // whether the tree was really replaced.
        app = make_app("0.3.0");
        FeedServer::Response r;
        r.send_length = with_length;
        // The release feed is signed with the release key; the stable one uses `keys`.
        std::string pkg = publish("release/latest.json", "0.3.0+release.12.0123456789ab", release_keys, r);
        auto [id, channel] = app->make_channel();
        auto answer = call("app_release_build_install", {{"onProgress", {{"__velmoraChannel", id}}}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "0.3.0+release.12.0123456789ab");
        auto m = channel->messages();
        // One found, at least two downloading and one installing message.
        ASSERT_GE(m.size(), 4u);
        // Parsing into nlohmann::json sorts the keys, so this compares content only; the order of
        // the keys is checked further down on the records themselves.
        EXPECT_EQ(m.front().dump(), R"({"kind":"found","version":"0.3.0+release.12.0123456789ab"})");
        EXPECT_EQ(m.back().dump(), R"({"kind":"installing"})");
        uint64_t last = 0;
        for (size_t i = 1; i + 1 < m.size(); ++i) {
            EXPECT_EQ(m[i]["kind"], "downloading");
            // Each message must report more than the one before, and the first more than 0, so
            // empty or repeated reports fail.
            EXPECT_GT(m[i]["downloaded"].get<uint64_t>(), last);
            last = m[i]["downloaded"];
            EXPECT_EQ(m[i]["total"], with_length ? nlohmann::json(pkg.size()) : nlohmann::json(nullptr));
        }
        // The last report covers the whole package, also when its size wasn't announced.
        EXPECT_EQ(last, pkg.size());
        EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.3.0+release.12.0123456789ab\n");
        EXPECT_EQ(updates::status(*app)["pending"], "0.3.0+release.12.0123456789ab");
    }
    // The records' own key order.
    EXPECT_EQ(updates::progress_downloading(5, 9).dump(), R"({"kind":"downloading","downloaded":5,"total":9})");
    EXPECT_EQ(updates::progress_downloading(5, std::nullopt).dump(),
              R"({"kind":"downloading","downloaded":5,"total":null})");
    // Already the newest: null, nothing sent.
    app = make_app("0.3.0+release.12.0123456789ab");
    // The feed still offers release 12 from the loop, which is now the running version.
    auto [id, channel] = app->make_channel();
    EXPECT_EQ(call("app_release_build_install", {{"onProgress", {{"__velmoraChannel", id}}}}).value(), nullptr);
    EXPECT_TRUE(channel->messages().empty());
    // An error page instead of the package: found, but nothing downloading.
    app = make_app("0.3.0");
    // Publishes a valid feed entry and signature; the package route is then replaced by a long
    // error page. Its 300000 bytes would produce downloading messages if the body were reported
    // before the status was looked at.
    publish("release/latest.json", "0.3.0+release.13.0123456789ab", release_keys, {404, ""});
    server.set("/pkg/0.3.0+release.13.0123456789ab.tar.gz", {404, std::string(300000, 'x')});
    {
        // The block allows the names id and channel to be declared again.
        auto [id, channel] = app->make_channel();
        auto answer = call("app_release_build_install", {{"onProgress", {{"__velmoraChannel", id}}}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "`Download request failed with status: 404 Not Found`");
        auto m = channel->messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0]["kind"], "found");
    }
}

// A crash mid-install leaves its staging folder; the next start removes it, whatever kind of build it is.
TEST_F(UpdatesCheck, TheNextStartRemovesWhatACrashedInstallLeft) {
    // Yields a process id that was real and is now unused. The child leaves by _exit, so it runs
    // none of the test program's exit handlers.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    // Until it is reaped, the ended child is a zombie and its id still counts as an existing
    // process for kill(pid, 0).
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // Staging folders lie beside the installed tree and end in the id of the process that made
    // them: for process 4242 it is opt/.velmora.update-4242.
    fs::path left = prefix.parent_path() / (".velmora.update-" + std::to_string(dead));
    fs::create_directories(left / "tree" / "bin");
    app = make_app("0.3.0-rc.1");
    updates::check_in_background(*app, home);
    // The removal happens in the background, so the test looks every 20 ms and gives up after 30
    // seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(left) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(left));
    // Only the leftover goes; the installed tree next to it is unchanged.
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.2.5\n");
}

TEST_F(UpdatesCheck, StaffRightsWithdrawnDuringTheDownload) {
    app = make_app("0.3.0");
    FeedServer::Response hold;
    // Holds the download open so that the right can be withdrawn at a known point, after the
    // command has passed its first check.
    hold.hold_after = 1000;
    publish("release/latest.json", "0.3.0+release.12.0123456789ab", release_keys, hold);
    auto [id, channel] = app->make_channel();
    auto running = std::async(std::launch::async, [&, id = id] { return call("app_release_build_install", {{"onProgress", {{"__velmoraChannel", id}}}}); });
    ASSERT_TRUE(server.wait_held());
    // The order is fixed: the right is gone before the rest of the package arrives, so only a
    // second check after the download can notice it.
    set_staff(false);
    server.release();
    auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "only velmora staff can update this build from here");
    auto m = channel->messages();
    // The found message and at least one report of progress show that the download had begun
    // before the refusal.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0]["kind"], "found");
    // No installing message may appear, since the refusal comes before the tree is touched.
    for (size_t i = 1; i < m.size(); ++i) EXPECT_EQ(m[i]["kind"], "downloading");
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.2.5\n");
    EXPECT_EQ(app->state<updates::Installs>().state().kind, updates::Installs::State::Kind::Idle);
}

TEST_F(UpdatesCheck, ReturnToStable) {
    app = make_app("0.3.0+release.12.0123456789ab");
    // Older than the running release build, so this return is a downgrade that an ordinary check
    // wouldn't offer.
    publish("latest.json", "0.2.0", keys);
    EXPECT_EQ(call("app_stable_check").value(), "0.2.0");
    auto [id, channel] = app->make_channel();
    // The version is the one the user agreed to. If the feed has moved on since, the command
    // refuses instead of installing something else.
    auto r = call("app_return_to_stable", {{"version", "0.2.1"}, {"onProgress", {{"__velmoraChannel", id}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the stable release is now 0.2.0, not 0.2.1; check again");
    // The feed was read to learn the current version, but the mismatch stopped the command before
    // the package.
    EXPECT_FALSE(packages_fetched());
    EXPECT_TRUE(channel->messages().empty());
    r = call("app_return_to_stable", {{"version", "0.2.0"}, {"onProgress", {{"__velmoraChannel", id}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "0.2.0");
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.2.0\n");

    // An ordinary build: the stable check and the return answer null, and nothing is downloaded.
    testing_support::make_installed_tree(prefix, "0.3.0");
    app = make_app("0.3.0");
    // Neither the signature nor the package route is real, so an attempt to install would end in
    // an error and not in null.
    server.set(base + "latest.json", {200, testing_support::feed_json("0.3.1", server.url("/pkg/x"), "x")});
    EXPECT_EQ(call("app_stable_check").value(), nullptr);
    auto [id2, channel2] = app->make_channel();
    EXPECT_EQ(call("app_return_to_stable", {{"version", "0.3.1"}, {"onProgress", {{"__velmoraChannel", id2}}}}).value(), nullptr);
    EXPECT_TRUE(channel2->messages().empty());

    // A stable feed naming a pre-release.
    server.set(base + "latest.json", {200, testing_support::feed_json("0.3.0-rc.1", server.url("/pkg/x"), "x")});
    // The same ordinary build got null for 0.3.1, so the feed's version is judged even where there
    // is nothing to return from.
    EXPECT_EQ(call("app_stable_check").error(), "the stable feed names \"0.3.0-rc.1\", not a stable release");
}

TEST_F(UpdatesCheck, ReleaseFeedNeedsAFeedEndingInLatestJson) {
    // The path of the release feed is derived from a feed address ending in latest.json, and this
    // one ends in a query. make_app can't be used, as it fixes the address.
    auto config = testing_support::update_config("0.3.0", server.url("/feed.json?x=1"), keys.pubkey,
                                                 release_keys.pubkey, prefix);
    app = std::make_unique<TestApp>(config, data);
    app->manage<daemon::Engine>();
    app->manage<updates::Installs>();
    app->manage<updates::Seen>();
    auto [id, channel] = app->make_channel();
    EXPECT_EQ(call("app_release_build_install", {{"onProgress", {{"__velmoraChannel", id}}}}).error(),
              "this build's update feed has no release feed");
    // The refusal must not leave the install slot taken.
    EXPECT_EQ(app->state<updates::Installs>().state().kind, updates::Installs::State::Kind::Idle);
}

// Uses no fixture, since the download function needs neither an engine nor an application.
TEST(UpdatesHttp, AProgressReceiverThatFailsStopsTheDownloadWithItsReason) {
    FeedServer server;
    server.set("/pkg", {200, std::string(200000, 'x')});
    int pieces = 0;
    testing_support::TempDir dir;
    // The descriptor belongs to the test, which opens it before the download and closes it
    // afterwards.
    int fd = ::open((dir / "pkg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto got = updates::http_download(server.url("/pkg"), fd, [&](size_t, std::optional<uint64_t>) {
        // Counted before the throw, so a final count of 1 shows that the receiver wasn't called
        // again after it failed.
        ++pieces;
        throw std::runtime_error("the progress channel is gone");
    });
    ::close(fd);
    ASSERT_FALSE(got.has_value());
    // The exception doesn't pass through the download; its text comes back as the error.
    EXPECT_EQ(got.error().text, "the progress channel is gone");
    EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace velmora
