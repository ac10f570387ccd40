// The update gate over whatever the engine answers. Updates are on only when the engine said so in every
// answer the gate read; a repo's root goes into the config query escaped, so no root can add to or change
// the query; and the staff gate opens only for an engine that calls the user staff.
#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "updates/gate.h"

using namespace velmora::updates;

namespace {

// One question the gate asked and the answer it got, kept in asking order so that the verdict can
// be checked against the very answers it rests on.
struct Asked {
    std::string path;
    std::expected<EngineReply, std::string> reply;
};

// Empty for a failed ask, a status other than 200 or a body that does not parse; the false
// argument makes the parser return a discarded value instead of throwing. A body of "null" still
// counts as an answer.
std::optional<nlohmann::json> json_of(const Asked& a) {
    if (!a.reply || a.reply->status != 200) return std::nullopt;
    auto doc = nlohmann::json::parse(a.reply->body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// Only the JSON boolean true counts, so 1 or "true" does not. The contains test must come first,
// since the const lookup after it needs the path to exist.
bool says_true(const std::optional<nlohmann::json>& doc, const nlohmann::json::json_pointer& at) {
    return doc && doc->contains(at) && (*doc)[at].is_boolean() && (*doc)[at].get<bool>();
}

// Answers made of the input, with often-used shapes so that the gate's later questions are reached.
EngineAsk engine_from(FuzzedDataProvider& provider, std::vector<Asked>& log) {
    // Both captures are references, so provider and log must outlive the returned function. Each
    // ask consumes more input, so the same path can get different answers; once the input runs
    // out, the draw is 0 and the ask fails.
    return [&provider, &log](const std::string& path) -> std::expected<EngineReply, std::string> {
        std::expected<EngineReply, std::string> reply = std::unexpected(std::string("connection refused"));
        switch (provider.ConsumeIntegralInRange(0, 7)) {
            case 0: break;
            case 1: reply = EngineReply{provider.ConsumeIntegralInRange<uint16_t>(100, 599), "{}"}; break;
            case 2: reply = EngineReply{200, R"({"version":"0.9.0"})"}; break;
            case 3: reply = EngineReply{200, R"({"airgap":true,"repo":{"airgap":true},"staff":true})"}; break;
            case 4: reply = EngineReply{200, R"({"airgap":false,"repo":{"airgap":false},"staff":false})"}; break;
            // The first root needs escaping, and the last entry has no repo_root at all.
            case 5: reply = EngineReply{200, R"([{"repo_root":"/r/a b&c=d#e?f%"},{"repo_root":"/r/x"},{"name":1}])"}; break;
            default: reply = EngineReply{200, provider.ConsumeRandomLengthString(512)}; break;
        }
        log.push_back({path, reply});
        return reply;
    };
}

// Runs the gate once on an emptied log, then works out from the logged answers which verdicts they
// permit.
void pass(const EngineAsk& engine, std::vector<Asked>& log) {
    log.clear();
    EngineSays says = engine_pass(engine);
    FUZZ_CHECK(!log.empty() && log.front().path == "/v1/meta");
    std::optional<nlohmann::json> roots;
    size_t configs = 0;
    bool repo_off = false;
    for (size_t i = 0; i < log.size(); ++i) {
        const auto& a = log[i];
        if (a.path == "/v1/meta") continue;
        if (a.path == "/v1/repos") {
            // A later repos answer replaces the earlier one, and an unreadable one leaves no root
            // that a config query may name.
            roots = json_of(a);
            continue;
        }
        // Every other question is a config query for a root the repos answer listed, escaped whole.
        FUZZ_CHECK(a.path.starts_with("/v1/config?repo="));
        std::string value = a.path.substr(std::string_view("/v1/config?repo=").size());
        // A percent sign may appear only as part of an escape, which the decoding below tests. The
        // root "/r/a b&c=d#e?f%" passes as "/r/a%20b%26c%3Dd%23e%3Ff%25".
        for (char c : value) FUZZ_CHECK(g_ascii_isalnum(c) || std::string_view("-._~/%").find(c) != std::string_view::npos);
        char* root = g_uri_unescape_string(value.c_str(), nullptr);
        FUZZ_CHECK(root != nullptr);
        bool listed = false;
        if (roots && roots->is_array()) {
            for (const auto& r : *roots)
                listed = listed || (r.is_object() && r.contains("repo_root") && r["repo_root"] == std::string(root));
        }
        g_free(root);
        FUZZ_CHECK(listed);
        ++configs;
        repo_off = repo_off || says_true(json_of(a), nlohmann::json::json_pointer("/repo/airgap"));
    }
    if (roots && roots->is_array()) FUZZ_CHECK(configs <= roots->size());
    // This is the last answer whatever its path, so the On and Silent cases test the path as well.
    auto last_meta = json_of(log.back());
    switch (says) {
        case EngineSays::On:
            FUZZ_CHECK(log.back().path == "/v1/meta" && last_meta);
            FUZZ_CHECK(!repo_off && !says_true(last_meta, nlohmann::json::json_pointer("/airgap")));
            FUZZ_CHECK(json_of(log.front()).has_value());
            break;
        case EngineSays::Off:
            FUZZ_CHECK(repo_off || says_true(last_meta, nlohmann::json::json_pointer("/airgap")));
            break;
        case EngineSays::Silent:
            // Silence needs an unreadable first answer or an unreadable closing meta answer.
            FUZZ_CHECK(!json_of(log.front()) || (log.back().path == "/v1/meta" && !last_meta));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<Asked> log;
    EngineAsk engine = engine_from(provider, log);
    bool key = provider.ConsumeBool();
    std::optional<std::string> config, airgap;
    if (provider.ConsumeBool()) config = provider.ConsumeRandomLengthString(256);
    if (provider.ConsumeBool()) airgap = provider.ConsumeRandomLengthString(16);

    bool allows = allowed(config, airgap);
    if (airgap) {
        std::string v = trim_unicode(*airgap);
        for (auto& c : v) c = g_ascii_tolower(c);
        // The check goes one way: "YES" lowers to "yes" and must refuse, but other values prove
        // nothing, as config may refuse too.
        if (v == "1" || v == "on" || v == "yes" || v == "true") FUZZ_CHECK(!allows);
    }

    pass(engine, log);

    // Emptied so that the last entry checked below comes from the staff gate's own questions.
    log.clear();
    auto staff = staff_gate(engine, config, airgap, key);
    if (staff) {
        FUZZ_CHECK(key && allows);
        FUZZ_CHECK(!log.empty() && log.back().path == "/v1/debug?fresh=1");
        FUZZ_CHECK(says_true(json_of(log.back()), nlohmann::json::json_pointer("/staff")));
    } else {
        FUZZ_CHECK(staff.error() == kUpdatesOff || staff.error() == kStaffOnly);
    }

    // The query escape keeps exactly the unreserved characters and the separator.
    std::string raw = provider.ConsumeRemainingBytesAsString();
    std::string escaped = query_value(raw);
    // A NUL byte cannot survive in a C string, so such input skips the comparison; the result may
    // then be null, which g_free accepts.
    char* back = g_uri_unescape_segment(escaped.data(), escaped.data() + escaped.size(), nullptr);
    if (raw.find('\0') == std::string::npos) {
        FUZZ_CHECK(back != nullptr && std::string(back) == raw);
    }
    g_free(back);
    return 0;
}
