/*
 * Keeps the remembered check results on disk, lets one install run at a time, and builds the
 * status that the page receives. An install moves the shared state from Idle to Busy through
 * begin(), and the guard it hands out moves it on to Pending on success or back to Idle otherwise.
 * The status reads the install state and the remembered values under their own locks, one after
 * the other, so neither lock is held while the other is taken.
 */
#include "updates/state.h"

#include <unistd.h>


#include "updates/kinds.h"
#include "util/text.h"

namespace velmora::updates {

// A missing key and a null both leave the value absent, and other keys are ignored. A value of the
// wrong type rejects the whole record, so a good last_version is not kept beside a bad
// last_checked.
std::optional<Record> parse_record(std::string_view text) {
    auto doc = util::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    Record r;
    if (auto it = doc->find("last_version"); it != doc->end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        r.last_version = it->get<std::string>();
    }
    if (auto it = doc->find("last_checked"); it != doc->end() && !it->is_null()) {
        // Negative and fractional numbers fail this test, so the conversion below can't wrap or
        // round.
        if (!it->is_number_unsigned()) return std::nullopt;
        r.last_checked = it->get<uint64_t>();
    }
    return r;
}

std::string render_record(const Record& record) {
    util::Json j = util::Json::object();
    j["last_version"] = record.last_version ? util::Json(*record.last_version) : util::Json(nullptr);
    j["last_checked"] = record.last_checked ? util::Json(*record.last_checked) : util::Json(nullptr);
    return j.dump();
}

// Without a path nothing is written and nothing is reported.
void SeenState::save() const {
    if (!path) return;
    // Clears away a temporary file named after this process before reporting; an error from that
    // removal is ignored so that the first cause is the one printed.
    auto fail = [&](const std::string& why) {
        std::error_code ignored;
        std::filesystem::path temp = *path;
        temp += "." + std::to_string(::getpid()) + ".part";
        std::filesystem::remove(temp, ignored);
        util::stderr_line("velmora: couldn't save " + path->string() + ": " + why);
    };
    if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    std::string text;
    // Rendering throws when a string is not valid UTF-8; catching it here turns that into the same
    // single line of output as a disk error.
    try {
        text = render_record({last_version, last_checked});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (auto ok = util::write_atomic(*path, text); !ok) fail(ok.error());
}

// Covers an install that ends by an exception or an early return, which would otherwise leave the
// state Busy and block later installs. A guard that was moved from or finished has no owner and
// does nothing.
Installing::~Installing() {
    if (!owner_) return;
    auto s = owner_->state_.lock_anyway();
    if (s->kind == Installs::State::Kind::Busy) s->kind = Installs::State::Kind::Idle;
}

void Installing::done(std::optional<std::string> version) && {
    // Giving up the owner first disarms the destructor, so the outcome is recorded once.
    Installs* owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    auto s = owner->state_.lock_anyway();
    if (version) {
        s->kind = Installs::State::Kind::Pending;
        s->version = std::move(*version);
    }
    if (s->kind == Installs::State::Kind::Busy) s->kind = Installs::State::Kind::Idle;
}

// The test and the change to Busy happen under one lock, so two callers can't both be told to
// start. Pending has no way back to Idle here.
Installs::Begin Installs::begin() {
    auto s = state_.lock_anyway();
    switch (s->kind) {
        case State::Kind::Idle:
            s->kind = State::Kind::Busy;
            return Begin{Begin::Kind::Start, Installing(this), {}};
        case State::Kind::Busy:
            return Begin{Begin::Kind::Busy, std::nullopt, {}};
        case State::Kind::Pending:
            return Begin{Begin::Kind::Pending, std::nullopt, s->version};
    }
    return Begin{Begin::Kind::Busy, std::nullopt, {}};
}

// A pending version is returned as a success without running the work again. If the work throws,
// the guard inside `begun` frees the state while the exception passes through.
InstallResult exclusive(shell::App& app, const std::function<InstallResult()>& work) {
    auto begun = app.state<Installs>().begin();
    switch (begun.kind) {
        case Installs::Begin::Kind::Busy:
            return std::unexpected(std::string(kAlreadyInstalling));
        case Installs::Begin::Kind::Pending:
            return std::optional<std::string>(begun.version);
        case Installs::Begin::Kind::Start:
            break;
    }
    InstallResult result = work();
    std::optional<std::string> installed;
    // An error and a success without a version both leave this empty, which returns the state to
    // Idle and allows another attempt.
    if (result && *result) installed = **result;
    std::move(*begun.guard).done(std::move(installed));
    return result;
}

util::Json status(shell::App& app) {
    bool checking = false;
    util::Json pending = nullptr;
    {
        // state() returns a copy, so its lock is already released when the fields are read.
        auto s = app.state<Installs>().state();
        checking = s.kind == Installs::State::Kind::Busy;
        if (s.kind == Installs::State::Kind::Pending) pending = s.version;
    }
    util::Json out = util::Json::object();
    const std::string& version = app.config().version;
    out["version"] = version;
    out["automatic"] = checks_at_launch(version);
    out["pending"] = pending;
    {
        auto seen = app.state<Seen>().lock();
        out["updated"] = seen->updated ? util::Json(*seen->updated) : util::Json(nullptr);
        out["last_checked"] = seen->last_checked ? util::Json(*seen->last_checked) : util::Json(nullptr);
    }
    out["checking"] = checking;
    return out;
}

void emit_status(shell::App& app) {
    try {
        app.emit("app-update", status(app));
    } catch (...) {
        // The page learns the state from the next status or event.
    }
}

// An unknown visibility counts as not shown, but an unknown minimised state counts as shown.
bool window_shown(const shell::App& app) {
    auto look = app.window_look("main");
    if (!look || !look->visible || !*look->visible) return false;
    if (!look->minimised) return true;
    return !*look->minimised;
}

}  // namespace velmora::updates
