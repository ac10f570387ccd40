// The update component against a feed served on 127.0.0.1: checks, downloads with progress, installs
// into a fake installed tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "util/process.h"

#include "support/test_app.h"
#include "support/updates_support.h"
#include "about.h"
#include "engine.h"
#include "updates/component.h"
#include "updates/http.h"
#include "updates/kinds.h"
#include "util/text.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using testing_support::FeedServer;

// Each test starts with its own temporary folder, signing keys, feed server and a 0.2.5 tree
// installed at `prefix`. Most tests publish a package, let `checker` ask the feed about it, hand
// the result to download and install, and then judge the outcome by two views of the disk:
// `tree_listing` for what the installed tree holds and `beside_prefix` for staging folders left
// next to it. `staged` skips the download, so that the install can be given bytes the download
// would have refused.
class UpdatesComponent : public ::testing::Test {
protected:
    // Must stay the first member: `keys` and `prefix` are initialised from it, and members are
    // destroyed in reverse order, so the folder outlives whatever still uses it.
    testing_support::TempDir dir;
    testing_support::MinisignKeys keys = testing_support::make_keys(dir / "keys");
    FeedServer server;
    // Its parent holds nothing else at the start. Packages, keys and scratch trees go directly
    // under `dir`, so an extra name beside the prefix can only come from the update code.
    fs::path prefix = dir / "opt" / "velmora";
    std::string feed_path = "/velmora/downloads/desktop/latest.json";

    void SetUp() override { testing_support::make_installed_tree(prefix, "0.2.5"); }

    // `running` is the version the feed's offer is compared with; the feed address, public key and
    // prefix are the fixture's own. A function that returns a value can't use ASSERT, so a failure
    // is recorded with EXPECT and a default Checker is returned for the test to go on with.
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
        // The fixed seed gives the same blob on each run and for each version, so two packages
        // differ only in what make_package writes for the version.
        std::mt19937 random(7);
        for (auto& c : blob) c = static_cast<char>(random());
        std::string pkg = testing_support::make_package(dir.path(), version, {{"Resources/blob", blob}});
        // Only the body is replaced. What the caller set in the response, such as `send_length` or
        // `hold_after`, still shapes how the package is sent.
        package_response.body = pkg;
        server.set("/pkg/" + version + ".tar.gz", package_response);
        // The signature covers the package bytes and also carries a release comment naming the
        // version, which download and install compare with the version the feed offers.
        server.set(feed_path, {200, testing_support::feed_json(version, server.url("/pkg/" + version + ".tar.gz"),
                                                               testing_support::sign(keys, pkg, dir.path(), false,
                                                                                     testing_support::release_comment(version)))});
        return pkg;
    }
    // Gives one line per entry: its relative path, followed by the contents for a regular file.
    // Two equal listings therefore mean the same names and the same bytes; permissions and times
    // are not compared.
    std::string tree_listing(const fs::path& root) {
        std::string out;
        std::vector<std::string> entries;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            std::string line = fs::relative(e.path(), root).string();
            if (e.is_regular_file()) line += " " + util::read_file(e.path()).value();
            entries.push_back(line);
        }
        // Directory iteration has no fixed order, so without sorting two listings of the same tree
        // could differ.
        std::sort(entries.begin(), entries.end());
        for (auto& e : entries) out += e + "\n";
        return out;
    }
    // `bytes` as a downloaded package in its staging folder.
    updates::Package staged(const std::string& bytes) {
        // Creates the staging folder beside the prefix, just as a download does, but with no
        // signature check on what is put into it.
        auto package = updates::Package::stage(prefix);
        EXPECT_TRUE(package) << (package ? "" : package.error());
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the package is handed on.
        std::ofstream(package->file(), std::ios::binary) << bytes;
        // The package owns its staging folder and removes it when dropped, so ownership has to
        // move to the caller.
        return std::move(*package);
    }
    std::string file_of(const updates::Package& package) { return util::read_file(package.file()).value(); }
    // Lists one level only, the prefix included. A result of just "velmora" means that no staging
    // folder is left.
    std::vector<std::string> beside_prefix() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(prefix.parent_path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(UpdatesComponent, CheckOffersOnlyNewerVersions) {
    publish("0.3.0");
    // The result has two layers: the outer one holds an error when the check failed, the inner one
    // is empty when the check worked but there is nothing newer.
    auto found = updates::check(checker("0.2.5"));
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");
    EXPECT_EQ((*found)->url, server.url("/pkg/0.3.0.tar.gz"));
    // The feed still offers 0.3.0. The same version, the same version with build metadata after
    // the "+", and a later version all count as up to date, which is a successful check with no
    // update.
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
        // The whole message expected, or empty where the reply must be reported as not JSON; the
        // parser's own detail at the end of that message is not pinned down.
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
        // Replaces the previous reply at the same address, so one checker serves all the cases.
        server.set(feed_path, k.feed);
        auto r = updates::check(c);
        ASSERT_FALSE(r) << k.what;
        // A repeated key lands here too: the feed is refused as a whole instead of one of the two
        // versions being picked.
        if (k.error.empty())
            EXPECT_TRUE(r.error().starts_with("the update feed" + at + " is not JSON: ")) << r.error();
        else
            EXPECT_EQ(r.error(), k.error) << k.what;
    }
    // 204 is the feed's way of saying there is no update, so it gives an empty result and not an
    // error.
    server.set(feed_path, {204, ""});
    auto none = updates::check(c);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(UpdatesComponent, LaterEndpointsAreTriedWhenAnEarlierOneFails) {
    publish("0.3.0");
    auto c = checker();
    // Nothing was published at the first address. The check must move on to the second, and the
    // first one's failure must not show in the result.
    c.endpoints = {server.url("/missing.json"), server.url(feed_path)};
    auto found = updates::check(c);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");
}

TEST_F(UpdatesComponent, DownloadReportsEachPieceWithTheAnnouncedLength) {
    // One pass with the length announced and one without. The package of the first pass is dropped
    // at the end of its iteration, before the second download stages its own.
    for (bool with_length : {true, false}) {
        FeedServer::Response r;
        r.send_length = with_length;
        std::string pkg = publish("0.3.0", r);
        // The first value() unwraps the check's result, the second the optional update. Either one
        // throws when empty, which gtest reports as a failure of this test.
        auto update = updates::check(checker()).value().value();
        uint64_t sum = 0;
        std::vector<std::optional<uint64_t>> totals;
        // `n` is the size of this piece alone, not a running count, so the pieces must add up to
        // the package size. `total` is the announced length and must be the same on every call, or
        // empty on every call.
        auto package = updates::download(update, [&](size_t n, std::optional<uint64_t> total) {
            sum += n;
            totals.push_back(total);
        });
        ASSERT_TRUE(package) << package.error();
        EXPECT_EQ(file_of(*package), pkg);
        EXPECT_EQ(sum, pkg.size());
        ASSERT_FALSE(totals.empty());
        for (auto t : totals) EXPECT_EQ(t, with_length ? std::optional<uint64_t>(pkg.size()) : std::nullopt);
    }
}

TEST_F(UpdatesComponent, DownloadGoesOnAfterAPauseMidway) {
    FeedServer::Response r;
    // The server sends the first 1000 bytes and then waits for release(), which leaves the
    // download stuck partway through the package.
    r.hold_after = 1000;
    std::string pkg = publish("0.3.0", r);
    auto update = updates::check(checker()).value().value();
    std::atomic<uint64_t> got{0};
    std::optional<std::expected<updates::Package, std::string>> package;
    // The download blocks while the server holds the reply, so it needs its own thread; this one
    // has to stay free to call release(). `package` is read only after the join, so it needs no
    // lock.
    std::thread t([&] { package.emplace(updates::download(update, [&](size_t n, auto) { got += n; })); });
    // The result is kept and checked after the join. Returning from the test before that would
    // destroy a joinable thread, which ends the whole program.
    bool held = server.wait_held();
    server.release();
    t.join();
    EXPECT_TRUE(held);
    ASSERT_TRUE(*package) << package->error();
    EXPECT_EQ(file_of(**package), pkg);
}

TEST_F(UpdatesComponent, DownloadFailures) {
    publish("0.3.0");
    auto update = updates::check(checker()).value().value();
    int pieces = 0;
    auto count = [&](size_t, std::optional<uint64_t>) { ++pieces; };

    // An error page is not a piece of the package.
    server.set("/pkg/0.3.0.tar.gz", {404, std::string(100000, 'x')});
    auto r = updates::download(update, count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "`Download request failed with status: 404 Not Found`");
    EXPECT_EQ(pieces, 0);

    // Bytes that are not what was signed.
    std::string other = testing_support::make_package(dir.path(), "6.6.6");
    // This is a well-formed package, served where the signed one was. `update` still carries the
    // signature of the 0.3.0 bytes, so only the signature check can tell the two apart.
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
    // No failure leaves its staging folder behind.
    EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"});
}

// The signed bytes say which release they are: an older, validly signed package served under a newer
// version's name is refused before it is fetched, and by the install before anything is written.
TEST_F(UpdatesComponent, SignedContentsMustBeTheReleaseOffered) {
    // The same bytes are used throughout, and the signature is made with the right key each time.
    // Only the signed comment changes, so a refusal can come from nothing but the release it
    // names.
    std::string old_pkg = testing_support::make_package(dir.path(), "0.2.0");
    server.set("/pkg/old.tar.gz", {200, old_pkg});
    struct Case {
        const char* what;
        std::string comment;
        std::string error;
    };
    const std::string platform = updates::platform_key();
    const Case cases[] = {
        {"an older release", testing_support::release_comment("0.2.0"),
         "the update feed offers 0.3.0 for " + platform + ", but its package is signed as 0.2.0 for " + platform},
        {"another platform", testing_support::release_comment("0.3.0", "linux-sparc"),
         "the update feed offers 0.3.0 for " + platform + ", but its package is signed as 0.3.0 for linux-sparc"},
        {"a signature that names no release", "timestamp:1700000000\tfile:velmora.tar.gz",
         "the update's signature doesn't say which version and platform it is for, so it can't be trusted to be "
         "the version offered"},
    };
    std::string before = tree_listing(prefix);
    for (const auto& c : cases) {
        std::string signature = testing_support::sign(keys, old_pkg, dir.path(), false, c.comment);
        server.set(feed_path, {200, testing_support::feed_json("0.3.0", server.url("/pkg/old.tar.gz"), signature)});
        // The check itself still succeeds: the signed release is compared with the offered one in
        // download and in install, not here.
        auto found = updates::check(checker());
        ASSERT_TRUE(found && found->has_value()) << c.what;
        const updates::Update& update = **found;
        auto fetched = updates::download(update, {});
        ASSERT_FALSE(fetched) << c.what;
        EXPECT_EQ(fetched.error(), c.error) << c.what;
        // Hands the bytes straight to the install, which shows that it makes the comparison itself
        // and doesn't rely on the download having made it.
        auto installed = updates::install(update, staged(old_pkg));
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), c.error) << c.what;
    }
    // No request for a package was made, so the signed comment alone, which comes with the feed,
    // was enough to refuse. This has to run before the last part of the test, which does fetch the
    // package.
    for (const auto& path : server.requests()) EXPECT_FALSE(path.starts_with("/pkg/")) << path;
    EXPECT_EQ(tree_listing(prefix), before);
    EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"});

    // The same bytes signed as what they are install as usual when that is what the feed offers.
    server.set(feed_path, {200, testing_support::feed_json("0.2.0", server.url("/pkg/old.tar.gz"),
                                                           testing_support::sign(keys, old_pkg, dir.path(), false,
                                                                                 testing_support::release_comment("0.2.0")))});
    // 0.2.0 is offered only to something older, so the running version is set to 0.1.0.
    auto found = updates::check(checker("0.1.0"));
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    auto package = updates::download(**found, {});
    ASSERT_TRUE(package) << package.error();
    ASSERT_TRUE(updates::install(**found, *package));
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.2.0\n");
}

// The package goes to a file in the staging folder as it arrives, so memory stays flat whatever its size.
TEST_F(UpdatesComponent, ThePackageIsStreamedToTheStagingFolder) {
    // Made and served from a file, so that the only copy in this process could be the download's own.
    fs::path big = dir / "big";
    {
        std::ofstream out(big, std::ios::binary);
        std::mt19937_64 random(11);
        // 16,384 values of 8 bytes make a 128 KiB block, and 384 blocks make a 48 MiB file.
        std::vector<uint64_t> block(1 << 14);
        for (int i = 0; i < 384; ++i) {
            for (auto& v : block) v = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const uint64_t size = fs::file_size(big);
    FeedServer::Response from_file;
    from_file.file = big;
    server.set("/pkg/big", from_file);
    // Built by hand without a feed. Signing from the file avoids loading the 48 MiB into this
    // process.
    updates::Update update{"0.3.0", server.url("/pkg/big"),
                           testing_support::sign_file(keys, big, testing_support::release_comment("0.3.0")),
                           keys.pubkey, prefix.string()};
    // VmHWM is the highest resident size the process has reached, in KiB. Adding 6 skips the label
    // itself; stoull then passes over the blanks and stops at the unit.
    auto peak_kib = [] {
        auto status = util::read_file("/proc/self/status").value();
        return std::stoull(status.substr(status.find("VmHWM:") + 6));
    };
    // The peak never goes down, so it is read after the package was made and signed; their memory
    // use then isn't charged to the download.
    uint64_t before = peak_kib();
    fs::path folder;
    {
        auto package = updates::download(update, {});
        ASSERT_TRUE(package) << package.error();
        uint64_t after = peak_kib();
        // 16 << 10 KiB is 16 MiB, a third of the package. A download that kept the whole body in
        // memory would raise the peak by about 48 MiB.
        EXPECT_LT(after - before, 16u << 10) << size << " bytes took the peak from " << before << " KiB to " << after
                                             << " KiB";
        // The path is copied out because it is needed after the package, and the folder with it,
        // is gone.
        folder = package->folder();
        EXPECT_EQ(folder.parent_path(), prefix.parent_path());
        // The process id in the name is what lets remove_stale_staging tell a folder in use from
        // one whose process has died.
        EXPECT_EQ(folder.filename(), ".velmora.update-" + std::to_string(::getpid()));
        EXPECT_EQ(fs::file_size(package->file()), size);
    }
    EXPECT_FALSE(fs::exists(folder)) << "a package that is dropped takes its staging folder with it";
}

// Transfer limits are set for the whole process and not per checker, so they are saved before each
// test and put back afterwards. TearDown runs even when an ASSERT ends the test early, so a tight
// limit can't leak into the next test.
class UpdatesLimits : public UpdatesComponent {
protected:
    updates::TransferLimits saved = updates::transfer_limits();
    void TearDown() override {
        updates::set_transfer_limits(saved);
        // Lets go of a reply the server may still be holding, such as the one with `hold_after`
        // set to 0 below.
        server.release();
    }
};

TEST_F(UpdatesLimits, ALengthOverTheLimitIsRefusedAtOnceAndAnAnswerStopsAtItsLength) {
    auto limits = saved;
    // 1 << 20 bytes is 1 MiB. The published package, with its filler of 300,000 bytes, fits, so
    // the refusals below come from the replies and not from the limit being too small for the real
    // package.
    limits.package.max_bytes = 1 << 20;
    updates::set_transfer_limits(limits);
    const std::string too_large = "couldn't download the update: the answer is larger than the 1 MiB allowed";
    std::string pkg = publish("0.3.0");
    auto update = updates::check(checker()).value().value();

    // Announced as 2 GiB and then silent: the refusal does not wait for a body that never comes.
    FeedServer::Response huge{200, "x"};
    huge.announce = uint64_t{2} << 30;
    // Holds the reply before the first byte of its body. The download can then only fail on the
    // announced length, and the callback must not be called.
    huge.hold_after = 0;
    server.set("/pkg/0.3.0.tar.gz", huge);
    int pieces = 0;
    auto r = updates::download(update, [&](size_t, auto) { ++pieces; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_large);
    EXPECT_EQ(pieces, 0);

    // No length announced: the download stops at the limit.
    FeedServer::Response endless{200, std::string(3 << 20, 'x')};
    endless.send_length = false;
    server.set("/pkg/0.3.0.tar.gz", endless);
    uint64_t received = 0;
    r = updates::download(update, [&](size_t n, auto) { received += n; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_large);
    EXPECT_LE(received, 1u << 20);

    // More than announced: what follows the announced length is not part of the package.
    FeedServer::Response longer{200, pkg + std::string(4096, 'x')};
    // The body is 4096 bytes longer than announced. Had the extra bytes been kept, the signature
    // would no longer match.
    longer.announce = pkg.size();
    server.set("/pkg/0.3.0.tar.gz", longer);
    r = updates::download(update, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(file_of(*r), pkg);
    // The prefix and the folder of the package that `r` still owns. The two refused downloads left
    // nothing behind.
    EXPECT_EQ(beside_prefix().size(), 2u);
}

TEST_F(UpdatesLimits, AServerThatTricklesIsGivenUp) {
    std::string pkg = publish("0.3.0");
    // Fetched while the ordinary limits still apply; the loop below tightens them for the feed as
    // well.
    auto update = updates::check(checker()).value().value();
    struct Case {
        const char* what;
        updates::Limits limits;
        std::string error_end;
    };
    // Each case leaves one rule able to act. The first asks for 1000 bytes a second over 1 second
    // and allows 600 seconds in total; the second asks for just 1 byte a second over 600 seconds
    // but allows 2 seconds in total. The 1 MiB size limit is the same in both.
    const Case cases[] = {
        {"too slow", {1 << 20, 1000, std::chrono::seconds(1), std::chrono::seconds(600)},
         "the server sent less than 1000 bytes a second for 1 seconds"},
        {"too long", {1 << 20, 1, std::chrono::seconds(600), std::chrono::seconds(2)},
         "it took longer than 2 seconds"},
    };
    FeedServer::Response trickle{200, pkg};
    trickle.pause = std::chrono::milliseconds(100);
    for (const auto& c : cases) {
        // The feed and the package have separate limits. Both get the case's values, because the
        // slow reply is tried on each.
        updates::set_transfer_limits({c.limits, c.limits});
        server.set("/pkg/0.3.0.tar.gz", trickle);
        auto r = updates::download(update, {});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), "couldn't download the update: " + c.error_end) << c.what;

        // The same slow sending, now for the feed. The reason at the end of the message must be
        // the same, with only the start saying what was being fetched.
        FeedServer::Response feed{200, testing_support::feed_json("0.3.0", update.url, update.signature)};
        feed.pause = trickle.pause;
        server.set(feed_path, feed);
        auto checked = updates::check(checker());
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), "couldn't fetch the update feed at " + server.url(feed_path) + ": " + c.error_end)
            << c.what;
    }
}

TEST_F(UpdatesComponent, InstallSwapsTheWholeTree) {
    std::string pkg = publish("0.3.0");
    // A file that only the old tree has must be gone afterwards: the tree is replaced, not overlaid.
    std::ofstream(prefix / "Resources" / "old-only") << "x";
    auto update = updates::check(checker()).value().value();
    {
        // The inner block drops the package before the checks that follow, so its staging folder
        // is gone by the time the names beside the prefix are listed.
        auto package = updates::download(update, {}).value();
        ASSERT_TRUE(updates::install(update, package));
    }
    EXPECT_EQ(testing_support::run_installed(prefix), "velmora 0.3.0\n");
    EXPECT_FALSE(fs::exists(prefix / "Resources" / "old-only"));
    EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"});
}

TEST_F(UpdatesComponent, InstallRefusesBytesThatDoNotVerify) {
    publish("0.3.0");
    auto update = updates::check(checker()).value().value();
    std::string before = tree_listing(prefix);
    // The staged package is a complete, installable one. It was never downloaded, so the install
    // has to verify the bytes itself and refuse them before it touches the tree.
    auto r = updates::install(update, staged(testing_support::make_package(dir.path(), "6.6.6")));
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
        // Only the start is compared, so a case can leave the detail at the end of the message
        // open.
        std::string error_start;
    };
    // The last case adds lib/evil.so, but the refusal names "./lib/", because the folder is
    // already outside the permitted ones.
    const Case cases[] = {
        {"a truncated archive", truncated, "the update package is damaged"},
        {"not an archive", "plain text", "the update package is damaged"},
        {"no executable", testing_support::make_package(dir.path(), "0.3.0", {}, /*marker=*/false),
         "the update package is not a velmora install tree"},
        {"a name outside the tree", testing_support::make_package(dir.path(), "0.3.0", {{"lib/evil.so", "x"}}),
         "the update package holds \"./lib/\", which is outside bin/, Resources/ and share/"},
    };
    for (const auto& c : cases) {
        {
            auto package = staged(c.package);
            // install_tree is called directly because it takes no signature. Through install,
            // these packages would need valid signatures before they got as far as unpacking.
            auto r = updates::install_tree(prefix, package);
            ASSERT_FALSE(r) << c.what;
            EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
        }
        EXPECT_EQ(tree_listing(prefix), listing_before) << c.what;
        EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"}) << c.what;
    }
}

TEST_F(UpdatesComponent, ArchivesThatWouldWriteOutsideTheStagingFolderAreRefused) {
    fs::path src = dir / "evil";
    fs::create_directories(src / "bin");
    fs::create_directories(src / "Resources");
    std::ofstream(src / "bin" / "velmora-app") << "#!/bin/sh\n";
    // Packs from `src` with extra tar arguments. Those arguments give the entries names that
    // packing a folder in the ordinary way would not produce.
    auto pack = [&](std::vector<std::string> extra) {
        util::ProcessOptions o;
        o.argv = {"tar", "-czf", (dir / "evil.tar.gz").string(), "-C", src.string()};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        EXPECT_EQ(util::run(o).value().exit_code, 0);
        return util::read_file(dir / "evil.tar.gz").value();
    };
    // The staged package is a temporary, so its folder is removed as soon as install_tree returns.
    auto install = [&](const std::string& bytes) { return updates::install_tree(prefix, staged(bytes)); };
    std::ofstream(dir / "outside") << "x";
    // The entry bin/velmora-app is stored as bin/../../outside: the first ".." returns to the root
    // of the tree, the second leaves it.
    auto r = install(pack({"--transform=s,^bin/velmora-app,bin/../../outside,", "bin"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package holds \"bin/../../outside\", a name that climbs out with \"..\"");
    // By default tar strips the leading slash from names; this option keeps it.
    r = install(pack({"--absolute-names", (src / "bin" / "velmora-app").string()}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("an absolute name")) << r.error();
    // tar stores the second name of the same file as a hard link entry, which is neither a plain
    // file, a folder nor a symbolic link.
    fs::create_hard_link(src / "bin" / "velmora-app", src / "bin" / "copy");
    r = install(pack({"bin"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("which is not a plain file, folder or link")) << r.error();
    EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"});
}

// Links are allowed as long as following them stays inside the tree, as the engine bundle's
// python/bin/python3 does; each case is a package with one or two extra links.
TEST_F(UpdatesComponent, LinksMustStayInsideTheTree) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name in the tree -> target
        std::string refused;  // the entry named in the refusal; empty: installed
    };
    // Targets count from the folder that holds the link. From Resources/engine/python/bin,
    // "../../bin/velmora" is Resources/engine/bin/velmora, which is inside. From Resources/engine,
    // two steps up reach the root, so "../../../.." ends two levels above it. In the chain, `up`
    // is the root itself and allowed; `z` reads like Resources/engine if "up/.." is merely
    // shortened, but following `up` first and then ".." leaves the tree. Links must therefore be
    // resolved through other links, not as text.
    const Case cases[] = {
        {"a sibling", {{"Resources/engine/python/bin/python3", "python3.11"}}, ""},
        {"up and down again", {{"Resources/engine/python/bin/python", "../../bin/velmora"}}, ""},
        {"a folder inside", {{"share/engine", "../Resources/engine"}}, ""},
        {"absolute", {{"Resources/etc", "/etc"}}, "Resources/etc"},
        {"climbing out", {{"Resources/engine/out", "../../../.."}}, "Resources/engine/out"},
        {"a chain that climbs out", {{"Resources/engine/up", "../.."}, {"Resources/engine/z", "up/.."}},
         "Resources/engine/z"},
    };
    for (const auto& c : cases) {
        fs::path src = dir / "links";
        // Clears the previous case's tree; its links would otherwise be packed again and take part
        // in this case.
        fs::remove_all(src);
        testing_support::make_installed_tree(src, "0.3.0");
        fs::create_directories(src / "Resources/engine/python/bin");
        fs::create_directories(src / "Resources/engine/bin");
        std::ofstream(src / "Resources/engine/python/bin/python3.11") << "python";
        std::ofstream(src / "Resources/engine/bin/velmora") << "engine";
        fs::create_directories(src / "share");
        for (const auto& [name, target] : c.links) fs::create_symlink(target, src / name);
        util::ProcessOptions o;
        // Naming the three folders instead of "." stores the entries without a leading "./", which
        // is the form the expected refusals use.
        o.argv = {"tar", "-czf", (dir / "links.tar.gz").string(), "-C", src.string(), "bin", "Resources", "share"};
        ASSERT_EQ(util::run(o).value().exit_code, 0);
        // Taken anew for each case, because the cases that install change the tree at `prefix`.
        std::string before = tree_listing(prefix);
        auto r = updates::install_tree(prefix, staged(util::read_file(dir / "links.tar.gz").value()));
        if (c.refused.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            // read_symlink returns the target as stored, so this also shows that links are
            // installed unchanged and not rewritten.
            for (const auto& [name, target] : c.links) EXPECT_EQ(fs::read_symlink(prefix / name), target) << c.what;
            EXPECT_EQ(util::read_file(prefix / "Resources/engine/python/bin/python3.11").value(), "python");
            testing_support::make_installed_tree(prefix, "0.2.5");
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), "the update package holds \"" + c.refused + "\", a link that leads outside the tree")
                << c.what;
            EXPECT_EQ(tree_listing(prefix), before) << c.what;
        }
        EXPECT_EQ(beside_prefix(), std::vector<std::string>{"velmora"}) << c.what;
    }

    // Nothing is unpacked through a link, even one that leads inside.
    fs::path src = dir / "through";
    testing_support::make_installed_tree(src, "0.3.0");
    // From Resources, "../bin" is the tree's own bin folder, so this link would be accepted by
    // itself.
    fs::create_symlink("../bin", src / "Resources/bin");
    util::ProcessOptions o;
    std::ofstream(src / "planted") << "x";
    // Renames only the file `planted`, to a name below the link, so unpacking it would write into
    // bin/ instead. It is listed last so that the link comes before it in the archive.
    o.argv = {"tar", "-czf", (dir / "through.tar.gz").string(), "--transform=s,^planted$,Resources/bin/planted,",
              "-C", src.string(), "bin", "Resources", "planted"};
    ASSERT_EQ(util::run(o).value().exit_code, 0);
    auto r = updates::install_tree(prefix, staged(util::read_file(dir / "through.tar.gz").value()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(", a name under a link")) << r.error();
}

// A full disk is told as such, wherever it strikes, and leaves the installed tree whole.
TEST_F(UpdatesComponent, AFullDiskSaysThereIsNoRoom) {
    fs::path small = dir / "small";
    fs::create_directories(small);
    util::ProcessOptions mount;
    // A 1 MiB file system held in memory, which fills up quickly and doesn't touch the real disk.
    mount.argv = {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small.string()};
    auto mounted = util::run(mount);
    if (!mounted || mounted->exit_code != 0) GTEST_SKIP() << "a small file system of its own needs mount (root)";
    // Unmounts however the test ends, including on a failed ASSERT. As a local it is destroyed
    // before the fixture, so the mount is gone when the temporary folder is removed; -l detaches
    // it even if something still uses it.
    struct Unmount {
        fs::path at;
        ~Unmount() {
            util::ProcessOptions o;
            o.argv = {"umount", "-l", at.string()};
            (void)util::run(o);
        }
    } unmount{small};
    fs::path tight = small / "velmora";
    testing_support::make_installed_tree(tight, "0.2.5");
    std::string before = tree_listing(tight);
    struct Case {
        const char* what;
        // The disk holds 1,048,576 bytes. 1536 << 10 is 1,572,864, too much for the download
        // alone. 600 << 10 is 614,400, which fits once, but the package and its unpacked copy
        // together need about 1,228,800.
        size_t blob;
    };
    // 1.5 MB does not even download; 600 kB downloads but cannot be unpacked beside itself.
    for (const Case& c : {Case{"the download", 1536 << 10}, Case{"the unpacking", 600 << 10}}) {
        std::string blob(c.blob, '\0');
        // Random bytes hardly compress, so the package is about as large as the blob. Zeros would
        // shrink to almost nothing and fit easily.
        std::mt19937 random(5);
        for (auto& ch : blob) ch = static_cast<char>(random());
        std::string pkg = testing_support::make_package(dir.path(), "0.3.0", {{"Resources/blob", blob}});
        server.set("/pkg/tight", {200, pkg});
        updates::Update update{"0.3.0", server.url("/pkg/tight"),
                               testing_support::sign(keys, pkg, dir.path(), false, testing_support::release_comment("0.3.0")),
                               keys.pubkey, tight.string()};
        // Takes the message of whichever step fails, since both cases must give the same one. The
        // package is dropped at the end of the inner block, before the folder is listed.
        std::string error;
        {
            auto package = updates::download(update, {});
            if (!package) {
                error = package.error();
            } else if (auto ok = updates::install(update, *package); !ok) {
                error = ok.error();
            }
        }
        EXPECT_EQ(error, "there isn't enough free disk space for the update in " + small.string() +
                             "; free some space and try again")
            << c.what;
        EXPECT_EQ(tree_listing(tight), before) << c.what;
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(small)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"velmora"}) << c.what;
    }
}

TEST_F(UpdatesComponent, StagingFoldersOfProcessesThatDiedAreRemoved) {
    // A child that has come and gone gives a process id that is known to be dead. It leaves
    // through _exit so that it runs none of the test program's own exit handlers.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    // Until it is waited for, a finished child remains as a zombie and its id still counts as
    // existing.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // The parent is a process other than this one that is sure to be running.
    const std::string live = std::to_string(::getppid());
    fs::path parent = prefix.parent_path();
    // Only the first folder may go. The others belong to a live process, have something other than
    // a number after the dash, or carry another tree's name. The nested folders show that removal
    // takes the contents too.
    for (const std::string& name : {".velmora.update-" + std::to_string(dead), ".velmora.update-" + live,
                                    std::string(".velmora.update-12x"), ".other.update-" + std::to_string(dead)})
        fs::create_directories(parent / name / "tree" / "bin");
    updates::remove_stale_staging(prefix);
    // In name order, as beside_prefix() lists them: where the live pid's folder falls depends on its digits.
    std::vector<std::string> kept{".other.update-" + std::to_string(dead), ".velmora.update-12x",
                                  ".velmora.update-" + live, "velmora"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(beside_prefix(), kept);
}

// What start-up resolves names the installed tree by its path, so it still serves once an update has
// swapped a new tree in under the running process.
TEST_F(UpdatesComponent, TheInstalledTreeFoundAtStartOutlivesTheSwap) {
    fs::create_directories(prefix / "Resources" / "engine" / "bin");
    std::ofstream(prefix / "Resources" / "engine" / "bin" / "velmora") << "engine 0.2.5";
    // Resolved before the swap, the way a running process would have found its own executable.
    const fs::path executable = fs::canonical(prefix / "bin" / "velmora-app");
    auto resources = about::resource_dir_beside(executable);
    auto engine = engine::bundled_engine_beside(executable);
    ASSERT_TRUE(resources && engine);
    ASSERT_TRUE(updates::install_tree(
        prefix, staged(testing_support::make_package(dir.path(), "0.3.0", {{"Resources/engine/bin/velmora", "engine 0.3.0"}}))));
    // /proc/self/exe of a process started from the old tree now names a removed file; the path does not.
    EXPECT_EQ(about::about_read("0.3.0", about::resource_dir_beside(executable))["files"][0]["text"], "licence of 0.3.0\n");
    // Looking again after the swap gives the same path, and the path found before it now leads to
    // the new engine's file.
    EXPECT_EQ(engine::bundled_engine_beside(executable), engine);
    EXPECT_EQ(util::read_file(*engine / "bin" / "velmora").value(), "engine 0.3.0");
}

TEST_F(UpdatesComponent, TreesThatAreNotOursAreRefused) {
    // A tree laid out by a system package manager or by `cmake --install` carries no marker.
    fs::path system = dir / "usr-like";
    // Complete apart from the marker, so the marker is all that separates this tree from one that
    // may update itself.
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
    // The tree made in SetUp has the marker and is accepted, so the refusals above don't come from
    // a check that turns everything down.
    EXPECT_TRUE(updates::installation(prefix.string()));
}

}  // namespace
}  // namespace velmora
