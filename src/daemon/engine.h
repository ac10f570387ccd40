#pragma once
// The application's handle to the engine daemon. Cheap to clone: every clone shares the cached daemon,
// the stream table, the next stream id, the request slots and the two hooks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/http.h"
#include "daemon/info.h"
#include "shell/channel.h"
#include "util/lock.h"

namespace velmora::daemon {

class WebSocket;
// The stream thread and the senders share one WebSocket; its lock serialises reads and writes.
using WebSocketShare = std::shared_ptr<util::Poisonable<WebSocket>>;

// One entry of the stream table.
struct Stream {
    // A second descriptor of the stream's connection, only for shutting it down from another thread.
    std::optional<Conn> socket_clone;
    // Set once the handshake and the token message are done.
    WebSocketShare websocket;
};

using StartHook = std::function<std::expected<DaemonInfo, std::string>()>;
using ConnectHook = std::function<void()>;

// At most this many requests are in flight at once per Engine (and its clones).
inline constexpr unsigned kRequestSlots = 16;

class Engine {
public:
    // Start hook daemon::ensure, a connect hook that does nothing. Performs no input or output.
    Engine();
    // The same with other hooks (the benchmarks and tests start their own daemons) and other limits.
    explicit Engine(StartHook start_hook, ConnectHook connect_hook = {}, Limits limits = {});

    // Runs the start hook (holding the cache lock throughout) and caches its answer.
    std::expected<DaemonInfo, std::string> refresh() const;

    // One HTTP/1.1 exchange with the daemon; blocks the calling thread for all of it.
    std::expected<Reply, std::string> request(std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body) const;

    // Writes `data` as one text message on an open stream.
    std::expected<void, std::string> send_stream(std::uint32_t id, std::string_view data) const;

    // Ends every open stream; each stream thread then sends its final "close" Frame.
    void close_all_streams() const;

    // The number of requests in flight now.
    unsigned requests_in_flight() const;

private:
    friend std::expected<std::uint32_t, std::string> daemon_stream_open(const Engine&, std::string_view,
                                                                       shell::ChannelPtr);
    friend void daemon_stream_close(const Engine&, std::uint32_t);

    struct Shared {
        util::Poisonable<std::optional<DaemonInfo>> cached_info;
        util::Poisonable<std::map<std::uint32_t, Stream>> streams;
        std::atomic<std::uint32_t> next_stream_id{0};
        util::Poisonable<unsigned> slots{0u};
        std::condition_variable slot_freed;
        StartHook start_hook;
        ConnectHook connect_hook;
        Limits limits;
    };

    class Slot;
    struct Connected {
        DaemonInfo info;
        Conn conn;
    };

    // The stream thread and its steps.
    void open_stream(std::string path, std::uint32_t id, shell::ChannelPtr channel) const;
    std::optional<Connected> connect_stream(std::uint32_t id) const;
    std::optional<Connected> reopen(std::uint32_t id, const DaemonInfo& previous) const;
    std::uint16_t run_stream(std::uint32_t id, Conn conn, const std::string& path, const std::string& token,
                             bool& opened, const shell::ChannelPtr& channel) const;
    void forget_stream(std::uint32_t id) const;

    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::daemon
