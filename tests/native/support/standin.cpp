#include "support/standin.h"

#include <signal.h>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_app.h"
#include "util/process.h"

namespace testing_support {

std::filesystem::path standin_executable() { return source_dir() / "tests/standin/velmora"; }

std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& build) {
    util::ProcessOptions options;
    options.argv = {(source_dir() / "tests/standin/make-bundle").string(), dir.string(), build};
    options.timeout = std::chrono::seconds(30);
    auto result = util::run(options);
    if (!result || result->exit_code != 0)
        throw std::runtime_error("make-bundle failed: " + (result ? result->err : result.error()));
    // canonical() returns an absolute path with symlinks resolved and throws if the directory does
    // not exist, so it must come after the script has run.
    return std::filesystem::canonical(dir);
}

namespace {
// curl may deliver a body in several pieces, so each is appended. Returning any count other than
// the bytes given would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

std::expected<StandinAnswer, std::string> standin_request(const velmora::daemon::DaemonInfo& daemon,
                                                          const std::string& method, const std::string& path,
                                                          const std::optional<std::string>& body) {
    CURL* curl = curl_easy_init();
    std::string url;
    if (daemon.socket) {
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, daemon.socket->c_str());
        // The connection goes to the socket path set above; the host in this URL only fills the
        // Host header.
        url = "http://localhost" + path;
    } else {
        url = "http://127.0.0.1:" + std::to_string(daemon.port.value_or(0)) + path;
    }
    StandinAnswer answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying the text, so `body` must stay alive until the
    // transfer is done. The option alone would make the request a POST, but CUSTOMREQUEST above
    // keeps the given method.
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Only a failed transfer is an error here. An HTTP status such as 404 is an ordinary answer,
    // with its status and body.
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return answer;
}

bool process_alive(pid_t pid) {
    int status = 0;
    // Our own child that has ended: reap it here, unless a waiter thread already did.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    // Signal 0 only checks for existence. ESRCH means there is no such process, while EPERM means
    // it exists but belongs to someone else, so it counts as alive.
    if (::kill(pid, 0) != 0) return errno != ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which may itself hold spaces and brackets, so the
    // last bracket is the one to find. In "12 (a) b) Z 1" it is at index 8 and the state at 10. A
    // zombie counts as ended, since another parent may be slow to reap it.
    auto close = line.rfind(')');
    return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

void end_process(pid_t pid, std::chrono::milliseconds grace) {
    // kill() gives such values a wider meaning: 0 signals the caller's whole process group and -1
    // every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    bool killed = false;
    while (process_alive(pid)) {
        // SIGKILL is sent once, and the loop then goes on until the process is gone, with no
        // further time limit.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child of ours shows as a zombie as soon as its main thread ends, while its other threads may still
    // be exiting and it cannot yet be reaped: wait for it, so that it is gone, not merely dying, when this
    // returns. A process that is not ours to reap (or that a waiter thread took) answers at once.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool wait_for_daemon_json(const std::filesystem::path& home, std::optional<pid_t> pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(home / "daemon.json");
        std::stringstream text;
        text << in.rdbuf();
        // A file that is absent or half written parses to a discarded value without throwing, and
        // the loop tries again.
        auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
        // When a pid is given it must match, so a daemon.json left in the same home by an earlier
        // daemon is not taken for the new one.
        if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("pid") && parsed["pid"].is_number_integer() &&
            (!pid || parsed["pid"].get<long long>() == *pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::expected<StandinDaemon, std::string> StandinDaemon::start(const std::filesystem::path& home, const EnvKnobs& knobs,
                                                               std::vector<std::string> args,
                                                               std::optional<std::filesystem::path> executable,
                                                               bool wait) {
    // The home must exist before the spawn because the log file is placed in it.
    std::filesystem::create_directories(home);
    util::ProcessOptions options;
    options.argv.push_back(executable.value_or(standin_executable()).string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env.emplace_back("VELMORA_HOME", home.string());
    for (const auto& [name, value] : knobs) options.env.emplace_back(name, value);
    options.stderr_file = home / "standin.log";
    options.new_session = true;
    auto pid = util::spawn(options);
    if (!pid) return std::unexpected("couldn't start the stand-in: " + pid.error());
    StandinDaemon daemon(*pid);
    // Without `wait` the caller gets the daemon right after the spawn, when daemon.json may not
    // exist yet.
    if (wait && !wait_for_daemon_json(home, *pid)) return std::unexpected(std::string("the stand-in wrote no daemon.json"));
    return daemon;
}

void ScopedEnv::remember(const std::string& name) {
    // Only the value from before the first change is kept. If X is "a" and is set to "b" and then
    // "c", the saved value stays "a".
    for (const auto& [saved, value] : saved_)
        if (saved == name) return;
    const char* old = std::getenv(name.c_str());
    // The text is copied because a later setenv may invalidate the pointer from getenv. An empty
    // optional marks a variable that did not exist, as distinct from one that was empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // A variable that did not exist before is removed again, not left behind as an empty
        // string.
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

}  // namespace testing_support
