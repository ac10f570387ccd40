// Tool detection against real processes: fake tools from tests/native/fixtures/setup linked into a
// private folder that serves as the tool PATH.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "setup/detect.h"
#include "support/test_app.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Links are made to paths built from this one, and a relative link target resolves against the
// link's own folder, so the result has to be absolute.
fs::path fixtures() { return testing_support::source_dir() / "tests/native/fixtures/setup"; }

// A folder of tools: each a link to a fixture under the tool's name.
class ToolDir {
public:
    // Missing parents are created too, so a nested place such as home/.local/bin needs no setup of
    // its own.
    explicit ToolDir(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }
    // A link carries no execute bit of its own, so the fixture must be executable. A name can be
    // added once per folder, since create_symlink throws when the entry exists; a misspelt fixture
    // gives no error here, only a dangling link.
    ToolDir& add(const std::string& name, const fs::path& fixture) {
        fs::create_symlink(fixture, dir_ / name);
        return *this;
    }
    ToolDir& add_fake(const std::string& name) { return add(name, fixtures() / "bin" / name); }
    // Here the fixture is named after what it does, so one behaviour can stand in for whichever
    // tool a test needs: add_odd("tmux", "hangs") links tmux to odd/hangs.
    ToolDir& add_odd(const std::string& name, const std::string& behaviour) {
        return add(name, fixtures() / "odd" / behaviour);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

// The closure owns the map, so the lookup outlives the caller's temporary. An absent name gives
// nullopt and a name mapped to "" gives an empty string, which the override and sign-in cases tell
// apart. Nothing is put in the process environment, so variables meant for a child process need
// ScopedEnv instead.
setup::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Binds the tool PATH by value, leaving the two-argument form that setup::detect and
// setup::claude_signin call for each program they run.
setup::Probe probe_on(const std::string& path) {
    return [path](const fs::path& program, const std::vector<std::string>& args) {
        return setup::probe(program, args, path);
    };
}

// The reference points into the caller's vector, so keep that vector in a named variable while
// using it. A missing row throws, which fails the test rather than reading past the end.
const setup::Tool& row(const std::vector<setup::Tool>& tools, const std::string& name) {
    for (const auto& t : tools)
        if (t.name == name) return t;
    throw std::runtime_error("no row " + name);
}

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The name pointer is kept, not copied, so pass a literal or something that outlives the
    // guard. The old value is copied before setenv, which may invalidate what getenv returned. A
    // nullopt value removes the variable; "" leaves it set but empty.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable did not exist before, so that the destructor removes it instead of
    // setting it to "".
    std::optional<std::string> old_;
};

TEST(SetupVersionLine, TakesTheLastNonBlankLineTrimmedAndCutTo40Characters) {
    struct Case {
        // What a tool printed, passed in directly with no process involved.
        std::string output;
        std::optional<std::string> version;
    };
    // In the second case the last two lines are blank and skipped, then the spaces and the
    // carriage return are trimmed from "  uv 0.5.1  \r", leaving "uv 0.5.1". Output with nothing
    // but white space gives no version rather than an empty one.
    const Case cases[] = {
        {"tmux 3.4\n", "tmux 3.4"},
        {"banner\nsecond\n  uv 0.5.1  \r\n\n   \n", "uv 0.5.1"},
        {"one\r\ntwo\r\n", "two"},
        {"", std::nullopt},
        {" \n\t\r\n ", std::nullopt},
        {std::string(50, 'x'), std::string(40, 'x')},
        // 45 two-byte characters: the cut falls after 40 characters, 80 bytes, never inside one.
        {[] { std::string s; for (int i = 0; i < 45; ++i) s += "\xc3\xa9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xc3\xa9"; return s; }()},
    };
    for (const auto& c : cases) EXPECT_EQ(setup::version_line(c.output), c.version) << util::quoted(c.output);
}

TEST(SetupLocate, FindsOnlyExecutableRegularFilesInPathOrder) {
    TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    fs::create_directories(tmp / "c/tool");  // a folder with the tool's name is not the tool
    std::ofstream(tmp / "a/tool") << "#!/bin/sh\n";  // not executable
    std::ofstream(tmp / "b/tool") << "#!/bin/sh\n";
    fs::permissions(tmp / "b/tool", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink(tmp / "b/tool", tmp / "a/linked");
    // The target is never created: the folder entry exists, but following it leads to no file.
    fs::create_symlink(tmp / "nowhere", tmp / "b/dangling");

    // The search meets the folder c/tool first, then a/tool without its execute bit, and must pass
    // over both to reach b/tool.
    std::string path = (tmp / "c").string() + ":" + (tmp / "a").string() + ":" + (tmp / "b").string();
    EXPECT_EQ(setup::locate("tool", path), tmp / "b/tool");
    EXPECT_EQ(setup::locate("linked", path), tmp / "a/linked");  // the link's own path, followed for the test
    EXPECT_EQ(setup::locate("dangling", path), std::nullopt);
    EXPECT_EQ(setup::locate("missing", path), std::nullopt);
    // A path is checked as it is, never searched for.
    EXPECT_EQ(setup::locate((tmp / "b/tool").string(), ""), tmp / "b/tool");
    // A search of this PATH for the bare name succeeds with b/tool, so nullopt here shows that a
    // rejected path does not fall back to searching.
    EXPECT_EQ(setup::locate((tmp / "a/tool").string(), path), std::nullopt);
    EXPECT_EQ(setup::locate((tmp / "c/tool").string(), path), std::nullopt);
}

TEST(SetupLocate, AnEmptyPathEntryMeansTheCurrentDirectory) {
    TempDir tmp;
    std::ofstream(tmp / "here") << "#!/bin/sh\necho here 1.0\n";
    fs::permissions(tmp / "here", fs::perms::owner_exec, fs::perm_options::add);
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the expectations run and before TempDir is destroyed.
    auto old = fs::current_path();
    fs::current_path(tmp.path());
    // The double colon encloses the empty entry, between two folders that hold no such tool.
    auto found = setup::locate("here", "/nonexistent::/also-missing");
    // The bare name found through the empty entry still runs from the current directory.
    auto out = found ? setup::probe(*found, {}, "") : std::nullopt;
    fs::current_path(old);
    // The result is the bare name, with neither "./" nor the directory put in front.
    EXPECT_EQ(found, fs::path("here"));
    EXPECT_EQ(out, "here 1.0\n");
}

TEST(SetupDetect, ReportsEachRowFromRealProbes) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    // Each fixture exercises a different rule for finding the version; the expected table below
    // says which.
    tools.add_fake("uv").add_odd("tmux", "stderr-only").add_odd("velmora", "fails-after-version")
        .add_odd("claude", "multiline").add_odd("codex", "invalid-utf8").add_odd("agy", "long-line");
    std::string path = tools.path().string();
    // No extra places and no overrides are given, so the private folder is the one source of
    // tools.
    auto rows = setup::detect(setup::tool_table(), path, {}, env_of({}), probe_on(path));

    struct Expect {
        const char* name;
        bool required;
        std::optional<std::string> version;
    };
    const Expect expected[] = {
        {"uv", true, "uv 0.5.1"},
        {"tmux", true, "stderr-tool 9.9.9"},               // only on standard error
        {"velmora", true, "failing-tool 2.0.0"},           // exit status 3 does not matter
        {"claude", true, "multi 5.0.0"},                   // last non-blank line
        {"codex", false, "fallback 7.0"},                  // standard output is not UTF-8
        {"agy", false, "0123456789abcdefghijklmnopqrstuvwxyzABCD"},  // 50 characters cut to 40
    };
    // Rows are compared by position, so the table's order is part of what is tested. This must be
    // an ASSERT, because the loop indexes expected by the number of rows.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].required, expected[i].required) << expected[i].name;
        // The reported path is the link in the tool folder, not the fixture behind it.
        EXPECT_EQ(rows[i].path, tools.path() / expected[i].name);
        EXPECT_EQ(rows[i].version, expected[i].version) << expected[i].name;
    }
}

TEST(SetupDetect, NothingAnywhereGivesSixEmptyRows) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    std::string path = tools.path().string();
    // The home folder is under the temporary one and never created, so tools installed for the
    // user running the tests cannot turn up in a row.
    auto rows = setup::detect(setup::tool_table(), path, setup::extra_places(tmp / "home"), env_of({}), probe_on(path));
    ASSERT_EQ(rows.size(), 6u);
    const char* names[] = {"uv", "tmux", "velmora", "claude", "codex", "agy"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[i].name, names[i]);
        EXPECT_EQ(rows[i].path, std::nullopt);
        EXPECT_EQ(rows[i].version, std::nullopt);
    }
}

TEST(SetupDetect, OverrideVariablesAndExtraPlaces) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    tools.add_fake("claude").add_fake("velmora");
    // This folder is not on the tool PATH, so codex can be found only through its override.
    ToolDir other(tmp / "other");
    other.add_fake("codex");
    ToolDir home_bin(tmp / "home/.local/bin");
    home_bin.add_fake("agy");
    std::string path = tools.path().string();
    auto extra = setup::extra_places(tmp / "home");

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        const char* tool;
        // Where the row should point, or nullopt when the tool must count as absent.
        std::optional<fs::path> path;
    };
    const Case cases[] = {
        {"override to a missing file hides claude on PATH", {{"VELMORA_CLAUDE_BIN", (tmp / "no/claude").string()}},
         "claude", std::nullopt},
        {"override to a path elsewhere", {{"VELMORA_CODEX_BIN", (other.path() / "codex").string()}}, "codex",
         other.path() / "codex"},
        {"override by a bare name is searched on the tool PATH", {{"VELMORA_BIN", "claude"}}, "velmora",
         tools.path() / "claude"},
        {"an empty override counts as unset", {{"VELMORA_BIN", ""}}, "velmora", tools.path() / "velmora"},
        {"the extra place of agy", {}, "agy", home_bin.path() / "agy"},
        {"an override that misses does not fall back to the extra place",
         {{"VELMORA_AGY_BIN", (tmp / "no/agy").string()}}, "agy", std::nullopt},
        {"an empty override still tries the extra place", {{"VELMORA_AGY_BIN", ""}}, "agy", home_bin.path() / "agy"},
    };
    // Each case runs a whole detection but checks just the row it concerns.
    for (const auto& c : cases) {
        auto rows = setup::detect(setup::tool_table(), path, extra, env_of(c.env), probe_on(path));
        EXPECT_EQ(row(rows, c.tool).path, c.path) << c.what;
        // An override changes the program, not the row: with VELMORA_BIN set to claude, the row is
        // still called velmora.
        EXPECT_EQ(row(rows, c.tool).name, c.tool) << c.what;
    }
    // The version comes from the program the override named.
    auto rows = setup::detect(setup::tool_table(), path, extra, env_of({{"VELMORA_BIN", "claude"}}), probe_on(path));
    EXPECT_EQ(row(rows, "velmora").version, "2.0.14 (Claude Code)");
}

TEST(SetupDetect, AHangingToolIsKilledAndHasNoVersion) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    // One tool never finishes and the other prints nothing. Both keep their path, so a missing
    // version must not be read as a missing tool.
    tools.add_odd("tmux", "hangs").add_odd("uv", "silent");
    std::string path = tools.path().string();
    auto rows = setup::detect(setup::tool_table(), path, {}, env_of({}), probe_on(path));
    EXPECT_EQ(row(rows, "tmux").path, tools.path() / "tmux");
    EXPECT_EQ(row(rows, "tmux").version, std::nullopt);
    EXPECT_EQ(row(rows, "uv").path, tools.path() / "uv");
    EXPECT_EQ(row(rows, "uv").version, std::nullopt);
}

TEST(SetupDetect, ABackgroundProcessHoldingTheOutputDoesNotHoldUpTheProbe) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    tools.add_odd("uv", "background-holder");
    // Set in the real environment because the fixture, a child process, has to inherit it; it must
    // be in place before the probe starts.
    ScopedEnv pidfile("FAKE_PIDFILE", (tmp / "holder.pid").string());
    auto out = setup::probe(tools.path() / "uv", {"--version"}, tools.path().string());
    // The holder keeps the pipe open for two minutes; a probe that waited for the end of the output would
    // have hit its 10-second limit and given nothing.
    EXPECT_EQ(out, "holder 6.1.0\n");
    auto pid_text = util::read_file(tmp / "holder.pid");
    // Stops the test here if the file is missing, before its text is dereferenced and parsed.
    ASSERT_TRUE(pid_text.has_value());
    pid_t holder = std::stoi(*pid_text);
    // Signal 0 delivers nothing and only checks that the process exists, which shows that the
    // probe returned without ending the holder.
    EXPECT_EQ(::kill(holder, 0), 0) << "the background process should still be running";
    ::kill(holder, SIGKILL);
}

TEST(SetupDetect, AToolThatFloodsItsOutputIsKeptToAHead) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    tools.add_odd("uv", "floods");
    // Calls the probe directly, since a detected row would show only the shortened version line
    // and not how much was kept.
    auto out = setup::probe(tools.path() / "uv", {"--version"}, tools.path().string());
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->starts_with("flood 9.9.9\nyyyy"));
    // The size is exact: 65536 bytes is 64 KiB, a 1024th of what the tool prints.
    EXPECT_EQ(out->size(), 65536u) << "64 MiB were printed; only a head is kept";
}

TEST(SetupDetect, AProgramThatCannotStartGivesNoOutput) {
    TempDir tmp;
    // The file exists and is marked executable, so it fails only when it is started: the
    // interpreter on its first line does not exist.
    std::ofstream(tmp / "broken") << "#!/nonexistent/interpreter\n";
    fs::permissions(tmp / "broken", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(setup::probe(tmp / "broken", {"--version"}, ""), std::nullopt);
}

TEST(SetupSignIn, FromTheEnvironmentOrClaudesOwnAnswer) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    tools.add_fake("claude");
    std::string path = tools.path().string();
    // Built by hand so that sign-in is tested without a detection; the path is the field that
    // decides whether claude is asked.
    setup::Tool claude{"claude", true, tools.path() / "claude", "2.0.14"};

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        // With nullopt the loop makes claude answer that it is signed out, so an environment_key
        // result cannot have come from that answer.
        std::optional<std::string> auth;  // what `claude auth status` prints
        std::optional<setup::SignIn> state;
    };
    using setup::SignIn;
    // The answer must be one JSON object with a boolean loggedIn. White space around it is
    // accepted, but trailing text makes it unknown, not signed_out. A non-empty credential
    // variable wins even when claude itself says false.
    const Case cases[] = {
        {"signed in", {}, R"({"loggedIn": true, "authMethod": "claude.ai"})", SignIn::signed_in},
        {"signed out", {}, R"(  {"loggedIn": false}  )", SignIn::signed_out},
        {"loggedIn as a string", {}, R"({"loggedIn": "true"})", SignIn::unknown},
        {"no loggedIn", {}, R"({"user": "x"})", SignIn::unknown},
        {"not an object", {}, "[true]", SignIn::unknown},
        {"an object followed by more text", {}, R"({"loggedIn": true} trailing)", SignIn::unknown},
        {"not JSON", {}, "You are logged in.", SignIn::unknown},
        {"no output", {}, "", SignIn::unknown},
        {"an API key", {{"ANTHROPIC_API_KEY", "sk-secret"}}, R"({"loggedIn": false})", SignIn::environment_key},
        {"an empty key passes over to the next variable",
         {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_USE_VERTEX", "1"}}, std::nullopt, SignIn::environment_key},
        {"empty variables only", {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", ""}},
         R"({"loggedIn": false})", SignIn::signed_out},
        {"Foundry", {{"CLAUDE_CODE_USE_FOUNDRY", "1"}}, std::nullopt, SignIn::environment_key},
    };
    for (const auto& c : cases) {
        // The answer goes through the real environment for the fake claude to read, while the
        // case's own variables reach claude_signin only through the lookup. The guard lives for
        // one pass, so no answer leaks into the next case.
        ScopedEnv auth("FAKE_CLAUDE_AUTH", c.auth.value_or("{\"loggedIn\": false}"));
        EXPECT_EQ(setup::claude_signin(claude, env_of(c.env), probe_on(path)), c.state) << c.what;
    }
    // Without a path nothing is asked, whatever the environment holds.
    setup::Tool missing{"claude", true, std::nullopt, std::nullopt};
    // This nullopt means the question does not apply, which is distinct from unknown, where claude
    // was asked and gave no usable answer.
    EXPECT_EQ(setup::claude_signin(missing, env_of({{"ANTHROPIC_API_KEY", "k"}}), probe_on(path)), std::nullopt);
    // A claude that hangs on the sign-in question is unknown.
    ToolDir hanging(tmp / "hanging");
    hanging.add_odd("claude", "hangs");
    setup::Tool slow{"claude", true, hanging.path() / "claude", std::nullopt};
    EXPECT_EQ(setup::claude_signin(slow, env_of({}), probe_on(path)), SignIn::unknown);
}

TEST(SetupDetectJson, KeysInOrderAndInvalidPathsRefused) {
    setup::Detection d;
    d.os = "linux";
    d.tools.push_back({"uv", true, fs::path("/x/uv"), "uv 0.5.1"});
    // An absent path or version must appear as null; the key is not dropped.
    d.tools.push_back({"codex", false, std::nullopt, std::nullopt});
    d.homebrew = std::nullopt;
    d.claude_signin = setup::SignIn::environment_key;
    auto json = setup::to_json(d);
    ASSERT_TRUE(json.has_value()) << json.error();
    // Comparing the whole text pins the order of the keys, which a comparison of parsed values
    // would miss.
    EXPECT_EQ(json->dump(),
              R"({"os":"linux","tools":[{"name":"uv","required":true,"path":"/x/uv","version":"uv 0.5.1"},)"
              R"({"name":"codex","required":false,"path":null,"version":null}],"homebrew":null,)"
              R"("claude_signin":"environment_key"})");

    // The byte 0xff never occurs in valid UTF-8, though a Linux path may contain it. The rest of
    // the detection is unchanged, so this path alone causes the refusal.
    d.homebrew = fs::path("/opt/\xff/brew");
    auto bad = setup::to_json(d);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "JSON error: path contains invalid UTF-8 characters");
}

TEST(SetupDetectHere, TheWholeDetectionOnTheToolPath) {
    TempDir tmp;
    ToolDir tools(tmp / "bin");
    // codex is the one tool left out, which is why its row is expected to have a null path.
    for (const char* name : {"uv", "tmux", "velmora", "claude", "brew"}) tools.add_fake(name);
    ToolDir home_bin(tmp / "home/.local/bin");
    home_bin.add_fake("agy");
    fs::create_directories(tmp / "uvtools");
    // detect_here takes no arguments, so its inputs are controlled through the process
    // environment. The private folder comes first, so the fakes win over installed tools of the
    // same name in the system folders.
    ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv tool_dir("FAKE_UV_TOOL_DIR", (tmp / "uvtools").string());
    ScopedEnv auth("FAKE_CLAUDE_AUTH", R"({"loggedIn": false})");
    // An empty override counts as unset, so this hides any value from the developer's shell.
    ScopedEnv codex("VELMORA_CODEX_BIN", "");
    // ScopedEnv has no default constructor, so optionals hold the places. emplace builds each
    // guard where it stays; the variables remain cleared until the test ends and are then
    // restored.
    std::optional<ScopedEnv> clear[6];
    const char* creds[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                           "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};
    // One credential left over from the shell would turn the expected signed_out into
    // environment_key.
    for (int i = 0; i < 6; ++i) clear[i].emplace(creds[i], std::nullopt);
    for (const char* v : {"VELMORA_BIN", "VELMORA_CLAUDE_BIN", "VELMORA_AGY_BIN"}) ::unsetenv(v);

    auto detection = setup::detect_here();
    ASSERT_TRUE(detection.has_value()) << detection.error();
    auto json = setup::to_json(*detection);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ((*json)["os"], "linux");
    EXPECT_EQ((*json)["homebrew"], (tools.path() / "brew").string());
    EXPECT_EQ((*json)["claude_signin"], "signed_out");
    // A reference into json, which has to stay alive while the rows are read.
    const auto& rows = (*json)["tools"];
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0]["version"], "uv 0.5.1");
    EXPECT_EQ(rows[1]["version"], "tmux 3.4");
    EXPECT_EQ(rows[2]["version"], "velmora 1.4.2");
    EXPECT_EQ(rows[3]["version"], "2.0.14 (Claude Code)");
    EXPECT_EQ(rows[4]["path"], nullptr);
    // agy lives only in $HOME/.local/bin, which the tool PATH always holds.
    EXPECT_EQ(rows[5]["path"], (home_bin.path() / "agy").string());
    EXPECT_EQ(rows[5]["version"], "agy 1.0.3");
}

}  // namespace
}  // namespace velmora
