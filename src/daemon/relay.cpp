/*
 * Passes the page's calls on to an Engine, handing back its error texts unchanged, and makes one
 * such request without a window, turning the outcome into an exit code.
 */
#include "daemon/relay.h"

#include <cstdio>

namespace velmora::daemon {

std::expected<EngineInfo, std::string> daemon_connect(const Engine& engine) {
    auto info = engine.refresh();
    if (!info) return std::unexpected(info.error());
    return EngineInfo{info->version, info->pid};
}

// An error here means that no reply came; a reply with a status such as 404 is still a value, so
// callers check the status themselves.
std::expected<Reply, std::string> daemon_request(const Engine& engine, const std::string& method,
                                                 const std::string& path, const std::optional<std::string>& body) {
    return engine.request(method, path, body);
}

// Fails with "no open stream 7" for id 7 until that stream's handshake is done and its token sent,
// and again once it is closed.
std::expected<void, std::string> daemon_stream_send(const Engine& engine, std::uint32_t id, const std::string& data) {
    return engine.send_stream(id, data);
}

namespace {

// Written by size, so a zero byte in a reply body doesn't cut the line short.
void write_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

int headless_check() {
    std::expected<Reply, std::string> reply;
    {
        // The inner scope destroys the Engine before anything is printed.
        Engine engine;
        try {
            reply = engine.request("GET", "/v1/meta", std::nullopt);
        } catch (const std::exception& e) {
            reply = std::unexpected(shell::failed_worker_text(std::current_exception()));
        }
    }
    if (!reply) {
        write_line(stderr, reply.error());
        return 1;
    }
    if (reply->status == 200) {
        write_line(stdout, "velmora daemon: " + reply->body);
        return 0;
    }
    write_line(stderr, "velmora daemon answered " + std::to_string(reply->status) + ": " + reply->body);
    return 1;
}

}  // namespace velmora::daemon
