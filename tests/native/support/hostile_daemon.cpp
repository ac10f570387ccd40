/*
 * Accepts connections on a Unix socket and runs the supplied behaviour for each on a thread of its
 * own. One mutex guards the stop flag, the descriptor list and the worker list while threads run,
 * and a condition variable cuts waits short. A separate helper measures how far a piece of work
 * raises the process's peak memory.
 */
#include "support/hostile_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "daemon/stream.h"

namespace testing_support {

HostileDaemon::HostileDaemon(std::filesystem::path socket, Behaviour behaviour)
    : socket_(std::move(socket)), behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { serve(); });
}

HostileDaemon::~HostileDaemon() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Shutdown wakes workers blocked in recv or send but keeps the descriptor numbers taken,
        // so no worker can touch a number reused elsewhere. They are closed after the joins.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopping_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor goes first because it adds to workers_; once it has ended, the list can be
    // walked without the lock.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
    for (int fd : open_) ::close(fd);
}

velmora::daemon::DaemonInfo HostileDaemon::info() const {
    return velmora::daemon::DaemonInfo{socket_, std::nullopt, "t", "", static_cast<std::uint32_t>(::getpid())};
}

void HostileDaemon::serve() {
    while (true) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Checking stop_ and recording the descriptor under one lock leaves no gap: either the
        // destructor finds it in open_, or it is closed here.
        std::lock_guard lock(mutex_);
        if (stop_) {
            ::close(fd);
            return;
        }
        open_.push_back(fd);
        workers_.emplace_back([this, fd] {
            Conn conn(fd, *this);
            behaviour_(conn);
            // The client sees the end of the answer; the descriptor is closed with the daemon.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

bool HostileDaemon::Conn::read_bytes(size_t n) {
    char buf[4096];
    // Bytes already buffered count and none are consumed, so asking again for the same `n` returns
    // at once.
    while (received_.size() < n) {
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) return false;
        received_.append(buf, static_cast<size_t>(got));
    }
    return true;
}

bool HostileDaemon::Conn::read_request() {
    char buf[4096];
    while (true) {
        auto end = received_.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = received_.find("Content-Length: ");
            // A Content-Length found past the head belongs to the body and counts as 0. With `end`
            // at 46 and a length of 10, the request is complete at 46 + 4 + 10 = 60 bytes.
            size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(received_.substr(cl + 16));
            if (received_.size() >= end + 4 + want) {
                head_ = received_.substr(0, end + 4);
                // Bytes beyond this request stay buffered for the next read.
                received_.erase(0, end + 4 + want);
                return true;
            }
        }
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) return false;
        received_.append(buf, static_cast<size_t>(got));
    }
}

bool HostileDaemon::Conn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would by default end the
        // whole test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void HostileDaemon::Conn::flood(std::string_view block) {
    while (send(block)) {
    }
}

bool HostileDaemon::Conn::pause(std::chrono::milliseconds span) {
    std::unique_lock lock(owner_.mutex_);
    // wait_for returns the predicate's value, true when stopped, hence the negation.
    return !owner_.stopping_.wait_for(lock, span, [this] { return owner_.stop_; });
}

bool HostileDaemon::Conn::accept_websocket() {
    if (!read_request()) return false;
    auto at = head_.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return false;
    at += std::strlen("Sec-WebSocket-Key: ");
    auto key = head_.substr(at, head_.find("\r\n", at) - at);
    return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + velmora::daemon::websocket_accept(key) + "\r\n\r\n");
}

size_t peak_memory_growth(const std::function<void()>& work) {
    // The status file gives kB, so 2048 becomes 2097152 bytes; a field that is not found gives 0.
    auto field = [](const char* name) -> size_t {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(name)) return std::stoul(line.substr(std::strlen(name))) * 1024;
        return 0;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    size_t before = field("VmRSS:");
    work();
    size_t peak = field("VmHWM:");
    return peak > before ? peak - before : 0;
}

}  // namespace testing_support
