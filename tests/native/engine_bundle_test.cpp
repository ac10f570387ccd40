// The engine in the application's resources, its build id, and the command-line link, on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine.h"
#include "lib.h"
#include "shell/commands.h"
#include "support/standin.h"
#include "support/test_app.h"

namespace velmora {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Puts a file in place with exactly this text and mode, making its parent folders first. Opening
// the stream drops any earlier content, and chmod sets the mode outright, so neither the umask nor
// the mode of an existing file shows through.
void write(const std::filesystem::path& file, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement; the
    // text is on disk before the caller goes on to read it.
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
}

// Uses lstat, so for a link this is the number of the link itself and not of what it points at; 0
// means nothing is there. Comparing the number before and after a call shows whether the entry was
// left alone or swapped for a new one.
ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An installation: {root}/bin/velmora-app beside {root}/Resources/engine/bin/velmora.
std::filesystem::path install(const std::filesystem::path& root) {
    write(root / "bin/velmora-app", "", 0755);
    write(root / "Resources/engine/bin/velmora", "", 0755);
    // canonical fails on a path that doesn't exist, so it comes after the writes. The tests
    // compare whole paths with this result, which stays right even if the temporary directory is
    // itself reached through a link.
    return std::filesystem::canonical(root / "Resources/engine");
}

TEST(BundledEngine, FoundBesideTheExecutablesRealLocation) {
    TempDir tmp;
    auto engine = install(tmp / "app");
    EXPECT_EQ(engine::bundled_engine_beside(tmp / "app/bin/velmora-app"), engine);

    // Reached through a link from elsewhere: still the engine beside the real executable.
    std::filesystem::create_directories(tmp / "elsewhere/bin");
    // There is no Resources folder under elsewhere, so a lookup beside the link, without resolving
    // it first, would find nothing.
    std::filesystem::create_symlink(tmp / "app/bin/velmora-app", tmp / "elsewhere/bin/velmora-app");
    EXPECT_EQ(engine::bundled_engine_beside(tmp / "elsewhere/bin/velmora-app"), engine);

    // The engine directory itself reached through a link comes back canonical.
    write(tmp / "linked/bin/velmora-app", "", 0755);
    std::filesystem::create_directories(tmp / "linked/Resources");
    // The reverse case: the executable is a real file and the engine folder is the link. The
    // expected path therefore lies under app, not under linked.
    std::filesystem::create_directory_symlink(engine, tmp / "linked/Resources/engine");
    EXPECT_EQ(engine::bundled_engine_beside(tmp / "linked/bin/velmora-app"), engine);
}

TEST(BundledEngine, NoneWithoutARegularEngineExecutable) {
    TempDir tmp;
    write(tmp / "none/bin/velmora-app", "");
    write(tmp / "dir/bin/velmora-app", "");
    // The last part of the path becomes a directory too, so something exists under the engine
    // executable's name but it is no regular file.
    std::filesystem::create_directories(tmp / "dir/Resources/engine/bin/velmora");
    write(tmp / "dangling/bin/velmora-app", "");
    std::filesystem::create_directories(tmp / "dangling/Resources/engine/bin");
    // The target is never created: the link is there, but following it leads to nothing.
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling/Resources/engine/bin/velmora");
    for (const char* root : {"none", "dir", "dangling"})
        EXPECT_EQ(engine::bundled_engine_beside(tmp / root / "bin/velmora-app"), std::nullopt) << root;
    // Here even the executable's own path can't be resolved; that also has to come back as no
    // engine rather than as an exception.
    EXPECT_EQ(engine::bundled_engine_beside(tmp / "missing/bin/velmora-app"), std::nullopt);
    // The test program carries no engine.
    EXPECT_EQ(engine::bundled_engine(), std::nullopt);
}

TEST(RequireBuild, HexadecimalDigitsTrimmedOrTheTextToDownloadAgain) {
    TempDir tmp;
    auto build = tmp / "BUILD";
    // Starts with the parenthesis that closes the one opened in each message. The errors for a
    // BUILD that can't be read end without this advice, so they are spelled out in full instead.
    const std::string again = std::string("): download it again from ") + engine::kDownloadPage;
    struct Case {
        std::string text;
        std::string expected;  // the build id, or the whole error text
        bool ok;
    };
    // The cases sit on the limits: 64 digits pass and 65 don't, and a text of only white space is
    // trimmed to the same message as an empty file. The refused text is quoted with escapes, so a
    // tab shows as \t and a quote as \". Bytes that aren't UTF-8 count as a failed read, not as a
    // wrong build id.
    const Case cases[] = {
        {"0123abcdef\n", "0123abcdef", true},
        {"  DeadBeef \r\n", "DeadBeef", true},  // letter case kept
        {std::string(64, 'f'), std::string(64, 'f'), true},
        {"", "this velmora app's engine names no build (" + build.string() + " holds \"\"" + again, false},
        {" \n", "this velmora app's engine names no build (" + build.string() + " holds \"\"" + again, false},
        {std::string(65, 'a'), "this velmora app's engine names no build (" + build.string() + " holds \"" +
                                   std::string(65, 'a') + "\"" + again, false},
        {"abc-123", "this velmora app's engine names no build (" + build.string() + " holds \"abc-123\"" + again, false},
        {"ab \"c\"\td\\", "this velmora app's engine names no build (" + build.string() +
                              " holds \"ab \\\"c\\\"\\td\\\\\"" + again, false},
        {"\xff\xfe", "couldn't read this velmora app's engine build (" + build.string() +
                         "): stream did not contain valid UTF-8", false},
    };
    for (const auto& c : cases) {
        // The same file serves every case; each write replaces all of it, so the 65 digits of one
        // case can't run on into the shorter text of the next.
        write(build, c.text);
        auto got = engine::require_build(tmp.path());
        if (c.ok) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expected);
        } else {
            // Must stop the test here: calling error() on a result that holds a value is
            // undefined.
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.expected);
        }
    }

    // Removing the file gives the missing case and also frees the name for the directory made
    // below.
    std::filesystem::remove(build);
    EXPECT_EQ(engine::require_build(tmp.path()).error(),
              "this velmora app's engine is incomplete (no " + build.string() + again);

    // A directory does exist under the name, so the error is the system's reason for the failed
    // read and not the "incomplete" text.
    std::filesystem::create_directory(build);
    EXPECT_EQ(engine::require_build(tmp.path()).error(),
              "couldn't read this velmora app's engine build (" + build.string() + "): Is a directory");
}

// --- install_cli -------------------------------------------------------------------------------------

class InstallCli : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture, so no test sees another's links. The links folder
    // is only named here, not created: a test that installs straight away also checks that the
    // folder gets made.
    void SetUp() override {
        engine_ = install(tmp_ / "app");
        target_ = engine_ / "bin/velmora";
        folder_ = (tmp_ / "links").string();
        link_ = tmp_ / "links/velmora";
    }
    TempDir tmp_;
    std::filesystem::path engine_, target_, link_;
    std::string folder_;
};

TEST_F(InstallCli, MakesTheLinkAndLeavesACorrectOneUntouched) {
    auto made = engine::install_cli_for(engine_, folder_, false);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, link_);
    EXPECT_EQ(made->target, target_);
    EXPECT_EQ(std::filesystem::read_symlink(link_), target_);

    // A correct link (written with a doubled and a trailing "/") is success, even without replace.
    std::filesystem::remove(link_);
    // As text this differs from target_, so comparing the two strings would take it for a foreign
    // link; only a comparison by path parts or by the resolved file accepts it.
    std::filesystem::create_symlink(engine_.string() + "//bin/velmora/", link_);
    auto before = inode(link_);
    auto again = engine::install_cli_for(engine_, folder_, false);
    ASSERT_TRUE(again) << again.error();
    // The same number means the link was not rewritten in the tidier form. The target reported
    // below is still the plain path, not the text stored in the link.
    EXPECT_EQ(inode(link_), before);
    EXPECT_EQ(again->target, target_);
    auto json = engine::to_json(*again);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->dump(), R"({"path":")" + link_.string() + R"(","target":")" + target_.string() + R"("})");
}

TEST_F(InstallCli, SomethingElseAtTheLinksPlace) {
    const std::string exists = link_.string() + " already exists (another velmora install?): replace it to use the app's";
    // One starting state: make puts something at the link's place, then the install runs with or
    // without replace.
    struct Case {
        const char* name;
        std::function<void()> make;
        bool replace;
        std::optional<std::string> error;  // none: the link now points at the engine
    };
    // Nothing is ever created under old, so those links dangle; a check that follows links would
    // take the place for free. A directory gives the same refusal with and without replace,
    // because replace covers only files and links.
    const Case cases[] = {
        {"a regular file", [&] { write(link_, "old"); }, false, exists},
        {"a regular file, replaced", [&] { write(link_, "old"); }, true, std::nullopt},
        {"a link to an older engine", [&] { std::filesystem::create_symlink(tmp_ / "old/bin/velmora", link_); }, false, exists},
        {"a link to an older engine, replaced", [&] { std::filesystem::create_symlink(tmp_ / "old/bin/velmora", link_); }, true,
         std::nullopt},
        {"a directory", [&] { std::filesystem::create_directories(link_); }, false, link_.string() + " is a directory"},
        {"a directory, with replace", [&] { std::filesystem::create_directories(link_); }, true,
         link_.string() + " is a directory"},
    };
    for (const auto& c : cases) {
        // Clears what the last case left; remove_all deletes a link itself and never what it
        // points at. The folder is made again because create_symlink doesn't create parents.
        std::filesystem::remove_all(tmp_ / "links");
        std::filesystem::create_directories(tmp_ / "links");
        c.make();
        // Taken after make and before the install, so it identifies the very entry that a refusal
        // must leave in place.
        auto before = inode(link_);
        auto got = engine::install_cli_for(engine_, folder_, c.replace);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
            EXPECT_EQ(inode(link_), before) << c.name << ": left as it was";
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_TRUE(std::filesystem::is_symlink(link_)) << c.name;
            EXPECT_EQ(std::filesystem::read_symlink(link_), target_) << c.name;
        }
        // No temporary link is left behind either way.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(
            tmp_ / "links" / (".velmora." + std::to_string(::getpid()) + ".tmp"))))
            << c.name;
    }
}

TEST_F(InstallCli, WhatAppearsAfterTheLookIsReplacedOnlyWithReplace) {
    const std::string exists = link_.string() + " already exists (another velmora install?): replace it to use the app's";
    // Like the cases above, except that appear runs during the install and not before it.
    struct Case {
        const char* name;
        std::function<void()> appear;
        bool replace;
        std::optional<std::string> error;  // none: the link now points at the engine
    };
    // The correct link counts as success even without replace, just as when it was there from the
    // start. A file or a directory gets the same error text as if it had been found at once.
    const Case cases[] = {
        {"a file", [&] { write(link_, "made in between"); }, false, exists},
        {"a directory", [&] { std::filesystem::create_directories(link_); }, false, link_.string() + " is a directory"},
        {"the correct link", [&] { std::filesystem::create_symlink(target_, link_); }, false, std::nullopt},
        {"a file, with replace", [&] { write(link_, "made in between"); }, true, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(tmp_ / "links");
        std::filesystem::create_directories(tmp_ / "links");
        // The folder is empty when the call starts, so whatever the result reports was made by the
        // callback passed as the last argument.
        auto got = engine::install_cli_for(engine_, folder_, c.replace, c.appear);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
            // No inode can be noted beforehand, since the entry doesn't exist before the call.
            // Both refused cases make something other than a link, so finding no link here shows
            // that it wasn't overwritten.
            EXPECT_FALSE(std::filesystem::is_symlink(link_)) << c.name << ": what appeared is left as it was";
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(std::filesystem::read_symlink(link_), target_) << c.name;
        }
        // The temporary name holds the process id, which the test can work out because the install
        // runs in its own process.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(
            tmp_ / "links" / (".velmora." + std::to_string(::getpid()) + ".tmp"))))
            << c.name;
    }
}

TEST_F(InstallCli, RefusedFolders) {
    const std::string move = "move velmora to Applications and open it from there first: a link to where it runs now would break";
    struct Case {
        std::optional<std::filesystem::path> engine;
        std::optional<std::string> dir;
        std::string error;
    };
    // A path below a regular file can't be created as a folder, which brings out the "Not a
    // directory" case.
    write(tmp_ / "file", "a regular file where a folder is expected");
    // The test creates neither the /Volumes nor the AppTranslocation path, so those refusals rest
    // on the path's text alone. A relative folder is named in the error just as it was given.
    const Case cases[] = {
        {std::nullopt, folder_, "this build of the app carries no engine to link (a dev build, or not a packaged install)"},
        {std::filesystem::path("/Volumes/velmora/Resources/engine"), folder_, move},
        {std::filesystem::path("/private/var/AppTranslocation/X/d/Resources/engine"), folder_, move},
        {engine_, std::string("links/bin"), "links/bin: not an absolute path"},
        {engine_, (tmp_ / "file/bin").string(), (tmp_ / "file/bin").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        // Always with replace, so none of these refusals can be about something already at the
        // link's place.
        auto got = engine::install_cli_for(c.engine, c.dir, true);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST_F(InstallCli, WithoutADirTheLinkGoesToLocalBinUnderHome) {
    ScopedEnv env;
    // Has to be set before the call, which works out the folder from it. The home folder doesn't
    // exist yet, so the install makes the whole .local/bin chain.
    env.set("HOME", (tmp_ / "home").string());
    auto got = engine::install_cli_for(engine_, std::nullopt, false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, tmp_ / "home/.local/bin/velmora");
    EXPECT_EQ(std::filesystem::read_symlink(got->path), target_);
}

TEST(InstallCliCommand, JoinedToTheTableAndDecodesItsArguments) {
    shell::CommandTable table;
    commands::add_engine_link(table);
    testing_support::TestApp app;
    // Runs the command and returns its answer. The callback writes to a local variable, so the
    // answer must come before handle returns; if it hasn't, value() throws.
    auto call = [&](const nlohmann::json& args) {
        std::optional<shell::Result> answer;
        EXPECT_TRUE(table.handle(app, "install_cli", args, [&](shell::Result r) { answer = std::move(r); }));
        return answer.value();
    };
    // The test program carries no engine.
    auto none = call(nlohmann::json::object());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "this build of the app carries no engine to link (a dev build, or not a packaged install)");
    // A wrong argument type is refused before anything runs.
    auto bad = call({{"dir", 5}});
    ASSERT_FALSE(bad);
    // The call with no arguments showed that a missing engine has its own error. A different text
    // here means the arguments were refused before the engine was looked for.
    EXPECT_NE(bad.error(), none.error());
}

}  // namespace
}  // namespace velmora
