/*
 * Decodes a call's JSON arguments and runs the command it names. A command body receives an Args
 * view over the call's JSON and pulls typed values from it; each accessor returns either the value
 * or a finished error text. The table looks the name up, runs the body on the calling thread or in
 * a spawned task, turns a thrown exception into an error result, and hands the result to the
 * responder.
 */
#include "shell/commands.h"

#include <limits>
#include <stdexcept>

#include "shell/tasks.h"

namespace shell {

std::string command_not_found_text(const std::string& name) { return "command " + name + " not found"; }

std::string Args::error(const char* key, const std::string& why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why;
}

// Returns null both for a missing key and for arguments that are not an object, so accessors treat
// the two alike. The pointer leads into the caller's JSON and is good only while that JSON lives.
const nlohmann::json* Args::find(const char* key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) return nullptr;
    return &*it;
}

namespace {
std::string describe(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    // Integers must be tested before is_number(), which is true for them as well.
    if (v.is_number_unsigned() || v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "a sequence";
    return "a map";
}
}  // namespace

std::expected<std::string, std::string> Args::text(const char* key) const {
    const auto* v = find(key);
    if (!v) return std::unexpected(error(key, "command " + command_ + " missing required key " + key));
    if (!v->is_string()) return std::unexpected(error(key, "invalid type: " + describe(*v) + ", expected a string"));
    return v->get<std::string>();
}

// A missing key and an explicit null both mean "not given"; a value of another type is still an
// error.
std::expected<std::optional<std::string>, std::string> Args::optional_text(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(error(key, "invalid type: " + describe(*v) + ", expected a string"));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<bool>, std::string> Args::optional_bool(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return std::unexpected(error(key, "invalid type: " + describe(*v) + ", expected a boolean"));
    return std::optional<bool>(v->get<bool>());
}

std::expected<uint64_t, std::string> Args::unsigned_value(const char* key, uint64_t max, const char* type) const {
    const auto* v = find(key);
    if (!v) return std::unexpected(error(key, "command " + command_ + " missing required key " + key));
    // The sign is checked before the conversion to uint64_t, where -1 would wrap to a huge number.
    // For u16, 65535 passes and 70000 fails as "invalid value: integer `70000`, expected u16",
    // while 80.0 is a float and fails as an invalid type.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
        auto n = v->get<uint64_t>();
        if (n > max) return std::unexpected(error(key, "invalid value: " + describe(*v) + ", expected " + type));
        return n;
    }
    if (v->is_number_integer())  // a negative number
        return std::unexpected(error(key, "invalid value: " + describe(*v) + ", expected " + type));
    return std::unexpected(error(key, "invalid type: " + describe(*v) + ", expected " + type));
}

std::expected<uint16_t, std::string> Args::u16(const char* key) const {
    auto v = unsigned_value(key, std::numeric_limits<uint16_t>::max(), "u16");
    if (!v) return std::unexpected(v.error());
    return static_cast<uint16_t>(*v);
}

std::expected<uint32_t, std::string> Args::u32(const char* key) const {
    auto v = unsigned_value(key, std::numeric_limits<uint32_t>::max(), "u32");
    if (!v) return std::unexpected(v.error());
    return static_cast<uint32_t>(*v);
}

// A channel arrives as an object such as {"__velmoraChannel": 7}; the id must fit in 32 bits and
// name a channel the application can find.
std::expected<ChannelPtr, std::string> Args::channel(const char* key) const {
    const auto* v = find(key);
    if (!v) return std::unexpected(error(key, "command " + command_ + " missing required key " + key));
    const nlohmann::json* id = nullptr;
    if (v->is_object()) {
        auto it = v->find("__velmoraChannel");
        if (it != v->end()) id = &*it;
    }
    if (!id || !id->is_number_integer() || id->get<int64_t>() < 0 ||
        id->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return std::unexpected(error(key, "invalid type: " + describe(*v) + ", expected a channel"));
    auto channel = app_.channel(static_cast<uint32_t>(id->get<uint64_t>()));
    if (!channel) return std::unexpected(error(key, "unknown channel"));
    return channel;
}

void CommandTable::add_sync(std::string name, Body body) {
    // emplace leaves an existing entry untouched and reports it, so a repeated name throws instead
    // of replacing the first body.
    if (!commands_.emplace(std::move(name), Entry{false, std::move(body)}).second)
        throw std::logic_error("command added twice");
}

void CommandTable::add_task(std::string name, Body body) {
    if (!commands_.emplace(std::move(name), Entry{true, std::move(body)}).second)
        throw std::logic_error("command added twice");
}

bool CommandTable::handle(App& app, const std::string& name, const nlohmann::json& args,
                          std::function<void(Result)> respond) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;
    if (!entry.task) {
        Result result;
        try {
            Args a(name, args, app);
            result = entry.body(a, app);
        } catch (...) {
            result = std::unexpected(failed_worker_text(std::current_exception()));
        }
        // Outside the try block, so an exception thrown by the responder cannot lead to a second
        // answer.
        respond(std::move(result));
        return true;
    }
    // The task may run after handle() has returned, so name, arguments and body are copied into
    // it; `app` is held by reference and must outlive the task.
    spawn_task([&app, name, args, body = entry.body, respond = std::move(respond)] {
        Result result;
        try {
            // Built inside the task because Args keeps a reference to its JSON, which here has to
            // be the task's own copy.
            Args a(name, args, app);
            result = body(a, app);
        } catch (...) {
            result = std::unexpected(failed_worker_text(std::current_exception()));
        }
        respond(std::move(result));
    });
    return true;
}

}  // namespace shell
