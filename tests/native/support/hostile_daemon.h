#pragma once
// A daemon that misbehaves on purpose, for the engine link's limits: it listens on a real Unix socket and
// runs a behaviour on each accepted connection (trickle, flood, odd frames). It lives in the test's own
// process but holds no more than one block of its own, so the test's memory is the client's.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/info.h"

namespace testing_support {

class HostileDaemon {
public:
    class Conn;
    using Behaviour = std::function<void(Conn&)>;

    HostileDaemon(std::filesystem::path socket, Behaviour behaviour);
    // Stops every behaviour (their waits end, their sockets are shut down) and joins them.
    ~HostileDaemon();
    HostileDaemon(const HostileDaemon&) = delete;
    HostileDaemon& operator=(const HostileDaemon&) = delete;

    // The daemon as a daemon.json would name it (token "t").
    velmora::daemon::DaemonInfo info() const;

    // One accepted connection, as a behaviour sees it.
    class Conn {
    public:
        Conn(int fd, HostileDaemon& owner) : fd_(fd), owner_(owner) {}
        int fd() const { return fd_; }
        // Reads one HTTP request (head and a Content-Length body); false when the client went.
        bool read_request();
        // The head of the request read last.
        const std::string& head() const { return head_; }
        // Reads at least `n` bytes (whatever they are); false when the client went.
        bool read_bytes(size_t n);
        bool send(std::string_view bytes);
        // Sends `block` again and again until the client stops reading or the daemon stops.
        void flood(std::string_view block);
        // Waits `span` unless the daemon stops first; false when it stopped.
        bool pause(std::chrono::milliseconds span);
        // Answers a WebSocket upgrade (101 with the right accept key); false when there was none.
        bool accept_websocket();

    private:
        int fd_;
        HostileDaemon& owner_;
        std::string received_;
        std::string head_;
    };

private:
    void serve();

    std::filesystem::path socket_;
    Behaviour behaviour_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

// The most memory the process held (VmHWM) while `work` ran, above what it held before, in bytes. The
// peak is reset first, so earlier work in the same process does not count.
size_t peak_memory_growth(const std::function<void()>& work);

}  // namespace testing_support
