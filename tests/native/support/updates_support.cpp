/*
 * Gives update tests a real feed to talk to and real packages to install. FeedServer accepts
 * connections on one thread and answers each on a worker of its own; the routes, the request log
 * and the hold and stop flags are shared under one mutex, with one condition variable for every
 * change of a flag. The other helpers build trees, pack them with tar, sign them with minisign and
 * describe them in feed JSON, so a test makes the package first, signs those exact bytes and then
 * publishes both. A helper whose tool fails throws, which fails the test where it happened.
 */
#include "support/updates_support.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "daemon/info.h"
#include "support/standin.h"
#include "updates/component.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of its statement, so the content is on disk before the
// permissions change and before a tool reads the file. An existing file is overwritten.
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

// Both a tool that can't be run and a non-zero exit end in an exception; the text is the tool's
// standard error in the second case.
std::string run_checked(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    util::ProcessOptions o;
    o.argv = std::move(argv);
    o.input = std::move(input);
    o.timeout = std::chrono::seconds(60);
    auto r = util::run(o);
    if (!r || r->exit_code != 0)
        throw std::runtime_error(o.argv[0] + " failed: " + (r ? r->err : r.error()));
    return r->out;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a client that hung up into a false result instead of a SIGPIPE that would end the test
// program.
bool send_all(int fd, const char* data, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// The port in `addr` is left at 0, so the kernel picks a free one and servers in parallel tests
// don't collide.
FeedServer::FeedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("feed server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname has filled in the port the kernel chose, in network byte order.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (true) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown of the listener makes accept fail, which is how this
            // thread ends.
            if (fd < 0) return;
            // The stop flag is checked and the worker added under one lock, so no worker starts
            // once stopping_ is set.
            std::lock_guard<std::mutex> l(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// The order matters. The flags free held and trickling answers, the shutdown frees the acceptor,
// and the acceptor is joined before workers_ is walked because it is the one that adds to it. A
// worker ends only after its client closes the connection, so clients must be finished by then.
FeedServer::~FeedServer() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
        released_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
}

std::string FeedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FeedServer::set(const std::string& path, Response response) {
    std::lock_guard<std::mutex> l(mutex_);
    routes_[path] = std::move(response);
}

std::vector<std::string> FeedServer::requests() const {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
}

// held_ is never cleared, so this tells of the first held answer; after that it returns true at
// once.
bool FeedServer::wait_held(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, limit, [&] { return held_; });
}

// The release lasts: answers that reach their hold point later pass it without stopping.
void FeedServer::release() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

// Answers one request and then ends the connection. Only the path matters; the method, headers and
// any body are not looked at.
void FeedServer::serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    {
        // The path lies between the first two spaces: "GET /pkg/a HTTP/1.1" gives "/pkg/a". A
        // query string stays part of it, so it must be part of the route too.
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    Response r;
    {
        // The response is copied out under the lock, so a slow or held answer doesn't block the
        // other workers, and a later set() leaves this answer as it was.
        std::lock_guard<std::mutex> l(mutex_);
        requests_.push_back(path);
        auto it = routes_.find(path);
        if (it == routes_.end())
            r = Response{404, "no such file", true};
        else
            r = it->second;
    }
    // A file answer is a plain 200 with the file's size; the status, hold, pause and announced
    // length of the response don't apply.
    if (!r.file.empty()) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fs::file_size(r.file)) +
                           "\r\nConnection: close\r\n\r\n";
        int in = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in >= 0 && send_all(fd, head.data(), head.size())) {
            off_t offset = 0;
            // sendfile moves `offset` on by itself and returns 0 at the end of the file.
            while (::sendfile(fd, in, &offset, 1 << 20) > 0) {
            }
        }
        if (in >= 0) ::close(in);
        ::shutdown(fd, SHUT_WR);
        // Reads until the client closes. Closing a socket with unread input can reset the
        // connection and cost the client the tail of the answer.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
        return;
    }
    std::string reason = velmora::updates::reason_phrase(r.status);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + (reason.empty() ? "Status" : reason) + "\r\n";
    // An announced length wins over the real one: a body of 10 bytes with announce 20 promises 20
    // and delivers 10.
    if (r.send_length) out += "Content-Length: " + std::to_string(r.announce.value_or(r.body.size())) + "\r\n";
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    out += "Connection: close\r\n\r\n";
    // Without a hold, npos makes this the whole body. With hold_after 1000 and a body of 200000
    // bytes, 1000 go out with the headers and 199000 wait for release().
    size_t first = std::min(r.hold_after, r.body.size());
    // A trickling answer sends only its headers here, as the loop below sends the body from its
    // first byte.
    if (r.pause.count() > 0) first = 0;
    out += r.body.substr(0, first);
    bool sent = send_all(fd, out.data(), out.size());
    // A trickle: one byte, a pause, until the body is out, the client gives up or the server stops.
    for (size_t i = 0; sent && r.pause.count() > 0 && i < r.body.size(); ++i) {
        std::unique_lock<std::mutex> l(mutex_);
        // The predicate looks at stopping_ alone, so a release() wakes the wait without cutting
        // the pause short.
        if (changed_.wait_for(l, r.pause, [&] { return stopping_; })) break;
        l.unlock();
        sent = send_all(fd, r.body.data() + i, 1);
    }
    // `first` is 0 for a trickle, so without this the hold branch would send the whole body a
    // second time.
    if (r.pause.count() > 0) sent = false;
    if (sent && first < r.body.size()) {
        {
            std::unique_lock<std::mutex> l(mutex_);
            held_ = true;
            // Wakes wait_held; the next wait gives up the mutex, so the test can look at the
            // server and call release().
            changed_.notify_all();
            changed_.wait(l, [&] { return released_; });
        }
        send_all(fd, r.body.data() + first, r.body.size() - first);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

// -W makes the secret key passwordless, so signing never prompts, and -f replaces a pair of the
// same name.
MinisignKeys make_keys(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    MinisignKeys k;
    k.secret = dir / (name + ".key");
    fs::path pub = dir / (name + ".pub");
    run_checked({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", k.secret.string()});
    k.public_file = *util::read_file(pub);
    k.pubkey = base64(k.public_file);
    return k;
}

std::string release_comment(const std::string& version, const std::string& platform) {
    return "version:" + version + "\tplatform:" + (platform.empty() ? velmora::updates::platform_key() : platform);
}

std::string sign(const MinisignKeys& keys, const std::string& bytes, const fs::path& dir, bool legacy,
                 const std::string& comment) {
    // The process id and the counter keep signed files apart when several are made in one folder.
    static int counter = 0;
    fs::path file = dir / ("signed-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    write_file(file, bytes);
    return sign_file(keys, file, comment, legacy);
}

std::string sign_file(const MinisignKeys& keys, const fs::path& file, const std::string& comment, bool legacy) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", keys.secret.string(), "-m", file.string(),
                                     "-x", file.string() + ".minisig", "-t", comment};
    // -l asks for the legacy signature, made over the content itself rather than over its hash.
    if (legacy) argv.push_back("-l");
    run_checked(argv);
    return base64(*util::read_file(file.string() + ".minisig"));
}

std::string base64(const std::string& bytes) {
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(e);
    g_free(e);
    return out;
}

// Files already at `prefix` that aren't written here stay, so calling this again resets the
// script, the licence and, if asked for, the marker, but doesn't empty the tree.
void make_installed_tree(const fs::path& prefix, const std::string& version, bool marker) {
    write_file(prefix / "bin" / "velmora-app", "#!/bin/sh\necho velmora " + version + "\n",
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(prefix / "Resources" / "LICENSE", "licence of " + version + "\n");
    if (marker) write_file(prefix / "Resources" / "self-update", "velmora package\n");
}

std::string make_package(const fs::path& dir, const std::string& version,
                         const std::map<std::string, std::string>& extra, bool marker) {
    static int counter = 0;
    fs::path tree = dir / ("pkg-tree-" + std::to_string(counter++));
    make_installed_tree(tree, version, marker);
    // Written after the standard files, so an entry with the same relative path replaces one of
    // them.
    for (const auto& [rel, content] : extra) write_file(tree / rel, content);
    fs::path out = tree.string() + ".tar.gz";
    // With -C and "." the entries are relative to the tree, so the package unpacks without the
    // pkg-tree folder around it.
    run_checked({"tar", "-czf", out.string(), "-C", tree.string(), "."});
    return *util::read_file(out);
}

std::string run_installed(const fs::path& prefix) {
    return run_checked({(prefix / "bin" / "velmora-app").string()});
}

std::string feed_json(const std::string& version, const std::string& package_url, const std::string& signature) {
    util::Json feed;
    feed["version"] = version;
    feed["notes"] = "test release";
    // The feed has an entry for this machine's platform only.
    feed["platforms"][velmora::updates::platform_key()] = {{"url", package_url}, {"signature", signature}};
    return feed.dump();
}

shell::Config update_config(const std::string& version, const std::string& feed, const std::string& pubkey,
                            const std::string& release_pubkey, const fs::path& install_prefix) {
    // Values not set below keep those of the build.
    shell::Config c = shell::build_context();
    c.version = version;
    c.update_endpoints = {feed};
    c.update_pubkey = pubkey;
    c.release_pubkey = release_pubkey;
    c.install_prefix = install_prefix.string();
    return c;
}

std::string standin_control(const fs::path& home, const std::string& method, const std::string& path,
                            const std::string& body) {
    // daemon.json is read at each call, so a daemon restarted in the same home is found. A missing
    // file throws from value().
    auto info = velmora::daemon::parse_daemon_info(util::read_file(home / "daemon.json").value());
    if (!info) throw std::runtime_error("stand-in control " + path + ": no daemon in " + home.string());
    auto answer = standin_request(*info, method, path, body.empty() ? std::nullopt : std::optional(body));
    if (!answer || answer->status != 200)
        throw std::runtime_error("stand-in control " + path + " failed: " + (answer ? answer->body : answer.error()));
    return answer->body;
}

}  // namespace testing_support
