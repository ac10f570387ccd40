// The update component against a feed served on 127.0.0.1: checks, downloads with progress, installs
// into a fake installed tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "util/process.h"

#include "support/test_app.h"
#include "support/updates_support.h"
#include "updates/component.h"
#include "updates/kinds.h"
#include "util/text.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using testing_support::FeedServer;

class UpdatesComponent : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    testing_support::MinisignKeys keys = testing_support::make_keys(dir / "keys");
    FeedServer server;
    fs::path prefix = dir / "opt" / "velmora";
    std::string feed_path = "/velmora/downloads/desktop/latest.json";

    void SetUp() override { testing_support::make_installed_tree(prefix, "0.2.5"); }

    updates::Checker checker(const std::string& running = "0.2.5") {
        testing_support::TestApp app(
            testing_support::update_config(running, server.url(feed_path), keys.pubkey, "", prefix), {});
        auto c = updates::app_updater(app);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return c.value_or(updates::Checker{});
    }
    // Publishes `version` with a signed package; returns the package bytes.
    std::string publish(const std::string& version, FeedServer::Response package_response = {}) {
        // Incompressible filler, so that the package arrives in several pieces.
        std::string blob(300000, '\0');
        std::mt19937 random(7);
        for (auto& c : blob) c = static_cast<char>(random());
        std::string pkg = testing_support::make_package(dir.path(), version, {{"Resources/blob", blob}});
        package_response.body = pkg;
        server.set("/pkg/" + version + ".tar.gz", package_response);
        server.set(feed_path, {200, testing_support::feed_json(version, server.url("/pkg/" + version + ".tar.gz"),
                                                               testing_support::sign(keys, pkg, dir.path()))});
        return pkg;
    }
    std::string tree_listing(const fs::path& root) {
        std::string out;
        std::vector<std::string> entries;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            std::string line = fs::relative(e.path(), root).string();
            if (e.is_regular_file()) line += " " + util::read_file(e.path()).value();
            entries.push_back(line);
        }
        std::sort(entries.begin(), entries.end());
        for (auto& e : entries) out += e + "\n";
        return out;
    }
    std::vector<std::string> beside_prefix() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(prefix.parent_path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(UpdatesComponent, CheckOffersOnlyNewerVersions) {
    publish("0.3.0");
    auto found = updates::check(checker("0.2.5"));
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");
    EXPECT_EQ((*found)->url, server.url("/pkg/0.3.0.tar.gz"));
    for (const char* running : {"0.3.0", "0.3.0+other.build", "0.4.0"}) {
        auto none = updates::check(checker(running));
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(none->has_value()) << running;
    }
}

TEST_F(UpdatesComponent, FeedFailuresAreTold) {
    auto c = checker();
    struct Case {
        const char* what;
        FeedServer::Response feed;
        std::string error;
    };
    std::string at = " at " + server.url(feed_path);
    const Case cases[] = {
        {"a 500", {500, "oops"}, "the update feed" + at + " answered 500 Internal Server Error"},
        {"not JSON", {200, "<html>"}, ""},
        {"a repeated key", {200, R"({"version":"0.3.0","version":"0.4.0","platforms":{}})"}, ""},
        {"no version", {200, R"({"platforms":{}})"}, "the update feed" + at + " names no \"version\""},
        {"a bad version", {200, R"({"version":"v0.3.0","platforms":{}})"},
         "the update feed" + at + " names not a version: \"v0.3.0\""},
        {"no package for this platform", {200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{}}})"},
         "the update feed" + at + " has no package for " + updates::platform_key()},
    };
    for (const auto& k : cases) {
        server.set(feed_path, k.feed);
        auto r = updates::check(c);
        ASSERT_FALSE(r) << k.what;
        if (k.error.empty())
            EXPECT_TRUE(r.error().starts_with("the update feed" + at + " is not JSON: ")) << r.error();
        else
            EXPECT_EQ(r.error(), k.error) << k.what;
    }
    server.set(feed_path, {204, ""});
    auto none = updates::check(c);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(UpdatesComponent, LaterEndpointsAreTriedWhenAnEarlierOneFails) {
    publish("0.3.0");
    auto c = checker();
    c.endpoints = {server.url("/missing.json"), server.url(feed_path)};
    auto found = updates::check(c);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");
}

TEST_F(UpdatesComponent, DownloadReportsEachPieceWithTheAnnouncedLength) {
    for (bool with_length : {true, false}) {
        FeedServer::Response r;
        r.send_length = with_length;
        std::string pkg = publish("0.3.0", r);
        auto update = updates::check(checker()).value().value();
        uint64_t sum = 0;
        std::vector<std::optional<uint64_t>> totals;
        auto bytes = updates::download(update, [&](size_t n, std::optional<uint64_t> total) {
            sum += n;
            totals.push_back(total);
        });
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, pkg);
        EXPECT_EQ(sum, pkg.size());
        ASSERT_FALSE(totals.empty());
        for (auto t : totals) EXPECT_EQ(t, with_length ? std::optional<uint64_t>(pkg.size()) : std::nullopt);
    }
}

TEST_F(UpdatesComponent, DownloadGoesOnAfterAPauseMidway) {
    FeedServer::Response r;
    r.hold_after = 1000;
    std::string pkg = publish("0.3.0", r);
    auto update = updates::check(checker()).value().value();
    std::atomic<uint64_t> got{0};
    std::expected<std::string, std::string> bytes;
    std::thread t([&] { bytes = updates::download(update, [&](size_t n, auto) { got += n; }); });
    bool held = server.wait_held();
    server.release();
    t.join();
    EXPECT_TRUE(held);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, pkg);
}

TEST_F(UpdatesComponent, DownloadFailures) {
    publish("0.3.0");
    auto update = updates::check(checker()).value().value();

    server.set("/pkg/0.3.0.tar.gz", {404, "gone"});
    auto r = updates::download(update, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`Download request failed with status: 404 Not Found`");

    // Bytes that are not what was signed.
    std::string other = testing_support::make_package(dir.path(), "6.6.6");
    server.set("/pkg/0.3.0.tar.gz", {200, other});
    r = updates::download(update, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update's signature does not match its contents");

    // A package address that is not HTTPS is never fetched.
    auto plain = update;
    plain.url = "http://example.org/pkg.tar.gz";
    r = updates::download(plain, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "updates are fetched over HTTPS only, not from http://example.org/pkg.tar.gz");

    // A redirect from the loopback feed to plain HTTP elsewhere is not followed.
    server.set("/pkg/0.3.0.tar.gz", {302, "", true, std::string::npos, "http://127.0.0.2:1/pkg"});
    r = updates::download(update, {});
    ASSERT_FALSE(r);
}

TEST_F(UpdatesComponent, InstallSwapsTheWholeTree) {
    std::string pkg = publish("0.3.0");
    // A file that only the old tree has must be gone afterwards: the tree is replaced, not overlaid.
    std::ofstream(prefix / "Resources" / "old-only") << "x";
    auto update = updates::check(checker()).value().value();
    auto bytes = updates::download(update, {}).value();
    ASSERT_TRUE(updates::install(update, bytes));
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.3.0\n");
    EXPECT_FALSE(fs::exists(prefix / "Resources" / "old-only"));
    EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"});
}

TEST_F(UpdatesComponent, InstallRefusesBytesThatDoNotVerify) {
    publish("0.3.0");
    auto update = updates::check(checker()).value().value();
    std::string before = tree_listing(prefix);
    auto r = updates::install(update, testing_support::make_package(dir.path(), "6.6.6"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update's signature does not match its contents");
    EXPECT_EQ(tree_listing(prefix), before);
}

TEST_F(UpdatesComponent, AFailedInstallLeavesTheOldTreeWhole) {
    std::string good = testing_support::make_package(dir.path(), "0.3.0");
    std::string truncated = good.substr(0, good.size() / 2);
    std::string listing_before = tree_listing(prefix);
    struct Case {
        const char* what;
        std::string package;
        std::string error_start;
    };
    const Case cases[] = {
        {"a truncated archive", truncated, "the update package is damaged"},
        {"not an archive", "plain text", "the update package is damaged"},
        {"no executable", testing_support::make_package(dir.path(), "0.3.0", {}, /*marker=*/false),
         "the update package is not a velmora install tree"},
        {"a name outside the tree", testing_support::make_package(dir.path(), "0.3.0", {{"lib/evil.so", "x"}}),
         "the update package holds \"./lib/\", which is outside bin/ and Resources/"},
    };
    for (const auto& c : cases) {
        auto r = updates::install_tree(prefix, c.package);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
        EXPECT_EQ(tree_listing(prefix), listing_before) << c.what;
        EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"}) << c.what;
    }
}

TEST_F(UpdatesComponent, ArchivesThatWouldWriteOutsideTheStagingFolderAreRefused) {
    fs::path src = dir / "evil";
    fs::create_directories(src / "bin");
    fs::create_directories(src / "Resources");
    std::ofstream(src / "bin" / "velmora-app") << "#!/bin/sh\n";
    fs::create_symlink("/etc", src / "Resources" / "etc");
    auto pack = [&](std::vector<std::string> extra) {
        util::ProcessOptions o;
        o.argv = {"tar", "-czf", (dir / "evil.tar.gz").string(), "-C", src.string()};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        EXPECT_EQ(util::run(o).value().exit_code, 0);
        return util::read_file(dir / "evil.tar.gz").value();
    };
    auto r = updates::install_tree(prefix, pack({"bin", "Resources"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package holds \"Resources/etc\", which is not a plain file or folder");

    fs::remove(src / "Resources" / "etc");
    std::ofstream(dir / "outside") << "x";
    r = updates::install_tree(prefix, pack({"--transform=s,^bin/velmora-app,bin/../../outside,", "bin"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package holds \"bin/../../outside\", a name that climbs out with \"..\"");
    r = updates::install_tree(prefix, pack({"--absolute-names", (src / "bin" / "velmora-app").string()}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("an absolute name")) << r.error();
    EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"});
}

TEST_F(UpdatesComponent, TreesThatAreNotOursAreRefused) {
    // A tree laid out by a system package manager or by `cmake --install` carries no marker.
    fs::path system = dir / "usr-like";
    testing_support::make_installed_tree(system, "0.2.5", /*marker=*/false);
    auto r = updates::installation(system.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this velmora (" + system.string() +
                             ") was installed by a system package; update it with the package manager that "
                             "installed it");
    // A build folder: no Resources beside the executable.
    fs::path build = dir / "build";
    fs::create_directories(build / "bin");
    std::ofstream(build / "bin" / "velmora-app") << "x";
    r = updates::installation(build.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "this velmora (" + build.string() + ") is a development build, not an installed one; it can't update itself");
    // The test program itself is not an installed velmora.
    r = updates::installation("");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("is a development build, not an installed one; it can't update itself"));
    EXPECT_TRUE(updates::installation(prefix.string()));
}

}  // namespace
}  // namespace velmora
