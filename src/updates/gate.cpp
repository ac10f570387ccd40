/*
 * Decides whether updating is permitted by layering local settings under the engine's own answers.
 * The update key, the environment value and the config text are tested first, so a local refusal
 * costs no engine request. Only then does engine_pass query the engine over the supplied
 * EngineAsk, repeated by wait_for_engine when a deadline allows. may_check reports a silent engine
 * as its own error, while staff_gate makes a single pass, treats silence as off and then asks for
 * the staff flag. No state is kept between calls.
 */
#include "updates/gate.h"

#include <glib.h>

#include <cstdlib>
#include <thread>

#include "shell/tasks.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::updates {
namespace {

// Strict on type: a missing key, the string "true" or the number 1 all give false.
bool is_true(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Not the negation of is_true: a missing or non-boolean key is neither true nor false, so an unset
// app_updates doesn't switch updates off.
bool is_false(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

namespace {

// Unicode's White_Space property; GLib's g_unichar_isspace leaves out U+000B and U+0085.
bool white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
    std::string s(text);
    // The GLib stepping below requires valid UTF-8, so other bytes go to the plain trim instead.
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(util::trim(s));
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end && white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        // Steps back a whole character, since a space such as U+3000 takes three bytes. The begin
        // bound stops the loop on text that was all white space, giving an empty string.
        const char* prev = g_utf8_prev_char(end);
        if (!white_space(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

std::optional<std::string> config_pubkey(const shell::App& app) {
    std::string key = trim_unicode(app.config().update_pubkey);
    if (key.empty()) return std::nullopt;
    return key;
}

// Either source can refuse, and neither can overrule the other's refusal: an airgap value of "0"
// merely falls through to the config. " On " is trimmed and lowercased to "on", which refuses.
bool allowed(const std::optional<std::string>& config_text, const std::optional<std::string>& airgap) {
    if (airgap) {
        std::string v = trim_unicode(*airgap);
        for (auto& c : v)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (v == "1" || v == "on" || v == "yes" || v == "true") return false;
    }
    // Stays null when the config is absent or doesn't parse; both key tests then give false and
    // the result is true.
    nlohmann::json doc;
    if (config_text) {
        if (auto parsed = util::parse(*config_text)) doc = std::move(*parsed);
    }
    if (is_false(doc, "app_updates")) return false;
    if (is_true(doc, "airgap")) return false;
    return true;
}

std::string query_value(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep the shift and the table index non-negative for UTF-8 text. A space
    // (0x20) becomes "%20", and "é" becomes "%C3%A9", one escape per byte.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<nlohmann::json> engine_says(const EngineAsk& engine, const std::string& path) {
    auto reply = engine(path);
    // A failed request, a status other than 200 and an unparsable body all collapse into no
    // answer.
    if (!reply || reply->status != 200) return std::nullopt;
    auto doc = util::parse(reply->body);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

EngineSays engine_pass(const EngineAsk& engine) {
    // Probes for a live engine first, so that silence is told apart from a failure to list the
    // repos, which is only logged.
    if (!engine_says(engine, "/v1/meta")) return EngineSays::Silent;
    auto repos = engine_says(engine, "/v1/repos");
    if (!repos || !repos->is_array()) {
        util::stderr_line("velmora: update check: couldn't list the repos to read their air-gap setting");
    } else {
        for (const auto& repo : *repos) {
            auto root = repo.is_object() ? repo.find("repo_root") : repo.end();
            if (!repo.is_object() || root == repo.end() || !root->is_string()) {
                util::stderr_line("velmora: update check: a repo without a root: " + repo.dump());
                continue;
            }
            std::string root_text = root->get<std::string>();
            auto config = engine_says(engine, "/v1/config?repo=" + query_value(root_text));
            static const nlohmann::json::json_pointer airgap("/repo/airgap");
            // The contains test must come before the lookup, because operator[] on a mutable
            // document would insert a missing path.
            if (!config || !config->contains(airgap) || !(*config)[airgap].is_boolean()) {
                util::stderr_line("velmora: update check: couldn't read " + root_text + "'s config; passed over");
                continue;
            }
            // One air-gapped repo settles the result for the whole machine, so the remaining repos
            // aren't asked.
            if ((*config)[airgap].get<bool>()) return EngineSays::Off;
        }
    }
    // Asked again after the repo loop, so the verdict rests on a fresh answer and an engine that
    // stopped meanwhile counts as Silent.
    auto meta = engine_says(engine, "/v1/meta");
    if (!meta) return EngineSays::Silent;
    return is_true(*meta, "airgap") ? EngineSays::Off : EngineSays::On;
}

EngineSays wait_for_engine(const EngineAsk& engine, const WaitRule& rule) {
    while (true) {
        EngineSays says = engine_pass(engine);
        if (says != EngineSays::Silent || !rule.deadline) return says;
        auto now = std::chrono::steady_clock::now();
        // Clamped at zero so a deadline already past gives no negative wait. With 12 s left and
        // instant passes, they run at about 0, 5, 10 and 12 s; the last finds nothing left and
        // returns Silent.
        auto left = *rule.deadline > now ? *rule.deadline - now : std::chrono::steady_clock::duration::zero();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(5)));
        if (left == std::chrono::steady_clock::duration::zero()) return EngineSays::Silent;
    }
}

std::optional<std::string> read_engine_config(const std::filesystem::path& engine_home) {
    auto text = util::read_file(engine_home / "config.json");
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> airgap_value() {
    const char* v = std::getenv("VELMORA_AIRGAP");
    if (!v) return std::nullopt;
    std::string s(v);
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::nullopt;
    return s;
}

std::expected<void, std::string> may_check(shell::App& app, const std::filesystem::path& engine_home,
                                           const WaitRule& rule) {
    auto config_text = read_engine_config(engine_home);
    auto airgap = airgap_value();
    // The key is tested before the settings, so a build without one reports that even where
    // updates are also off.
    if (!config_pubkey(app)) return std::unexpected(std::string(kNoUpdateKey));
    if (!allowed(config_text, airgap)) return std::unexpected(std::string(kUpdatesOff));
    EngineAsk engine = engine_of(app);
    // Waiting can sleep until the deadline, so it runs through shell::blocking on copies of the
    // engine and the rule.
    auto says = shell::blocking<EngineSays>([engine, rule]() -> std::expected<EngineSays, std::string> {
        return wait_for_engine(engine, rule);
    });
    if (!says) return std::unexpected(says.error());
    switch (*says) {
        case EngineSays::Off: return std::unexpected(std::string(kUpdatesOff));
        case EngineSays::Silent: return std::unexpected(std::string(kEngineSilent));
        case EngineSays::On: return {};
    }
    return {};
}

std::expected<void, std::string> staff_gate(const EngineAsk& engine, const std::optional<std::string>& config_text,
                                            const std::optional<std::string>& airgap, bool key_present) {
    if (!key_present || !allowed(config_text, airgap)) return std::unexpected(std::string(kUpdatesOff));
    // Off and Silent share one error here, unlike in may_check.
    if (engine_pass(engine) != EngineSays::On) return std::unexpected(std::string(kUpdatesOff));
    auto reply = engine("/v1/debug?fresh=1");
    if (reply && reply->status == 200) {
        // Requires a boolean true; a failed request, another status or an unreadable body falls
        // through to the staff-only refusal.
        if (auto doc = util::parse(reply->body); doc && is_true(*doc, "staff")) return {};
    }
    return std::unexpected(std::string(kStaffOnly));
}

}  // namespace velmora::updates
