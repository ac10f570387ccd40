#pragma once
// Test support of the update component: a small HTTP/1.1 server on 127.0.0.1 that serves feeds and
// packages (with or without a length, any status, optionally held mid-body until the test releases it),
// minisign keys and signatures made with the real `minisign` tool, and velmora packages and installed
// trees in temporary folders.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/config.h"

namespace testing_support {

class FeedServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        bool send_length = true;    // false: no Content-Length, the body ends when the connection closes
        size_t hold_after = std::string::npos;  // bytes sent before the answer waits for release()
        std::string location;       // a Location header, for redirects
        std::optional<uint64_t> announce;  // a Content-Length other than the body's
        std::chrono::milliseconds pause{0};  // between single bytes of the body: a server that trickles
        std::filesystem::path file;  // the body read from this file as it is sent, in place of `body`
    };

    FeedServer();
    ~FeedServer();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    void set(const std::string& path, Response response);
    // Every path asked for so far, in order.
    std::vector<std::string> requests() const;
    // Blocks until an answer is held mid-body (true) or the time runs out.
    bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Lets held answers go on.
    void release();

private:
    void serve(int fd);
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    bool released_ = false, held_ = false, stopping_ = false;
};

struct MinisignKeys {
    std::filesystem::path secret;
    std::string public_file;     // the two-line public-key file
    std::string pubkey;          // its Base64, as the configuration carries it
};

// A fresh key pair (no password) in `dir`.
MinisignKeys make_keys(const std::filesystem::path& dir, const std::string& name = "key");
// Base64 of the .minisig file of `bytes` with `comment` as its trusted comment; `legacy` makes the
// non-prehashed kind.
std::string sign(const MinisignKeys& keys, const std::string& bytes, const std::filesystem::path& dir,
                 bool legacy = false, const std::string& comment = "velmora test build");
// The same for a file, read by minisign itself.
std::string sign_file(const MinisignKeys& keys, const std::filesystem::path& file, const std::string& comment,
                      bool legacy = false);
// The trusted comment that vouches for a package of `version` on `platform` (default: this machine's).
std::string release_comment(const std::string& version, const std::string& platform = "");

std::string base64(const std::string& bytes);

// A velmora package (tar.gz of bin/velmora-app, a script that prints "velmora {version}", and Resources/),
// built from a tree under `dir`. `extra` adds files (relative path -> content).
std::string make_package(const std::filesystem::path& dir, const std::string& version,
                         const std::map<std::string, std::string>& extra = {}, bool marker = true);
// Writes an installed tree of `version` at `prefix`, as unpacked from a package.
void make_installed_tree(const std::filesystem::path& prefix, const std::string& version, bool marker = true);
// Runs `{prefix}/bin/velmora-app` as a new process and returns what it prints.
std::string run_installed(const std::filesystem::path& prefix);

// A feed naming `version` with a package at `package_url` and its signature.
std::string feed_json(const std::string& version, const std::string& package_url, const std::string& signature);

// A configuration for update tests: the running version, one feed, the keys and the installed tree.
shell::Config update_config(const std::string& version, const std::string& feed, const std::string& pubkey,
                            const std::string& release_pubkey, const std::filesystem::path& install_prefix);

// A call of the stand-in engine's control API on the socket that home/daemon.json names; the answer's body.
std::string standin_control(const std::filesystem::path& home, const std::string& method, const std::string& path,
                            const std::string& body = "");

}  // namespace testing_support
