#pragma once
// What the updates remember (`Seen`, saved in "app-update.json") and the rule of one install at a time
// (`Installs`). Both are managed state, default-constructed at start-up.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "util/json.h"
#include "util/lock.h"

namespace velmora::updates {

// The state file's content.
struct Record {
    std::optional<std::string> last_version;
    std::optional<uint64_t> last_checked;
};

// Reads the state file's text; none when it is not exactly that record (then both values count as absent).
std::optional<Record> parse_record(std::string_view text);
// The state file's text: {"last_version":...,"last_checked":...}, compact, no newline.
std::string render_record(const Record& record);

struct SeenState {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> last_version;
    std::optional<uint64_t> last_checked;
    std::optional<std::string> updated;

    // Writes the file whole (temporary file, then one rename); a failure is one line on standard error.
    void save() const;
};

class Seen {
public:
    // A task that failed while holding it leaves the data as it was, for the next user.
    util::Poisonable<SeenState>::Guard lock() { return state_.lock_anyway(); }

private:
    util::Poisonable<SeenState> state_;
};

class Installs;

// The guard of a running install: done() records its outcome; dropped without done(), Busy becomes Idle.
class Installing {
public:
    Installing(Installing&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Installing& operator=(Installing&&) = delete;
    ~Installing();
    void done(std::optional<std::string> version) &&;

private:
    friend class Installs;
    explicit Installing(Installs* owner) : owner_(owner) {}
    Installs* owner_;
};

class Installs {
public:
    struct State {
        enum class Kind { Idle, Busy, Pending } kind = Kind::Idle;
        std::string version;  // of Pending
    };
    struct Begin {
        enum class Kind { Start, Busy, Pending } kind;
        std::optional<Installing> guard;  // Start
        std::string version;              // Pending
    };

    Begin begin();
    State state() { return *state_.lock_anyway(); }

private:
    friend class Installing;
    util::Poisonable<State> state_;
};

inline constexpr const char* kAlreadyInstalling = "an app update is already being installed";

// The version installed (or already pending), none when nothing newer was found, or an error text.
using InstallResult = std::expected<std::optional<std::string>, std::string>;

// Runs `work` only when no other install runs and none has succeeded in this process.
InstallResult exclusive(shell::App& app, const std::function<InstallResult()>& work);

// The record the page is given.
util::Json status(shell::App& app);

// Emits "app-update" with the status of this moment.
void emit_status(shell::App& app);

// Fills `Seen` from the state file at launch and starts the background check (defined with the checks).
void check_in_background(shell::App& app, const std::filesystem::path& engine_home);

// The window labelled "main" exists, is visible and is not minimised.
bool window_shown(const shell::App& app);

}  // namespace velmora::updates
