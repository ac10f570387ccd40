// The embedded install script, run offline under /bin/sh with fake curl, uv and brew in a PATH that holds
// nothing else but the few system tools the script needs.
#include <glib.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "setup/installer.h"
#include "support/test_app.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Runs the rendered install script under /bin/sh in a fresh folder each time, on a PATH of the
// fakes a test names plus a few linked system tools. A test makes a tool missing by leaving it out
// of that list. run_script returns the exit code, the printed text, the fakes' log and whether the
// temporary folder ended up empty. The tests then look for step lines in the text and for calls in
// the log, where each argument stands in its own brackets. The last test hands the script to
// shellcheck instead of running it.
constexpr const char* kUrl = "https://example.test/uv/0.8.0/install.sh";
// The system folders themselves are not on the test PATH, so a tool the script starts to need has
// to be added here or it won't be found.
const char* const kSystemTools[] = {"sh", "mktemp", "sha256sum", "rm", "mkdir", "cp", "cat"};

fs::path fixtures() { return testing_support::source_dir() / "tests/native/fixtures/setup"; }

std::string sha256_of_file(const fs::path& file) {
    auto bytes = util::read_file(file);
    // Helpers that return a value can't use ASSERT, so they throw, and GoogleTest reports that as
    // a failure of the running test.
    if (!bytes) throw std::runtime_error(bytes.error());
    // GLib returns newly allocated lower-case hex, which is copied into a string before it is
    // freed.
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes->data()),
                                             bytes->size());
    std::string out(hex);
    g_free(hex);
    return out;
}

struct Outcome {
    int exit_code = -1;
    std::string out;  // standard output and error together
    std::string log;  // what the fakes were asked
    bool tmp_empty = false;
};

// One offline run of the script in its own folder.
Outcome run_script(const std::string& script, const std::vector<std::string>& tools,
                   const std::map<std::string, std::string>& env) {
    // The folder goes away when this function returns, so everything a test needs is read into the
    // Outcome first.
    TempDir tmp;
    fs::create_directories(tmp / "fakes");
    fs::create_directories(tmp / "sys");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "tmp");
    for (const auto& tool : tools) fs::create_symlink(fixtures() / "bin" / tool, tmp / "fakes" / tool);
    for (const char* tool : kSystemTools) {
        auto found = util::find_program(tool, "/usr/bin:/bin");
        if (!found) throw std::runtime_error(std::string("no system tool ") + tool);
        fs::create_symlink(*found, tmp / "sys" / tool);
    }
    util::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    // An entry without a value removes the variable from the script's environment, so settings in
    // the developer's shell can't change a result.
    options.env = {
        {"PATH", (tmp / "fakes").string() + ":" + (tmp / "sys").string()},
        {"HOME", (tmp / "home").string()},
        {"TMPDIR", (tmp / "tmp").string()},
        {"FAKE_LOG", (tmp / "log").string()},
        {"FAKE_FIXTURES", (fixtures() / "bin").string()},
        {"FAKE_CURL_BODY", (fixtures() / "uv-installer.sh").string()},
        {"FAKE_UV_TOOL_DIR", (tmp / "uvtools").string()},
        {"VELMORA_VERSION", std::nullopt},
        {"VELMORA_SOURCE", std::nullopt},
        {"FAKE_CURL_EXIT", std::nullopt},
        {"FAKE_UV_TOOL_DIR_FAIL", std::nullopt},
    };
    for (const auto& [k, v] : env) {
        auto same = [&](const auto& e) { return e.first == k; };
        // The default is taken out before the test's value goes in, so each name occurs once and
        // the order of entries doesn't matter.
        options.env.erase(std::remove_if(options.env.begin(), options.env.end(), same), options.env.end());
        // The map holds plain strings, so this word marks a variable to remove. An empty string is
        // different: the variable stays set, with nothing in it.
        if (v == "<unset>") {
            options.env.emplace_back(k, std::nullopt);
        } else {
            options.env.emplace_back(k, v);
        }
    }
    options.timeout = std::chrono::seconds(60);
    auto result = util::run(options);
    if (!result) throw std::runtime_error(result.error());
    Outcome o;
    o.exit_code = result->exit_code;
    // All of standard output comes first, then all of the errors. The order between the two is
    // lost, so a text that spans both can't be matched.
    o.out = result->out + result->err;
    // No log file exists when no fake was called, and that reads as an empty log.
    o.log = util::read_file(tmp / "log").value_or("");
    o.tmp_empty = fs::is_empty(tmp / "tmp");
    return o;
}

// Ends in a bare newline because the output is captured without a terminal. In a terminal the same
// line ends in a carriage return and a newline.
std::string step(const std::string& text) { return "\x1b[32m==>\x1b[0m " + text + "\n"; }

TEST(SetupScript, DownloadsUvAndRunsItOnlyWhenItsDigestMatches) {
    // Computed from the fixture itself, so editing that file doesn't break the matching cases.
    std::string digest = sha256_of_file(fixtures() / "uv-installer.sh");
    std::string upper = digest;
    // The unsigned parameter matters: toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        const char* what;
        std::string digest;
        std::map<std::string, std::string> env;
        bool installer_runs;
    };
    // The third digest has the right length but the wrong value, so it fails in the comparison and
    // not on its form. In the last case the digest is right but curl exits with 22, its status for
    // an HTTP error under -f.
    const Case cases[] = {
        {"matching digest", digest, {}, true},
        {"matching digest configured in upper case", upper, {}, true},
        {"another digest", std::string(64, '0'), {}, false},
        {"a failed download", digest, {{"FAKE_CURL_EXIT", "22"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = run_script(setup::render_install_script(kUrl, c.digest), {"curl", "tmux"}, c.env);
        EXPECT_NE(o.out.find(step("installing uv (Python tool installer, https://docs.astral.sh/uv/)")),
                  std::string::npos) << o.out;
        // curl over HTTPS only, following redirects, failing on HTTP errors, quiet but for errors.
        EXPECT_NE(o.log.find("curl [--proto][=https][--tlsv1.2][-fsSL][-o]["), std::string::npos) << o.log;
        // The path after -o is a temporary name chosen at run time, so the call is checked in two
        // pieces around it. The closing newline shows that the URL is the last argument.
        EXPECT_NE(o.log.find(std::string("][") + kUrl + "]\n"), std::string::npos) << o.log;
        EXPECT_TRUE(o.tmp_empty) << "the downloaded installer is removed in every case";
        if (c.installer_runs) {
            EXPECT_EQ(o.exit_code, 0) << o.out;
            EXPECT_NE(o.log.find("uv-installer[--quiet]\n"), std::string::npos) << o.log;
            EXPECT_NE(o.out.find(step("velmora 1.4.2 is installed.")), std::string::npos) << o.out;
        } else {
            EXPECT_NE(o.exit_code, 0) << o.out;
            // Neither the downloaded installer nor the engine install after it may have been
            // reached.
            EXPECT_EQ(o.log.find("uv-installer"), std::string::npos) << o.log;
            EXPECT_EQ(o.log.find("uv [tool]"), std::string::npos) << o.log;
        }
    }
    // The message has to show both digests in full, so a reader can compare the pinned one with
    // that of the download.
    auto mismatch = run_script(setup::render_install_script(kUrl, std::string(64, 'a')), {"curl", "tmux"}, {});
    EXPECT_NE(mismatch.out.find("the downloaded uv installer did not match its pinned SHA-256 digest (expected " +
                                std::string(64, 'a') + ", got " + digest + "); nothing was run\n"),
              std::string::npos)
        << mismatch.out;
}

TEST(SetupScript, WithoutAPinnedDigestItRefusesBeforeDownloadingAndSaysHowToGetUv) {
    auto o = run_script(setup::render_install_script(kUrl, ""), {"curl", "tmux"}, {});
    EXPECT_NE(o.exit_code, 0) << o.out;
    EXPECT_EQ(o.log.find("curl"), std::string::npos) << "nothing is downloaded: " << o.log;
    // This search also covers a line from the downloaded installer, whose log entry begins with
    // "uv-installer".
    EXPECT_EQ(o.log.find("uv"), std::string::npos) << o.log;
    EXPECT_NE(o.out.find("install uv yourself"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("https://docs.astral.sh/uv/getting-started/installation/"), std::string::npos) << o.out;
    EXPECT_TRUE(o.tmp_empty);
}

TEST(SetupScript, ToolsAlreadyPresentGoStraightToTheEngine) {
    // No digest is pinned here either, but uv is found on PATH, so the script never gets to the
    // step that needs one.
    auto o = run_script(setup::render_install_script(kUrl, ""), {"curl", "uv", "tmux", "brew"}, {});
    EXPECT_EQ(o.exit_code, 0) << o.out;
    // The first line announces the engine: nothing downloaded, Homebrew not asked.
    EXPECT_EQ(o.out.rfind(step("installing velmora"), 0), 0u) << o.out;
    EXPECT_EQ(o.log.find("curl"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("brew"), std::string::npos) << o.log;
    // Finding uv on PATH is enough; the script doesn't run it just to see whether it works.
    EXPECT_EQ(o.log.find("uv [--version]"), std::string::npos) << o.log;
    // The requirement arrives whole in one pair of brackets, which shows that the shell didn't
    // take its > for a redirection.
    EXPECT_NE(o.log.find("uv [tool][install][--upgrade][--python][>=3.11][velmora]\n"), std::string::npos) << o.log;
    // uv's tool directory is not on PATH: the script adds it, so the new engine answers.
    EXPECT_NE(o.out.find(step("velmora 1.4.2 is installed.")), std::string::npos) << o.out;
}

TEST(SetupScript, TmuxComesFromHomebrewOnlyWhenHomebrewIsThere) {
    // tmux is left out of the list, and a tmux on the machine can't be found because its folder
    // isn't on PATH.
    auto with_brew = run_script(setup::render_install_script(kUrl, ""), {"uv", "brew"}, {});
    EXPECT_EQ(with_brew.exit_code, 0) << with_brew.out;
    EXPECT_NE(with_brew.out.find(step("installing tmux")), std::string::npos) << with_brew.out;
    EXPECT_NE(with_brew.log.find("brew [install][tmux]\n"), std::string::npos) << with_brew.log;

    // With neither tmux nor Homebrew the script goes on and still succeeds, without announcing a
    // tmux step.
    auto without = run_script(setup::render_install_script(kUrl, ""), {"uv"}, {});
    EXPECT_EQ(without.exit_code, 0) << without.out;
    EXPECT_EQ(without.out.find("installing tmux"), std::string::npos) << without.out;
}

TEST(SetupScript, VersionAndSourceOverridesNameThePackage) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string package;
    };
    // Set but empty counts as not set. A version alone gives velmora==1.2.3, and a source replaces
    // the whole name, so in the fifth case the version plays no part.
    const Case cases[] = {
        {{}, "velmora"},
        {{{"VELMORA_VERSION", ""}, {"VELMORA_SOURCE", ""}}, "velmora"},
        {{{"VELMORA_VERSION", "1.2.3"}}, "velmora==1.2.3"},
        {{{"VELMORA_SOURCE", "git+https://example.test/velmora.git"}}, "git+https://example.test/velmora.git"},
        {{{"VELMORA_VERSION", "1.2.3"}, {"VELMORA_SOURCE", "/src/velmora"}}, "/src/velmora"},
        // One argument, whatever it holds: nothing in it runs.
        {{{"VELMORA_SOURCE", "pkg; touch $HOME/pwned"}}, "pkg; touch $HOME/pwned"},
    };
    for (const auto& c : cases) {
        auto o = run_script(setup::render_install_script(kUrl, ""), {"uv", "tmux"}, c.env);
        SCOPED_TRACE(c.package);
        EXPECT_EQ(o.exit_code, 0) << o.out;
        EXPECT_NE(o.out.find(step("installing " + c.package)), std::string::npos) << o.out;
        // The brackets prove a single argument: had the last source been split at its spaces, the
        // log would show [pkg;][touch] instead.
        EXPECT_NE(o.log.find("uv [tool][install][--upgrade][--python][>=3.11][" + c.package + "]\n"), std::string::npos)
            << o.log;
    }
}

TEST(SetupScript, AFailingToolDirectoryFallsBackToTheHomeBinFolder) {
    // The marker removes the tool folder run_script sets by default, and the second variable makes
    // the fake's folder query fail. The script must still find the new engine through the bin
    // folder under HOME.
    auto o = run_script(setup::render_install_script(kUrl, ""), {"uv", "tmux"},
                        {{"FAKE_UV_TOOL_DIR", "<unset>"}, {"FAKE_UV_TOOL_DIR_FAIL", "1"}});
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_NE(o.out.find(step("velmora 1.4.2 is installed.")), std::string::npos) << o.out;
}

TEST(SetupScript, AFailingEngineInstallFailsTheScript) {
    // Without uv's tool directory nothing can be installed there: the fake uv fails, and so does the run.
    auto o = run_script(setup::render_install_script(kUrl, ""), {"uv", "tmux"}, {{"FAKE_FIXTURES", "/nonexistent"}});
    EXPECT_NE(o.exit_code, 0) << o.out;
    // The closing line must not appear, since a reader would take it for success whatever the exit
    // code says.
    EXPECT_EQ(o.out.find("is installed."), std::string::npos) << o.out;
}

TEST(SetupScript, PassesShellcheck) {
    auto shellcheck = util::find_program("shellcheck", "/usr/bin:/usr/local/bin:/bin");
    if (!shellcheck) GTEST_SKIP() << "shellcheck is not installed";
    TempDir tmp;
    // The second script gets a URL with a single quote in it. If rendering didn't quote it
    // properly, the quote would end the shell string early and shellcheck would report it.
    for (const auto& [name, script] : {std::pair<std::string, std::string>{"built.sh", setup::install_script()},
                                       {"rendered.sh", setup::render_install_script("https://a.test/x'y.sh", "")}}) {
        ASSERT_TRUE(util::write_atomic(tmp / name, script).has_value());
        util::ProcessOptions options;
        options.argv = {shellcheck->string(), "-s", "sh", (tmp / name).string()};
        options.timeout = std::chrono::seconds(60);
        auto result = util::run(options);
        ASSERT_TRUE(result.has_value()) << result.error();
        // shellcheck exits with a non-zero status when it has anything to report, so warnings fail
        // the test too.
        EXPECT_EQ(result->exit_code, 0) << name << "\n" << result->out << result->err;
    }
}

}  // namespace
}  // namespace velmora
