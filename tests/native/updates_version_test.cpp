// Semantic versions, build kinds and the rules that judge a feed's version.
#include <gtest/gtest.h>

#include "support/test_app.h"
#include "support/updates_support.h"
#include "updates/kinds.h"
#include "updates/semver.h"

namespace velmora {
namespace {

using updates::parse_version;
using updates::precedence;


// Bad text fails the test but still yields a default Version, since a fatal assertion can't be
// used in a function that returns a value. The error is read only when parsing failed, as a good
// result has none.
updates::Version v(const char* text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    return parsed.value_or(updates::Version{});
}

TEST(UpdatesVersion, StrictParsingAcceptsOnlyWholeSemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Leading zeros are refused in the three numbers and in numeric pre-release parts
    // ("1.2.3-01"), but allowed after the plus sign ("+001"). Each number must fit in 64 bits:
    // 18446744073709551615 passes and one more is refused, not wrapped. Spaces around the text are
    // not trimmed.
    const Case cases[] = {
        {"0.2.5", true},
        {"1.2.3-rc.1", true},
        {"1.2.3-0.3.7", true},
        {"1.2.3-x-y-z.--", true},
        {"0.3.0+release.42.0123456789ab", true},
        {"1.0.0-alpha+001", true},
        {"1.0.0+20130313144700", true},
        {"18446744073709551615.0.0", true},
        {"18446744073709551616.0.0", false},
        {"v1.2.3", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.3-01", false},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-a..b", false},
        {"1.2.3+a..b", false},
        {"1.2.3-a_b", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"", false},
        {"1.2.3+007", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
    // The message quotes the refused text as it was given.
    EXPECT_EQ(parse_version("v1.2.3").error(), "not a version: \"v1.2.3\"");
}

// Pre-release and build parts must survive parsing, although build metadata plays no part in the
// ordering.
TEST(UpdatesVersion, RenderingGivesTheTextBack) {
    for (const char* text : {"0.2.5", "1.2.3-rc.1", "0.3.0+release.42.0123456789ab", "1.0.0-alpha.1+b.2"})
        EXPECT_EQ(v(text).text(), text);
}

TEST(UpdatesVersion, PrecedenceFollowsTheStandardOrderAndIgnoresBuildMetadata) {
    // Each is lower than the next.
    const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0"};
    // Compares each neighbouring pair in both directions, so a comparison that is right one way
    // only would fail. The list has beta.2 before beta.11 because numeric parts compare as
    // numbers, and alpha.1 before alpha.beta because numeric parts rank below words.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(precedence(v(ordered[i]), v(ordered[i + 1])) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(precedence(v(ordered[i + 1]), v(ordered[i])) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_TRUE(precedence(v("1.2.0+a"), v("1.2.0+b")) == 0);
    EXPECT_TRUE(precedence(v("1.2.0-rc.1+x"), v("1.2.0-rc.1")) == 0);
    // The running version comes first and the offered one second. Builds that differ only in
    // metadata are equal, so neither is newer.
    EXPECT_FALSE(updates::newer(v("0.3.0"), v("0.3.0+other")));
    EXPECT_TRUE(updates::newer(v("1.2.0-rc.1"), v("1.2.0")));
    EXPECT_FALSE(updates::newer(v("0.3.0"), v("0.2.9")));
}

TEST(UpdatesKinds, ReleaseRunNumbers) {
    struct Case {
        const char* text;
        std::optional<uint64_t> run;
    };
    // The run number counts only when the metadata is exactly "release", digits and 12 lowercase
    // hex digits. Leading zeros are fine here, so 007 gives 7, but 11 hex digits, capitals or a
    // further part give nothing. A number beyond 64 bits gives nothing too.
    const Case cases[] = {
        {"0.3.0+release.42.0123456789ab", 42},
        {"0.3.0+release.007.0123456789ab", 7},
        {"0.3.0+release.18446744073709551615.0123456789ab", 18446744073709551615ull},
        {"0.3.0+release.42.0123456789AB", std::nullopt},
        {"0.3.0+release.42.0123456789a", std::nullopt},
        {"0.3.0+release.x.0123456789ab", std::nullopt},
        {"0.3.0+release.42.0123456789ab.1", std::nullopt},
        {"0.3.0+release.18446744073709551616.0123456789ab", std::nullopt},
        {"0.3.0+Release.42.0123456789ab", std::nullopt},
        {"0.3.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updates::release_run(v(c.text)), c.run) << c.text;
}

TEST(UpdatesKinds, WhichBuildsCheckAtLaunch) {
    struct Case {
        const char* text;
        bool checks;
    };
    // The last row has capitals in its hash, so it is no release-branch build and checks like an
    // ordinary one. "-r" is not enough to count as a release candidate, while "-rc1" without a dot
    // is.
    const Case cases[] = {
        {"0.3.0+release.42.0123456789ab", false}, {"0.3.0-rc.1", false}, {"0.3.0-rc1", false},
        {"0.3.0-beta.1", true},  {"0.3.0", true},  {"0.3.0-r", true},  {"not-rc", false},
        {"0.3.0+release.42.0123456789AB", true},
    };
    for (const auto& c : cases) EXPECT_EQ(updates::checks_at_launch(c.text), c.checks) << c.text;
}

TEST(UpdatesKinds, ReleaseCandidatesReadTheRcFeed) {
    const std::string feed = "https://velmora.dev/velmora/downloads/desktop/latest.json";
    // The "rc" folder goes in just before the file name.
    EXPECT_EQ(updates::endpoint(feed, "0.3.0-rc.1"), "https://velmora.dev/velmora/downloads/desktop/rc/latest.json");
    EXPECT_EQ(updates::endpoint(feed, "0.3.0"), feed);
    EXPECT_EQ(updates::endpoint(feed, "0.3.0-beta.1"), feed);
    // A feed outside the usual download path is left alone, even for a release candidate.
    EXPECT_EQ(updates::endpoint("https://velmora.dev/feed.json", "0.3.0-rc.1"), "https://velmora.dev/feed.json");

    testing_support::TempDir dir;
    // app_updater gets a real public key here, so that a missing key can't be what decides the
    // result.
    auto keys = testing_support::make_keys(dir.path());
    testing_support::TestApp rc(testing_support::update_config("0.3.0-rc.1", feed, keys.pubkey, "", ""), {});
    auto checker = updates::app_updater(rc);
    ASSERT_TRUE(checker) << checker.error();
    EXPECT_EQ(checker->endpoints, std::vector<std::string>{
                                      "https://velmora.dev/velmora/downloads/desktop/rc/latest.json"});
    testing_support::TestApp plain(testing_support::update_config("0.3.0", feed, keys.pubkey, "", ""), {});
    checker = updates::app_updater(plain);
    ASSERT_TRUE(checker) << checker.error();
    EXPECT_EQ(checker->endpoints, std::vector<std::string>{feed});
}

// The address is judged when the checker is built, before anything is fetched.
TEST(UpdatesKinds, CheckersRefuseFeedsThatAreNotHttps) {
    testing_support::TempDir dir;
    auto keys = testing_support::make_keys(dir.path());
    testing_support::TestApp app(
        testing_support::update_config("0.3.0", "http://example.org/latest.json", keys.pubkey, keys.pubkey, ""), {});
    auto c = updates::app_updater(app);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "updates are fetched over HTTPS only, not from http://example.org/latest.json");
    EXPECT_FALSE(updates::stable_updater(app, "http://127.0.0.2/latest.json"));
    EXPECT_TRUE(updates::stable_updater(app, "http://127.0.0.1:9/latest.json"));
    EXPECT_TRUE(updates::release_updater(app, "https://velmora.dev/release/latest.json"));
    auto unparsable = updates::stable_updater(app, "::not a url");
    ASSERT_FALSE(unparsable);
    // Only the presence of a message is checked, not its wording.
    EXPECT_FALSE(unparsable.error().empty());
}

// A key made of blanks alone counts as no key. The feed address is valid HTTPS, so the key is the
// only reason left to refuse.
TEST(UpdatesKinds, StableCheckerNeedsTheConfiguredKey) {
    testing_support::TestApp app(
        testing_support::update_config("0.3.0", "https://velmora.dev/latest.json", " \t\n", "", ""), {});
    auto c = updates::stable_updater(app, "https://velmora.dev/latest.json");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "this build has no production update key");
}

TEST(UpdatesKinds, ReleaseBuildWanted) {
    const char* feed = "0.3.0+release.12.0123456789ab";
    struct Case {
        const char* running;
        bool wanted;
    };
    // The feed offers run 12 of 0.3.0. A plain 0.3.0 wants it although the two have equal
    // precedence, and so does run 10. Runs 12 and 13 don't, and neither does 0.3.1, whose version
    // is already higher.
    const Case cases[] = {
        {"0.3.0", true},
        {"0.2.9", true},
        {"0.3.0+release.10.0123456789ab", true},
        {"0.3.0+release.12.0123456789ab", false},
        {"0.3.0+release.13.0123456789ab", false},
        {"0.3.1", false},
    };
    for (const auto& c : cases) {
        auto w = updates::release_build_wanted(v(c.running), feed);
        ASSERT_TRUE(w) << c.running;
        EXPECT_EQ(*w, c.wanted) << c.running;
    }
    // A feed that names an ordinary version is an error, not a plain "not wanted", so the caller
    // can tell a wrong feed from being up to date.
    auto bad = updates::release_build_wanted(v("0.3.0"), "0.3.0");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the release feed names \"0.3.0\", not a release-branch build");
    // A quote inside the feed's text is escaped in the message.
    EXPECT_EQ(updates::release_build_wanted(v("0.3.0"), "we\"ird").error(),
              "the release feed names \"we\\\"ird\", not a release-branch build");
}

TEST(UpdatesKinds, StableReturnWanted) {
    // A release-branch build wants to go back even when the stable version is lower, here from
    // 0.3.0 to 0.2.0. The ordinary 0.3.0 below does not.
    auto w = updates::stable_return_wanted(v("0.3.0+release.12.0123456789ab"), "0.2.0");
    ASSERT_TRUE(w);
    EXPECT_TRUE(*w);
    w = updates::stable_return_wanted(v("0.3.0"), "0.2.0");
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    // A pre-release, build metadata and text that is no version at all are each refused with the
    // same message.
    for (const char* bad : {"0.3.0-rc.2", "0.3.0+build.5", "latest"}) {
        auto r = updates::stable_return_wanted(v("0.3.0+release.12.0123456789ab"), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("the stable feed names \"") + bad + "\", not a stable release");
    }
}
}  // namespace
}  // namespace velmora
