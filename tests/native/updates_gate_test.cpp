// The update gate: the environment, the engine's settings file, air-gapped repositories and the staff
// question, each decided afresh from what the engine answers.
#include <gtest/gtest.h>

#include <map>

#include "support/test_app.h"
#include "support/updates_support.h"
#include "daemon/engine.h"
#include "updates/gate.h"

#include <fstream>

namespace velmora {
namespace {

using updates::EngineSays;

// An engine that answers from a table (path -> reply, or an error text for a path that is not listed)
// and records what it was asked.
struct TableEngine {
    // The last answer in a list is never used up: with {503, 200} the first ask gets 503 and later
    // ones get 200. A path with one answer replies the same way every time.
    std::map<std::string, std::vector<updates::EngineReply>> answers;  // successive answers per path
    std::vector<std::string> asked;

    // The returned callable holds this object's address, so the table has to outlive it.
    updates::EngineAsk ask() {
        return [this](const std::string& path) -> std::expected<updates::EngineReply, std::string> {
            asked.push_back(path);
            auto it = answers.find(path);
            // This is an error in place of a reply, a different failure from a reply with status
            // 500 or 503.
            if (it == answers.end() || it->second.empty()) return std::unexpected(std::string("no daemon"));
            auto r = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            return r;
        };
    }
    void set(const std::string& path, std::string body, uint16_t status = 200) {
        answers[path] = {{status, std::move(body)}};
    }
};

std::string captured(const std::function<void()>& run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

TEST(UpdatesGate, AirgapVariable) {
    for (const char* off : {"1", "on", "yes", "true", " TRUE ", "Yes", "ON", "\u00a0true\u2003",
                            // Every White_Space character, not only those GLib counts as space.
                            "\vyes\u0085", "\u0085on\u2028", "\u2029\u1680true\u202f", "\u3000\u205f1\f"})
        EXPECT_FALSE(updates::allowed(std::nullopt, std::string(off))) << off;
    // The whole trimmed value has to match, so "truee" and "y" do not count. U+200B is not a
    // White_Space character, so it stays in front of "yes" and updates remain allowed.
    for (const char* on : {"0", "false", "no", "off", "", "truee", "y", "\u200byes"})
        EXPECT_TRUE(updates::allowed(std::nullopt, std::string(on))) << on;
    EXPECT_TRUE(updates::allowed(std::nullopt, std::nullopt));
}

TEST(UpdatesGate, EngineSettingsFile) {
    struct Case {
        const char* text;
        bool allowed;
    };
    // Only the JSON booleans app_updates: false and airgap: true turn updates off. Text, numbers,
    // null and a wrong top-level type leave them on, and so does text that does not parse, such as
    // an airgap object with a trailing word.
    const Case cases[] = {
        {R"({"app_updates": false})", false}, {R"({"airgap": true})", false},
        {R"({"app_updates": "false"})", true}, {R"({"app_updates": 0})", true},
        {R"({"airgap": "true"})", true},       {R"({"airgap": 1})", true},
        {R"({"airgap": null})", true},         {R"( {"app_updates": true} )", true},
        {R"([false])", true},                  {"not json", true},
        {R"({"airgap": true} trailing)", true}, {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(updates::allowed(std::string(c.text), std::nullopt), c.allowed) << c.text;
}

TEST(UpdatesGate, SettingsFileAndVariableAreReadFromTheirPlaces) {
    testing_support::TempDir home;
    EXPECT_EQ(updates::read_engine_config(home.path()), std::nullopt);
    std::ofstream(home / "config.json") << "{\"airgap\": true}";
    EXPECT_EQ(updates::read_engine_config(home.path()), "{\"airgap\": true}");
    // Opening the stream again truncates the file. The byte 0xff can't occur in UTF-8, and such a
    // file reads as nullopt, the same as a missing one.
    std::ofstream(home / "config.json") << "{\"x\": \"\xff\"}";
    EXPECT_EQ(updates::read_engine_config(home.path()), std::nullopt);
    ::setenv("VELMORA_AIRGAP", "\xff", 1);
    // A value that is not UTF-8 counts as unset.
    EXPECT_EQ(updates::airgap_value(), std::nullopt);
    ::setenv("VELMORA_AIRGAP", " yes", 1);
    // The leading space is still there, because trimming is left to allowed().
    EXPECT_EQ(updates::airgap_value(), " yes");
    ::unsetenv("VELMORA_AIRGAP");
    EXPECT_EQ(updates::airgap_value(), std::nullopt);
}

TEST(UpdatesGate, QueryValues) {
    EXPECT_EQ(updates::query_value("/home/me/my repo"), "/home/me/my%20repo");
    // Encoding works on UTF-8 bytes: ü is the two bytes C3 and BC, each written as % and two
    // upper-case hex digits.
    EXPECT_EQ(updates::query_value("ü"), "%C3%BC");
    EXPECT_EQ(updates::query_value("/srv/a b?c"), "/srv/a%20b%3Fc");
    EXPECT_EQ(updates::query_value("A-z_0.9~/&=%+#"), "A-z_0.9~/%26%3D%25%2B%23");
}

// A full pass asks meta, then repos, then the config of each repo with a root, then meta again.
// The cases pin that order, the result and the exact warnings.
TEST(UpdatesGate, EnginePass) {
    struct Case {
        const char* what;
        std::function<void(TableEngine&)> setup;
        EngineSays says;
        std::vector<std::string> asked;
        std::string stderr_text;
    };
    const std::string meta = "/v1/meta", repos = "/v1/repos";
    const Case cases[] = {
        {"nothing answers", [](TableEngine&) {}, EngineSays::Silent, {meta}, ""},
        {"meta answers 503",
         [](TableEngine& e) { e.set("/v1/meta", "{}", 503); }, EngineSays::Silent, {meta}, ""},
        {"meta body is not JSON", [](TableEngine& e) { e.set("/v1/meta", "<html>"); }, EngineSays::Silent, {meta}, ""},
        {"no repos, engine not air-gapped",
         [](TableEngine& e) {
             e.set("/v1/meta", R"({"airgap": false})");
             e.set("/v1/repos", "[]");
         },
         EngineSays::On, {meta, repos, meta}, ""},
        {"engine air-gapped",
         [](TableEngine& e) {
             // The first meta reply already says air-gapped, yet the pass still asks for the repos
             // and for meta again before it ends as Off.
             e.set("/v1/meta", R"({"airgap": true})");
             e.set("/v1/repos", "[]");
         },
         EngineSays::Off, {meta, repos, meta}, ""},
        {"engine airgap not a boolean",
         [](TableEngine& e) {
             e.set("/v1/meta", R"({"airgap": "true"})");
             e.set("/v1/repos", "[]");
         },
         EngineSays::On, {meta, repos, meta}, ""},
        {"repos is an object",
         [](TableEngine& e) {
             e.set("/v1/meta", "{}");
             // Valid JSON that is not an array is handled like a missing list: one warning, and
             // the pass carries on to On.
             e.set("/v1/repos", R"({"repo_root": "/a"})");
         },
         EngineSays::On, {meta, repos, meta},
         "velmora: update check: couldn't list the repos to read their air-gap setting\n"},
        {"repos does not answer",
         [](TableEngine& e) { e.set("/v1/meta", "{}"); }, EngineSays::On, {meta, repos, meta},
         "velmora: update check: couldn't list the repos to read their air-gap setting\n"},
        {"the first of two repos is air-gapped",
         [](TableEngine& e) {
             e.set("/v1/meta", "{}");
             // The first repo's air gap settles the pass, so neither /b nor the second meta is
             // asked. The root goes into the query encoded: the space becomes %20 and the ?
             // becomes %3F.
             e.set("/v1/repos", R"([{"repo_root": "/srv/a b?c"}, {"repo_root": "/b"}])");
             e.set("/v1/config?repo=/srv/a%20b%3Fc", R"({"repo": {"airgap": true}})");
             e.set("/v1/config?repo=/b", R"({"repo": {"airgap": false}})");
         },
         EngineSays::Off, {meta, repos, "/v1/config?repo=/srv/a%20b%3Fc"}, ""},
        {"repos without roots or readable settings are passed over",
         [](TableEngine& e) {
             e.set("/v1/meta", "{}");
             // The first three entries have no text root and are reported as compact JSON. /c has
             // no airgap value, /d has it as text and /e gets no reply, so these are reported by
             // path. /ü has a real boolean and passes without a warning. None of them turns
             // updates off.
             e.set("/v1/repos",
                   R"([{"name": "x"}, {"repo_root": 7}, "str", {"repo_root": "/c"}, {"repo_root": "/d"},)"
                   R"( {"repo_root": "/e"}, {"repo_root": "/ü"}])");
             e.set("/v1/config?repo=/c", R"({"repo": {}})");
             e.set("/v1/config?repo=/d", R"({"repo": {"airgap": "true"}})");
             e.set("/v1/config?repo=/%C3%BC", R"({"repo": {"airgap": false}})");
         },
         EngineSays::On,
         {meta, repos, "/v1/config?repo=/c", "/v1/config?repo=/d", "/v1/config?repo=/e", "/v1/config?repo=/%C3%BC",
          meta},
         "velmora: update check: a repo without a root: {\"name\":\"x\"}\n"
         "velmora: update check: a repo without a root: {\"repo_root\":7}\n"
         "velmora: update check: a repo without a root: \"str\"\n"
         "velmora: update check: couldn't read /c's config; passed over\n"
         "velmora: update check: couldn't read /d's config; passed over\n"
         "velmora: update check: couldn't read /e's config; passed over\n"},
        {"meta answers first but not second",
         [](TableEngine& e) {
             // The closing meta question can still undo the pass: 200 and then 500 gives Silent,
             // although the repo list was read.
             e.answers["/v1/meta"] = {{200, "{}"}, {500, ""}};
             e.set("/v1/repos", "[]");
         },
         EngineSays::Silent, {meta, repos, meta}, ""},
    };
    for (const auto& c : cases) {
        // Each case needs a new table, since asking uses up answers and adds to the record.
        TableEngine e;
        c.setup(e);
        EngineSays says{};
        std::string err = captured([&] { says = updates::engine_pass(e.ask()); });
        EXPECT_EQ(says, c.says) << c.what;
        EXPECT_EQ(e.asked, c.asked) << c.what;
        EXPECT_EQ(err, c.stderr_text) << c.what;
    }
}

TEST(UpdatesGate, WaitingUntilADeadlineAsksAgainThenGivesUp) {
    TableEngine e;
    auto says = updates::wait_for_engine(e.ask(), updates::WaitRule::until(std::chrono::steady_clock::now() +
                                                                            std::chrono::milliseconds(300)));
    EXPECT_EQ(says, EngineSays::Silent);
    // A pass that gets no answer asks meta once and stops, so the size here is the number of
    // passes. The lower bound leaves room for timing.
    EXPECT_GE(e.asked.size(), 2u);

    // Once the engine answers, the wait ends with its answer.
    TableEngine later;
    // The first pass gets 503 and is Silent, so it is repeated. In the second pass the 200 stays
    // in the table and answers both meta questions, which gives On.
    later.answers["/v1/meta"] = {{503, ""}, {200, "{}"}};
    later.set("/v1/repos", "[]");
    says = updates::wait_for_engine(later.ask(), updates::WaitRule::until(std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(1)));
    EXPECT_EQ(says, EngineSays::On);

    TableEngine once;
    EXPECT_EQ(updates::wait_for_engine(once.ask(), updates::WaitRule::one_pass()), EngineSays::Silent);
    EXPECT_EQ(once.asked.size(), 1u);
}

TEST(UpdatesGate, StaffGate) {
    // Meta reports no air gap and there are no repos, so this engine can refuse only through its
    // debug reply. The table matches full paths, so the fresh=1 query is part of what is tested.
    auto engine_with = [](const std::string& debug_body, uint16_t status = 200) {
        auto e = std::make_shared<TableEngine>();
        e->set("/v1/meta", "{}");
        e->set("/v1/repos", "[]");
        e->set("/v1/debug?fresh=1", debug_body, status);
        return e;
    };
    const std::string off = updates::kUpdatesOff, staff = updates::kStaffOnly;
    struct Case {
        const char* what;
        std::string debug;
        uint16_t status;
        bool key;
        std::optional<std::string> config, airgap;
        std::string error;  // empty: allowed
    };
    // Staff has to be JSON true in a 200 reply; a 500 with the same body is refused. A missing
    // key, the settings file and the variable give the "off" text even though debug would say
    // staff.
    const Case cases[] = {
        {"staff", R"({"staff": true})", 200, true, {}, {}, ""},
        {"staff, other keys", R"({"staff": true, "enabled": false})", 200, true, {}, {}, ""},
        {"staff as text", R"({"staff": "true"})", 200, true, {}, {}, staff},
        {"staff as number", R"({"staff": 1})", 200, true, {}, {}, staff},
        {"not staff", R"({"staff": false})", 200, true, {}, {}, staff},
        {"no staff key", R"({})", 200, true, {}, {}, staff},
        {"debug fails", R"({"staff": true})", 500, true, {}, {}, staff},
        {"debug not JSON", "staff", 200, true, {}, {}, staff},
        {"no key", R"({"staff": true})", 200, false, {}, {}, off},
        {"app_updates off", R"({"staff": true})", 200, true, R"({"app_updates": false})", {}, off},
        {"airgap variable", R"({"staff": true})", 200, true, {}, "1", off},
    };
    for (const auto& c : cases) {
        auto e = engine_with(c.debug, c.status);
        auto r = updates::staff_gate(e->ask(), c.config, c.airgap, c.key);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
    }
    // An engine that is silent or air-gapped refuses with the "off" text, and debug is never asked.
    TableEngine silent;
    EXPECT_EQ(updates::staff_gate(silent.ask(), {}, {}, true).error(), off);
    TableEngine gapped;
    gapped.set("/v1/meta", R"({"airgap": true})");
    gapped.set("/v1/repos", "[]");
    // Debug would answer staff here, so the refusal can come only from the air gap.
    gapped.set("/v1/debug?fresh=1", R"({"staff": true})");
    EXPECT_EQ(updates::staff_gate(gapped.ask(), {}, {}, true).error(), off);
    EXPECT_EQ(std::count(gapped.asked.begin(), gapped.asked.end(), "/v1/debug?fresh=1"), 0);
}

TEST(UpdatesGate, ConfiguredKeyIsTrimmed) {
    auto config = [](std::string key) {
        return testing_support::update_config("0.3.0", "https://velmora.dev/latest.json", key, "", "");
    };
    // Whitespace alone, the no-break space included, trims to nothing and counts as no key.
    EXPECT_EQ(updates::config_pubkey(testing_support::TestApp(config(" \n\u00a0"), {})), std::nullopt);
    EXPECT_EQ(updates::config_pubkey(testing_support::TestApp(config("\tKEY \n"), {})), "KEY");
}

TEST(UpdatesGate, MayCheckRefusesBeforeAskingTheEngine) {
    testing_support::TempDir home;
    testing_support::TestApp nokey(
        testing_support::update_config("0.3.0", "https://velmora.dev/latest.json", "  ", "", ""), {});
    nokey.manage<daemon::Engine>();
    // A key of two spaces is no key. It gets its own text here, while staff_gate answers a missing
    // key with kUpdatesOff.
    EXPECT_EQ(updates::may_check(nokey, home.path(), updates::WaitRule::one_pass()).error(), updates::kNoUpdateKey);

    testing_support::TestApp keyed(
        testing_support::update_config("0.3.0", "https://velmora.dev/latest.json", "KEY", "", ""), {});
    keyed.manage<daemon::Engine>();
    // With a usable key in place, the refusal now comes from the settings file in the home
    // directory.
    std::ofstream(home / "config.json") << R"({"app_updates": false})";
    EXPECT_EQ(updates::may_check(keyed, home.path(), updates::WaitRule::one_pass()).error(), updates::kUpdatesOff);
}

}  // namespace
}  // namespace velmora
