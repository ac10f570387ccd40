/*
 * Carries HTTP requests to the daemon and calls the start hook when no daemon is known or the
 * known one fails. request() checks the method and route, takes a request slot, picks the cached
 * DaemonInfo or refreshes it, then connects, writes and reads, with at most one second attempt.
 * The slot counter and the cache live in Shared, under separate locks, so clones of an Engine are
 * bound by them together. Neither lock is held during the exchange itself.
 */
#include "daemon/engine.h"

#include <cstdio>

#include "daemon/process.h"
#include "daemon/start.h"

namespace velmora::daemon {
namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(60);

// "120s", or "1.5s" for a limit that is not a whole number of seconds.
std::string seconds_text(std::chrono::milliseconds span) {
    // Anything but a whole number of seconds is rounded to one decimal: 1340 ms reads "1.3s",
    // while 2000 ms reads "2s".
    auto ms = span.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
    return buf;
}

// The comparison is case-sensitive, so "get" is refused. The method goes into the request line as
// it stands.
bool known_method(std::string_view method) {
    return method == "GET" || method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

}  // namespace

Engine::Engine() : Engine([] { return ensure(); }) {}

Engine::Engine(StartHook start_hook, ConnectHook connect_hook, Limits limits) : shared_(std::make_shared<Shared>()) {
    shared_->limits = limits;
    shared_->start_hook = std::move(start_hook);
    // An empty hook becomes one that does nothing, because calling an empty std::function throws.
    shared_->connect_hook = connect_hook ? std::move(connect_hook) : [] {};
}

std::expected<DaemonInfo, std::string> Engine::refresh() const {
    auto cached = shared_->cached_info.lock();
    if (!cached) return std::unexpected(cached.error());
    // Held for the whole start: starts are serialised, and requests that need the cache wait for it.
    auto info = shared_->start_hook();
    // On failure the cache keeps what it held before; only a successful start replaces it.
    if (!info) return std::unexpected(info.error());
    **cached = *info;
    return *info;
}

// One taken request slot; ending it frees the slot and wakes one waiting request.
class Engine::Slot {
public:
    explicit Slot(Shared& shared) : shared_(shared) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        {
            // A destructor has no way to report a poisoned lock, so it takes the lock regardless
            // and then leaves a poisoned counter alone.
            auto slots = shared_.slots.lock_anyway();
            if (!slots.poisoned()) --*slots;
        }
        // Notified after the lock is released, so the woken request can take it at once.
        shared_.slot_freed.notify_one();
    }

private:
    Shared& shared_;
};

unsigned Engine::requests_in_flight() const { return *shared_->slots.lock_anyway(); }

std::expected<Reply, std::string> Engine::request(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body_arg) const {
    if (!known_method(method)) return std::unexpected("not an HTTP method: " + quoted(method));
    if (auto route = check_route(path); !route) return std::unexpected(route.error());

    std::optional<Slot> slot;
    {
        auto slots = shared_->slots.lock();
        if (!slots) return std::unexpected(slots.error());
        // The count is tested again after each wake-up: the wait can end without a notice, and
        // another request may have taken the freed slot first.
        while (**slots >= kRequestSlots) {
            shared_->slot_freed.wait(slots->lock());
            if (slots->poisoned()) return std::unexpected(std::string(util::kPoisoned));
        }
        // Slot's constructor does not count itself, so the increment and the emplace belong
        // together under the lock. From here on, each way out of request() gives the slot back.
        ++**slots;
        slot.emplace(*shared_);
    }

    std::optional<DaemonInfo> current;
    {
        auto cached = shared_->cached_info.lock();
        if (!cached) return std::unexpected(cached.error());
        // A copy is taken, so a refresh by another thread cannot change the daemon in the middle
        // of this request.
        current = **cached;
    }
    // A daemon on TCP is confirmed per request: its port may have passed to another process. A check
    // that could not be made says nothing either way, and must not lead to a second daemon.
    bool stale = !current;
    if (current && !current->socket) {
        auto alive = is_daemon_now(current->pid);
        if (!alive) return std::unexpected(alive.error());
        stale = !*alive;
    }
    if (stale) {
        auto info = refresh();
        if (!info) return std::unexpected(info.error());
        current = std::move(*info);
    }

    const std::string body = body_arg.value_or(std::string());
    // One retry is shared by all three causes below: a failed connect, a broken GET and a refused
    // token. The loop therefore runs at most twice. The refresh above for a stale daemon does not
    // use it up.
    bool retried = false;
    while (true) {
        auto conn = Conn::connect(*current);
        if (!conn) {
            if (retried) return std::unexpected("the velmora daemon is unreachable: " + conn.error().text);
            auto info = refresh();
            if (!info) return std::unexpected(info.error());
            current = std::move(*info);
            retried = true;
            continue;
        }
        auto read_timeout = conn->set_read_timeout(kExchangeTimeout);
        auto write_timeout = conn->set_write_timeout(kExchangeTimeout);
        if (!read_timeout) return std::unexpected(read_timeout.error().text);
        if (!write_timeout) return std::unexpected(write_timeout.error().text);

        const auto& limits = shared_->limits;
        // Set anew on each pass, so a second attempt gets the whole limit again.
        conn->set_deadline(std::chrono::steady_clock::now() + limits.exchange,
                           "the exchange took longer than " + seconds_text(limits.exchange));
        // Refers into `current`, so it must not be read once `current` has been replaced.
        const std::string& token = current->token;
        auto exchange = [&]() -> std::expected<Reply, Fault> {
            if (auto w = conn->write_all(request_head(method, path, token, body.size())); !w)
                return std::unexpected(w.error());
            if (auto w = conn->write_all(body); !w) return std::unexpected(w.error());
            return read_reply(*conn, limits);
        };
        auto reply = exchange();
        if (!reply) {
            // Only GET is repeated: with another method the daemon may have carried out the
            // request before the connection broke, and a repeat would do it twice.
            if (method == "GET" && !retried && retryable(reply.error().kind)) {
                auto info = refresh();
                if (!info) return std::unexpected(info.error());
                current = std::move(*info);
                retried = true;
                continue;
            }
            return std::unexpected("the velmora daemon: " + reply.error().text);
        }
        if (reply->status == 401 && !retried) {
            std::string sent = token;
            auto info = refresh();
            if (!info) return std::unexpected(info.error());
            // A second attempt makes sense only with a different token. If the refresh brings back
            // the same one, the 401 itself goes to the caller as the reply.
            if (info->token != sent) {
                current = std::move(*info);
                retried = true;
                continue;
            }
        }
        return std::move(*reply);
    }
}

}  // namespace velmora::daemon
