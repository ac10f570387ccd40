#pragma once
// The mechanism of the page's command table: exact name match, arguments decoded in the listed order with
// the shell's own error texts, synchronous commands on the calling (main) thread, task commands on the
// task runtime. The table's entries live with the application (lib.cpp and commands/).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/channel.h"
#include "util/json.h"

namespace shell {

using Result = std::expected<util::Json, std::string>;

// Reads a call's named arguments. Each accessor fails with the shell's argument error text, which names
// the command and the key; keys a command does not read are ignored.
class Args {
public:
    Args(std::string command, const nlohmann::json& object, App& app)
        : command_(std::move(command)), object_(object), app_(app) {}

    std::expected<std::string, std::string> text(const char* key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const;
    std::expected<uint16_t, std::string> u16(const char* key) const;
    std::expected<uint32_t, std::string> u32(const char* key) const;
    std::expected<std::optional<bool>, std::string> optional_bool(const char* key) const;
    std::expected<ChannelPtr, std::string> channel(const char* key) const;

private:
    std::string error(const char* key, const std::string& why) const;
    const nlohmann::json* find(const char* key) const;
    std::expected<uint64_t, std::string> unsigned_value(const char* key, uint64_t max, const char* type) const;

    std::string command_;
    const nlohmann::json& object_;
    App& app_;
};

class CommandTable {
public:
    using Body = std::function<Result(const Args&, App&)>;

    // Runs on the event-loop thread and answers before handle() returns.
    void add_sync(std::string name, Body body);
    // Runs on the task runtime; the answer comes later, from that thread.
    void add_task(std::string name, Body body);

    // Handles one call: false (and no answer) when no command has exactly that name. Otherwise `respond`
    // is called exactly once, with the JSON result or the error text.
    bool handle(App& app, const std::string& name, const nlohmann::json& args,
                std::function<void(Result)> respond) const;

    bool contains(const std::string& name) const { return commands_.contains(name); }
    // Whether the command runs as a task; none when there is no such command.
    std::optional<bool> is_task(const std::string& name) const {
        auto it = commands_.find(name);
        if (it == commands_.end()) return std::nullopt;
        return it->second.task;
    }
    size_t size() const { return commands_.size(); }

private:
    struct Entry {
        bool task;
        Body body;
    };
    std::map<std::string, Entry> commands_;
};

// The shell's text for a call that names no command of the table.
std::string command_not_found_text(const std::string& name);

}  // namespace shell
