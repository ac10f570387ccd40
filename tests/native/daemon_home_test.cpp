// The engine home, the child PATH, locating the engine, reading daemon.json, and the process questions,
// against real files and real processes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/home.h"
#include "daemon/info.h"
#include "daemon/process.h"
#include "setup/tool_path.h"
#include "support/standin.h"
#include "support/test_app.h"
#include "util/process.h"

namespace velmora {
namespace {

using testing_support::ScopedEnv;
using testing_support::StandinDaemon;
using testing_support::TempDir;

// Creates the missing parent folders and replaces a file that is already there. The mode is set by
// chmod and not at creation, so the umask does not change it.
void write(const std::filesystem::path& file, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the mode changes or a program is started from it.
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
}

// --- the engine home ---------------------------------------------------------------------------------

TEST(VelmoraHome, FollowsVelmoraHomeThenHome) {
    struct Case {
        std::optional<std::string> velmora_home, home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"/srv/engine", "/home/u", "/srv/engine"},
        {"", "/home/u", ""},  // set but empty is still taken as given
        {std::nullopt, "/home/u", "/home/u/.velmora"},
        {std::nullopt, std::nullopt, ".velmora"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // Both variables are set or removed for each case, so the environment the tests were
        // started in cannot decide the result.
        c.velmora_home ? env.set("VELMORA_HOME", *c.velmora_home) : env.unset("VELMORA_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(daemon::velmora_home(), c.expected) << c.velmora_home.value_or("(unset)");
    }
}

// --- the child PATH ----------------------------------------------------------------------------------

TEST(ChildPath, AppendsTheThreeFoldersOnlyWhenMissing) {
    struct Case {
        std::optional<std::string> path;
        std::string home;
        std::string expected;
    };
    // Missing folders are added at the end in a fixed order: the home's .local/bin, then
    // /opt/homebrew/bin, then /usr/local/bin. In the second case /usr/local/bin is already listed,
    // so it keeps its place and the other two follow. Existing entries are not rewritten, even
    // when spelled with a double or trailing slash.
    const Case cases[] = {
        {std::nullopt, "/home/u", "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
        {"/usr/bin:/usr/local/bin", "/home/u", "/usr/bin:/usr/local/bin:/home/u/.local/bin:/opt/homebrew/bin"},
        // the same folder written differently is still the same folder
        {"/b:/usr//local/bin/:/a", "/home/u", "/b:/usr//local/bin/:/a:/home/u/.local/bin:/opt/homebrew/bin"},
        {"/home/u/.local/bin/:/opt/homebrew/bin", "/home/u", "/home/u/.local/bin/:/opt/homebrew/bin:/usr/local/bin"},
        // empty entries stay where they are
        {"/x::/y", "/h", "/x::/y:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
        {std::nullopt, "", ".local/bin:/opt/homebrew/bin:/usr/local/bin"},
    };
    for (const auto& c : cases) {
        auto got = daemon::child_path(c.path, c.home);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected) << c.path.value_or("(unset)");
    }
}

// A colon separates PATH entries, so /home/a:b/.local/bin would be read as the two entries /home/a
// and b/.local/bin. The call must fail instead of returning such a list.
TEST(ChildPath, AHomeWithAColonCannotBeJoined) {
    auto got = daemon::child_path("/usr/bin", "/home/a:b");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("PATH: ")) << got.error();
}

// --- locating the engine -----------------------------------------------------------------------------

TEST(FindVelmora, VelmoraBinWinsUncheckedThenTheFirstRegularFileOnPath) {
    TempDir tmp;
    write(tmp / "empty/other", "x");
    std::filesystem::create_directories(tmp / "dir/velmora");  // a directory of that name does not count
    std::filesystem::create_directories(tmp / "dangling");
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling/velmora");
    write(tmp / "plain/velmora", "not even executable", 0644);  // execute permission is not checked
    write(tmp / "later/velmora", "", 0755);
    std::filesystem::create_directories(tmp / "link");
    std::filesystem::create_symlink(tmp / "later/velmora", tmp / "link/velmora");

    ScopedEnv env;
    env.unset("VELMORA_BIN");
    // Joins folders under the temporary directory with colons, in the order given, which is the
    // order of the search.
    auto joined = [&](std::initializer_list<const char*> dirs) {
        std::string out;
        for (auto d : dirs) out += (out.empty() ? "" : ":") + (tmp / d).string();
        return out;
    };
    // The first three folders hold no velmora, a directory of that name and a link to nothing, so
    // the search passes them and stops at "plain", before the executable file in "later".
    EXPECT_EQ(daemon::find_velmora(joined({"empty", "dir", "dangling", "plain", "later"})), tmp / "plain/velmora");
    // A link to a regular file counts, and the answer is the path of the link itself, not of the
    // file it leads to.
    EXPECT_EQ(daemon::find_velmora(joined({"dir", "link", "later"})), tmp / "link/velmora");
    EXPECT_EQ(daemon::find_velmora(joined({"empty", "dir", "dangling"})), std::nullopt);

    // The variable's value comes back although nothing exists there, and although the given PATH
    // does hold a match.
    env.set("VELMORA_BIN", "/no/such/velmora");
    EXPECT_EQ(daemon::find_velmora(joined({"later"})), std::filesystem::path("/no/such/velmora"));
}

// --- reading daemon.json -----------------------------------------------------------------------------

TEST(DaemonInfoReading, StrictAboutKeysTypesAndRanges) {
    struct Case {
        const char* name;
        std::string text;
        // None means that the whole text must be refused, not that some fields are missing.
        std::optional<daemon::DaemonInfo> expected;
    };
    using daemon::DaemonInfo;
    // The cases come in pairs around each limit: port 65535 reads and 65536 does not, pid
    // 4294967295 reads and 4294967296 does not. A null means "none" for socket and port but is
    // refused for token, version and pid, while a version that is left out reads as an empty
    // string. A key given twice is refused even when it is an unknown one.
    const Case cases[] = {
        {"all keys", R"({"socket":"/h/d.sock","port":4100,"token":"t","version":"1.2","pid":42})",
         DaemonInfo{"/h/d.sock", 4100, "t", "1.2", 42}},
        {"port only, no version", R"({"port":65535,"token":"t","pid":7})", DaemonInfo{std::nullopt, 65535, "t", "", 7}},
        {"nulls mean none", R"({"socket":null,"port":null,"token":"t","pid":1})", DaemonInfo{std::nullopt, std::nullopt, "t", "", 1}},
        {"unknown keys skipped", R"({"extra":{"a":[1,null]},"token":"t","pid":4294967295,"x":null,"socket":"/s"})",
         DaemonInfo{"/s", std::nullopt, "t", "", 4294967295u}},
        {"key order free", R"({"pid":3,"token":"t","socket":"/s"})", DaemonInfo{"/s", std::nullopt, "t", "", 3}},
        {"empty token still reads", R"({"token":"","pid":3})", DaemonInfo{std::nullopt, std::nullopt, "", "", 3}},
        {"null version", R"({"socket":"/s","token":"t","version":null,"pid":3})", std::nullopt},
        {"key twice", R"({"socket":"/s","token":"a","token":"b","pid":3})", std::nullopt},
        {"unknown key twice", R"({"socket":"/s","token":"a","x":1,"x":2,"pid":3})", std::nullopt},
        {"no token", R"({"socket":"/s","pid":3})", std::nullopt},
        {"null token", R"({"socket":"/s","token":null,"pid":3})", std::nullopt},
        {"no pid", R"({"socket":"/s","token":"t"})", std::nullopt},
        {"null pid", R"({"socket":"/s","token":"t","pid":null})", std::nullopt},
        {"negative pid", R"({"socket":"/s","token":"t","pid":-1})", std::nullopt},
        {"pid too big", R"({"socket":"/s","token":"t","pid":4294967296})", std::nullopt},
        {"fractional pid", R"({"socket":"/s","token":"t","pid":3.5})", std::nullopt},
        {"pid as text", R"({"socket":"/s","token":"t","pid":"3"})", std::nullopt},
        {"port too big", R"({"port":65536,"token":"t","pid":3})", std::nullopt},
        {"negative port", R"({"port":-1,"token":"t","pid":3})", std::nullopt},
        {"socket a number", R"({"socket":5,"token":"t","pid":3})", std::nullopt},
        {"version a number", R"({"socket":"/s","token":"t","version":1,"pid":3})", std::nullopt},
        {"token with CR LF", "{\"socket\":\"/s\",\"token\":\"t\\r\\nX-Evil: 1\",\"pid\":3}", std::nullopt},
        {"token with NUL", "{\"socket\":\"/s\",\"token\":\"t\\u0000\",\"pid\":3}", std::nullopt},
        {"token with DEL", "{\"socket\":\"/s\",\"token\":\"t\\u007f\",\"pid\":3}", std::nullopt},
        {"token with C1 control", "{\"socket\":\"/s\",\"token\":\"t\\u0085\",\"pid\":3}", std::nullopt},
        {"half written", R"({"socket":"/s","token":"t","pi)", std::nullopt},
        {"not an object", R"(["/s","t",3])", std::nullopt},
        {"empty file", "", std::nullopt},
        {"invalid UTF-8", "{\"socket\":\"/s\xff\",\"token\":\"t\",\"pid\":3}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon::parse_daemon_info(c.text), c.expected) << c.name;
}

// --- processes ---------------------------------------------------------------------------------------

// A process of another program, ended by the test that started it.
struct Sleeper {
    pid_t pid;
    Sleeper() {
        util::ProcessOptions options;
        options.argv = {"sleep", "300"};
        // value() throws when the spawn failed, so a test cannot go on with a pid that was never
        // set.
        pid = util::spawn(options).value();
    }
    // spawn leaves the pid to its caller, so the destructor ends the process even when an ASSERT
    // leaves the test early.
    ~Sleeper() { testing_support::end_process(pid); }
};

TEST(Processes, PsAndTheDaemonTest) {
    TempDir tmp;
    auto daemon = StandinDaemon::start(tmp / "home");
    ASSERT_TRUE(daemon) << daemon.error();
    Sleeper other;

    auto line = daemon::ps(daemon->pid());
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("velmora"), std::string::npos) << *line;
    EXPECT_TRUE(daemon::is_daemon(daemon->pid()));

    // The whole command line is compared, so ps must return the arguments as well and no line end
    // after them.
    EXPECT_EQ(daemon::ps(other.pid), "sleep 300");
    EXPECT_FALSE(daemon::is_daemon(other.pid));

    // Copied before the stop, because the questions below are about this same number once its
    // process has gone.
    pid_t gone = daemon->pid();
    daemon->stop();
    EXPECT_EQ(daemon::ps(gone), std::nullopt);
    EXPECT_FALSE(daemon::is_daemon(gone));
}

TEST(Processes, RunningInNeedsAUsableFileAndALiveDaemon) {
    TempDir tmp;
    auto home = tmp / "home";
    auto daemon = StandinDaemon::start(home, {{"VELMORA_STANDIN_VERSION", "3.1.4"}});
    ASSERT_TRUE(daemon) << daemon.error();
    Sleeper other;
    // The live pid goes into the case texts below, so that apart from the case about another
    // program's pid, the rest of the file decides the result.
    auto live = std::to_string(daemon->pid());

    auto found = daemon::running_in(home);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, static_cast<uint32_t>(daemon->pid()));
    EXPECT_EQ(found->version, "3.1.4");
    EXPECT_TRUE(found->socket || found->port);
    EXPECT_FALSE(found->token.empty());

    struct Case {
        const char* name;
        std::string text;
        bool usable;
    };
    // Nothing in this test listens on port 1 or on /s, so a usable answer cannot depend on a
    // connection being made. The file with an empty token is refused here, although
    // parse_daemon_info reads such a file. In the line break case the raw string holds a JSON
    // escape, which becomes a real line feed only when parsed.
    const Case cases[] = {
        {"port only", R"({"port":1,"token":"t","pid":)" + live + "}", true},
        {"unknown keys", R"({"socket":"/s","token":"t","pid":)" + live + R"(,"more":{"x":[1,2]}})", true},
        {"null version", R"({"socket":"/s","token":"t","version":null,"pid":)" + live + "}", false},
        {"empty token", R"({"socket":"/s","token":"","pid":)" + live + "}", false},
        {"neither socket nor port", R"({"token":"t","pid":)" + live + "}", false},
        {"token with a line break", R"({"socket":"/s","token":"t\nHost: x","pid":)" + live + "}", false},
        {"pid of another program", R"({"socket":"/s","token":"t","pid":)" + std::to_string(other.pid) + "}", false},
        {"half written", R"({"socket":"/s","tok)", false},
    };
    for (const auto& c : cases) {
        write(home / "daemon.json", c.text);
        EXPECT_EQ(daemon::running_in(home).has_value(), c.usable) << c.name;
    }
    std::filesystem::remove(home / "daemon.json");
    EXPECT_FALSE(daemon::running_in(home));
}

TEST(Processes, VersionOfTakesTheLastWordOfStandardOutput) {
    struct Case {
        const char* output;
        std::optional<std::string> expected;
    };
    // Words are counted over the whole output and not by line: the second case takes its answer
    // from the second line and drops the blanks and empty lines after it. Output with no word at
    // all gives none.
    const Case cases[] = {
        {"velmora 1.2.3\n", "1.2.3"},
        {"velmora, version\n0.9.1-beta  \n\n", "0.9.1-beta"},
        {"", std::nullopt},
        {"  \n\t\n", std::nullopt},
    };
    const char* path = std::getenv("PATH");
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("VELMORA_STANDIN_VERSION_OUTPUT", c.output);
        EXPECT_EQ(daemon::version_of(testing_support::standin_executable(), path), c.expected) << c.output;
    }
    // A program that cannot be started gives none, the same answer as one that prints nothing.
    EXPECT_EQ(daemon::version_of("/no/such/velmora", path), std::nullopt);
}

TEST(Processes, VersionOfAnEngineThatNeverEndsIsBounded) {
    TempDir tmp;
    // Prints a version, then hangs with its output still open.
    write(tmp / "velmora", "#!/bin/sh\necho velmora 9.9.9\nexec sleep 600\n", 0755);
    // exec puts sleep in the shell's place, so the program stays alive for 600 seconds. The result
    // is none although a version was already printed: output from a run that had to be cut off is
    // not used.
    EXPECT_EQ(daemon::version_of(tmp / "velmora", std::getenv("PATH")), std::nullopt);
}

TEST(Processes, TooOldNamesTheVersionOrTheInstalledVelmora) {
    // The two texts differ only in how they name the engine, by its version or as the installed
    // velmora.
    EXPECT_EQ(daemon::too_old("0.4.2"),
              "engine too old: velmora 0.4.2 has no `daemon` command. Upgrade it: uv tool upgrade velmora");
    EXPECT_EQ(daemon::too_old(std::nullopt),
              "engine too old: the installed velmora has no `daemon` command. Upgrade it: uv tool upgrade velmora");
}

// --- the tool PATH -----------------------------------------------------------------------------------

TEST(ToolPath, AddsUvsToolFolderWhenAbsoluteAndNotListed) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::optional<std::string> uv_script;  // none: no uv anywhere
        std::string extra;                     // what the tool PATH should have after the child PATH
    };
    // This folder is never created, so the answer shows that uv's folder is added without having
    // to exist.
    const std::string tools = (tmp / "uvtools").string();
    // The absolute answer is printed with blanks around it, which must be trimmed. The next case
    // prints to standard error and exits with 3, and its folder is still taken. The listed case
    // differs from the PATH entry by a trailing slash and so adds nothing.
    const Case cases[] = {
        {"no uv", std::nullopt, ""},
        {"absolute answer", "echo '  " + tools + "  '", ":" + tools},
        {"answer on standard error only", "echo " + tools + " >&2; exit 3", ":" + tools},
        {"already listed with a trailing slash", "echo " + (tmp / "bin").string() + "/", ""},
        {"relative answer", "echo tools/bin", ""},
        {"no answer", "exit 1", ""},
        {"answer with a colon", "echo /a:b", "PATH error"},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so that the uv script of the case before cannot answer for
        // this one.
        std::filesystem::remove_all(tmp / "bin");
        std::filesystem::create_directories(tmp / "bin");
        if (c.uv_script) write(tmp / "bin/uv", "#!/bin/sh\n" + *c.uv_script + "\n", 0755);
        ScopedEnv env;
        env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
        env.set("HOME", (tmp / "home").string());
        // The expected start comes from child_path itself, so this test checks only what tool_path
        // adds after it.
        auto child = daemon::child_path(std::getenv("PATH"), tmp / "home").value();
        auto got = setup::tool_path();
        // This value is a marker for the failing case and not a text to be found in the result.
        if (c.extra == "PATH error") {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().starts_with("PATH: ")) << got.error();
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, child + c.extra) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora
