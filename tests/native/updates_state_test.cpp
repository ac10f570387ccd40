// The update state file, the status record, the "app-update" event and one install at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "daemon/engine.h"
#include "lib.h"
#include "support/test_app.h"
#include "support/updates_support.h"
#include "updates/check.h"
#include "updates/kinds.h"
#include "updates/state.h"
#include "util/text.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using testing_support::call_command;
using testing_support::TestApp;

// The tests fetch Installs and Seen back with app->state, so both are registered before the app is
// handed out. The key arguments stay empty, which makes this a build without an update key: the
// launch test relies on that to have its background check refused.
std::unique_ptr<TestApp> make_app(const std::string& version, const fs::path& data_dir) {
    auto app = std::make_unique<TestApp>(
        testing_support::update_config(version, "https://velmora.dev/velmora/downloads/desktop/latest.json", "", "",
                                       ""),
        data_dir);
    app->manage<daemon::Engine>();
    app->manage<updates::Installs>();
    app->manage<updates::Seen>();
    return app;
}

// Returns the text only after run has finished, so it suits code that writes before it returns.
// Output from a background thread needs StderrFile instead. Google Test allows one capture of
// standard error at a time, so calls must not be nested.
std::string captured(const std::function<void()>& run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

// Standard error sent to a file that the test can read while the code under test goes on writing.
class StderrFile {
public:
    // Flushes first, so text already buffered goes to the old target and not into the file.
    explicit StderrFile(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        // This copy is the only way back to the original standard error, so it must be taken
        // before dup2 replaces descriptor 2.
        saved_ = ::dup(2);
        // The close-on-exec flag belongs to fd alone. dup2 does not copy it, so descriptor 2 stays
        // open in a program started meanwhile.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Flushes before switching back, or text still buffered would miss the file. A thread that
    // writes after this point reaches the original standard error.
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // Reads through the path each time, so the offset of the writing descriptor is not touched. A
    // file that can't be read counts as empty text.
    std::string text() const { return util::read_file(file_).value_or(""); }
    // Polls up to 2000 times with 10 ms pauses, about 20 seconds, and returns as soon as the text
    // is there. A time-out gives false and leaves the failure to the caller's assertion.
    bool wait_for(const std::string& part) const {
        for (int i = 0; i < 2000; ++i) {
            if (text().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    fs::path file_;
    int saved_;
};

// One bad field makes the whole record unreadable, while a missing field, a null version or an
// unknown key does not.
TEST(UpdatesState, RecordsAreReadStrictly) {
    struct Case {
        const char* text;
        // When this is false the two columns after it are not looked at, as the loop moves on
        // before reading the record.
        bool readable;
        std::optional<std::string> version;
        std::optional<uint64_t> checked;
    };
    // 18446744073709551615 is the largest uint64_t. It has to come back exactly, which a detour
    // through a double would not give.
    const Case cases[] = {
        {R"({"last_version":"0.2.5","last_checked":1700000000})", true, "0.2.5", 1700000000},
        {R"({"last_version":null})", true, {}, {}},
        {R"({})", true, {}, {}},
        {R"({"last_checked":18446744073709551615,"other":[1,2]})", true, {}, 18446744073709551615ull},
        {R"({"last_checked":-1})", false, {}, {}},
        {R"({"last_checked":1.5})", false, {}, {}},
        {R"({"last_checked":"5"})", false, {}, {}},
        {R"({"last_version":3})", false, {}, {}},
        {R"({"last_version":"a","last_version":"b"})", false, {}, {}},
        {R"([])", false, {}, {}},
        {"not json", false, {}, {}},
        {"{\"last_version\":\"\xff\"}", false, {}, {}},
    };
    for (const auto& c : cases) {
        auto r = updates::parse_record(c.text);
        ASSERT_EQ(r.has_value(), c.readable) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->last_version, c.version) << c.text;
        EXPECT_EQ(r->last_checked, c.checked) << c.text;
    }
    // The exact text is compared, so key order and the lack of spaces are part of what is checked.
    EXPECT_EQ(updates::render_record({"0.2.5", 17}), R"({"last_version":"0.2.5","last_checked":17})");
    // Empty values are written as null, not left out.
    EXPECT_EQ(updates::render_record({}), R"({"last_version":null,"last_checked":null})");
}

TEST(UpdatesState, SaveWritesTheWholeFileThroughOneRename) {
    testing_support::TempDir dir;
    updates::SeenState s;
    // Neither "deep" nor "er" exists yet, so save has to create the folders itself.
    s.path = dir / "deep" / "er" / "app-update.json";
    s.last_version = "0.2.5";
    s.last_checked = 42;
    s.updated = "0.2.5";  // never written
    EXPECT_EQ(captured([&] { s.save(); }), "");
    EXPECT_EQ(util::read_file(*s.path).value(), R"({"last_version":"0.2.5","last_checked":42})");
    // The distance between the begin and end iterators is the number of entries. One means that no
    // temporary file stayed beside the record.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.path->parent_path()), fs::directory_iterator()), 1);

    // Without a path there is nowhere to save, and save returns without a message.
    updates::SeenState nowhere;
    nowhere.last_version = "1.0.0";
    EXPECT_EQ(captured([&] { nowhere.save(); }), "");
}

TEST(UpdatesState, AFailedSaveKeepsTheOldFileAndSaysSo) {
    testing_support::TempDir dir;
    // A regular file where the folder should be.
    std::ofstream(dir / "blocker") << "x";
    updates::SeenState s;
    // The parent of this path is a regular file, so the save fails with "not a directory". The
    // expected message is built from the error code, so it follows the wording of the C library in
    // use.
    s.path = dir / "blocker" / "app-update.json";
    s.last_version = "0.2.5";
    EXPECT_EQ(captured([&] { s.save(); }),
              "velmora: couldn't save " + s.path->string() + ": " + std::make_error_code(std::errc::not_a_directory).message() + "\n");

    // A write that fails part-way (the file-size limit): the old file stays whole, no ".part" is left.
    fs::path file = dir / "app-update.json";
    // The unnamed stream is destroyed at the end of the statement, so the old record is on disk
    // before save runs.
    std::ofstream(file) << R"({"last_version":"0.1.0","last_checked":1})";
    s.path = file;
    // The version alone has 6 + 300 = 306 characters, so the record can't fit under the 200-byte
    // limit set below.
    s.last_version = "0.2.5-" + std::string(300, 'a');
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ would kill the test process. While it is ignored, the write fails with an
    // error that save can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Copies the old limits and lowers just the soft one, so it can be raised again without
    // privileges.
    struct rlimit small = old;
    small.rlim_cur = 200;  // more than the error line, less than the record
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The captured standard error is a regular file too, under the same limit, which is why the
    // limit must leave room for the error line. Limit and handler are put back before the checks,
    // so a failure report is not cut short.
    std::string err = captured([&] { s.save(); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(err, "velmora: couldn't save " + file.string() + ": File too large\n");
    EXPECT_EQ(util::read_file(file).value(), R"({"last_version":"0.1.0","last_checked":1})");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // blocker + file
}

TEST(UpdatesState, AProcessKilledWhileSavingLeavesTheOldFileWhole) {
    testing_support::TempDir dir;
    fs::path file = dir / "app-update.json";
    const std::string old_text = R"({"last_version":"0.1.0","last_checked":1})";
    std::ofstream(file) << old_text;
    // The limit and the fatal signal are confined to a child, so the test process survives to
    // inspect the file.
    pid_t child = ::fork();
    if (child == 0) {
        // Killed by SIGXFSZ in the middle of writing the temporary file.
        struct rlimit small{10, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::signal(SIGXFSZ, SIG_DFL);
        updates::SeenState s;
        s.path = file;
        s.last_version = "0.2.5-a-rather-long-version-text";
        // Had save returned, the child would end normally through _exit and WIFSIGNALED below
        // would be false. So the test can't pass without the kill.
        s.save();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG has a meaning only for a child that a signal ended, hence the assertion first.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(util::read_file(file).value(), old_text);
    EXPECT_EQ(updates::parse_record(util::read_file(file).value())->last_version, "0.1.0");
}

TEST(UpdatesState, OneInstallAtATime) {
    testing_support::TempDir dir;
    auto app = make_app("0.2.5", dir.path());
    auto& installs = app->state<updates::Installs>();
    {
        // The slot stays taken for as long as this result lives, up to the closing brace.
        auto first = installs.begin();
        ASSERT_EQ(first.kind, updates::Installs::Begin::Kind::Start);
        // A second begin answers Busy at once instead of waiting, and dropping that answer does
        // not free the slot: the status below still says checking.
        EXPECT_EQ(installs.begin().kind, updates::Installs::Begin::Kind::Busy);
        EXPECT_EQ(updates::status(*app)["checking"], true);
        // Dropped without done: back to idle.
    }
    EXPECT_EQ(installs.state().kind, updates::Installs::State::Kind::Idle);
    {
        auto b = installs.begin();
        // Finishing without a version returns the slot to idle. Finishing with one would make it
        // pending. The guard is moved from, so it is used up by this call.
        std::move(*b.guard).done(std::nullopt);
    }
    EXPECT_EQ(installs.state().kind, updates::Installs::State::Kind::Idle);

    // Many at once: exactly one runs its work.
    std::atomic<int> ran{0}, busy{0};
    // The threads spin on this flag, so they ask for the slot at nearly the same time and not in
    // the order of their creation.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::promise<void> release;
    // The one running work waits on this future and so keeps the slot taken until the other
    // threads have been refused.
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            auto r = updates::exclusive(*app, [&]() -> updates::InstallResult {
                ++ran;
                released.wait();
                return std::optional<std::string>("0.3.0");
            });
            // Counts just this error, so a refusal for another reason would leave busy below 7.
            if (!r && r.error() == updates::kAlreadyInstalling) ++busy;
        });
    }
    go = true;
    // Waits up to about 10 seconds for 1 running and 7 refused. Releasing sooner could let a slow
    // thread find the version pending: it would get "0.3.0" as a success and be counted in neither
    // number.
    for (int i = 0; i < 2000 && ran + busy < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Done even after a time-out, since the running work would otherwise block and the joins would
    // never return.
    release.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(busy, 7);

    // Pending: every later install answers the version without running.
    bool ran_again = false;
    auto r = updates::exclusive(*app, [&]() -> updates::InstallResult {
        ran_again = true;
        return std::optional<std::string>("9.9.9");
    });
    EXPECT_FALSE(ran_again);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::optional<std::string>("0.3.0"));
    EXPECT_EQ(updates::status(*app)["pending"], "0.3.0");

    // A work that throws (a failed task) leaves the install slot idle.
    auto app2 = make_app("0.2.5", dir.path());
    // Needs a fresh app: the first one has a pending version and would not call the work at all.
    // The exception passes through exclusive to its caller.
    EXPECT_THROW(updates::exclusive(*app2, []() -> updates::InstallResult { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(app2->state<updates::Installs>().state().kind, updates::Installs::State::Kind::Idle);
}

TEST(UpdatesState, StatusDismissAndRestartCommands) {
    testing_support::TempDir dir;
    auto app = make_app("0.3.0", dir.path());
    EXPECT_EQ(call_command(*app, "app_update_status").value().dump(),
              R"({"version":"0.3.0","automatic":true,"pending":null,"updated":null,"last_checked":null,"checking":false})");
    {
        // The lock is held for this block only, because the dismiss command below has to change
        // the same state.
        auto seen = app->state<updates::Seen>().lock();
        seen->updated = "0.3.0";
        seen->last_checked = 5;
    }
    // Held to the end of the test, so the event reports checking as true. It also shows that
    // dismissing and restarting work during an install.
    auto busy = app->state<updates::Installs>().begin();
    // Clears updated but keeps last_checked, then sends the full status as the event's payload.
    EXPECT_EQ(call_command(*app, "app_update_dismiss").value(), nullptr);
    auto events = app->recorded().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "app-update");
    EXPECT_EQ(events[0].second,
              R"({"version":"0.3.0","automatic":true,"pending":null,"updated":null,"last_checked":5,"checking":true})");
    EXPECT_FALSE(fs::exists(dir / "app-update.json"));  // dismiss writes nothing

    EXPECT_EQ(call_command(*app, "app_restart").value(), nullptr);
    EXPECT_EQ(app->recorded().restarts, 1);

    // Release-branch builds and release candidates don't update by themselves, and for the
    // candidate even an explicit check is refused with an error.
    auto rb = make_app("0.3.0+release.42.0123456789ab", dir.path());
    EXPECT_EQ(updates::status(*rb)["automatic"], false);
    auto rc = make_app("0.3.0-rc.1", dir.path());
    EXPECT_EQ(updates::status(*rc)["automatic"], false);
    EXPECT_EQ(call_command(*rc, "app_update_check").error(), "this build doesn't update by itself");
}

TEST(UpdatesState, WindowShown) {
    testing_support::TempDir dir;
    auto app = make_app("0.3.0", dir.path());
    using Look = shell::App::WindowLook;
    struct Case {
        std::optional<Look> look;
        bool shown;
    };
    // The unknown answers differ: an unknown first flag means not shown, while an unknown second
    // flag counts as false, so {true, nullopt} is shown.
    const Case cases[] = {
        {std::nullopt, false},
        {Look{std::nullopt, false}, false},
        {Look{false, false}, false},
        {Look{true, true}, false},
        {Look{true, false}, true},
        {Look{true, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        app->set_window(c.look);
        EXPECT_EQ(updates::window_shown(*app), c.shown);
    }
}

// The launch step reads the old record, compares its version with the running one, and writes a
// new record. Going from 0.2.5 to 0.3.0-beta.1 is reported as an update; an older version, or one
// that differs only after the plus sign, is not.
TEST(UpdatesState, LaunchStepLoadsAndSavesTheStateFile) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // the state file before launch
        const char* running;
        std::optional<std::string> updated;
        std::optional<uint64_t> last_checked;
    };
    // The row running 0.3.0-rc.1+r expects no updated version although it is above 0.2.5. The
    // malformed row loses its valid last_version too, as the record is rejected whole.
    const Case cases[] = {
        {"first launch", std::nullopt, "0.3.0+release.1.0123456789ab", std::nullopt, std::nullopt},
        {"a newer ordinary build", R"({"last_version":"0.2.5","last_checked":77})", "0.3.0-rc.1+r", std::nullopt, 77},
        {"newer, ordinary", R"({"last_version":"0.2.5","last_checked":77})", "0.3.0-beta.1", "0.3.0-beta.1", 77},
        {"older", R"({"last_version":"0.4.0","last_checked":77})", "0.3.0-beta.1", std::nullopt, 77},
        {"only build metadata differs", R"({"last_version":"0.3.0-beta.1+a","last_checked":7})", "0.3.0-beta.1+b",
         std::nullopt, 7},
        {"a malformed file", R"({"last_version":"0.2.5","last_checked":-1})", "0.3.0-beta.1", std::nullopt,
         std::nullopt},
        {"a release-branch build", R"({"last_version":"0.2.5"})", "0.3.0+release.1.0123456789ab", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        if (c.file) std::ofstream(dir / "app-update.json") << *c.file;
        auto app = make_app(c.running, dir.path());
        // Builds that check at launch start their background task; it is refused at once (no update key).
        testing_support::TempDir logs;
        {
            // Redirected before the launch step, since its background thread may write at once.
            // The log sits in a folder of its own, apart from the state file.
            StderrFile err(logs / "stderr");
            updates::check_in_background(*app, dir / "engine");
            const std::string line = "velmora: update check: this build has no update key (a local build)\n";
            if (updates::checks_at_launch(c.running))
                EXPECT_TRUE(err.wait_for(line)) << c.what;
            else
                EXPECT_EQ(err.text(), "") << c.what;
        }
        auto st = updates::status(*app);
        EXPECT_EQ(st["updated"], c.updated ? util::Json(*c.updated) : util::Json(nullptr)) << c.what;
        EXPECT_EQ(st["last_checked"], c.last_checked ? util::Json(*c.last_checked) : util::Json(nullptr)) << c.what;
        // The saved version is the running one in each case, also over a malformed file. A refused
        // check leaves last_checked as it was loaded.
        updates::Record expected{c.running, c.last_checked};
        EXPECT_EQ(util::read_file(dir / "app-update.json").value(), updates::render_record(expected)) << c.what;
    }
}

}  // namespace
}  // namespace velmora
