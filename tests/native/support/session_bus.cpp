/*
 * Starts a dbus-daemon from a configuration written into a temporary directory and keeps the
 * address and pid it prints. Services are spawned with that address in their environment and count
 * as ready once the bus reports an owner for their name. The destructor ends the remaining
 * services first, while the bus is still there, and the bus last.
 */
#include "support/session_bus.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "util/process.h"
#include "util/text.h"

namespace testing_support {

PrivateSessionBus::PrivateSessionBus() {
    std::string config = (dir_ / "bus.conf").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // dbus-daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_.path().string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    util::ProcessOptions o;
    // With --fork the command returns while the bus runs on in another process, so its pid has to
    // be printed to be known here.
    o.argv = {"dbus-daemon", "--config-file=" + config, "--fork", "--print-address=1", "--print-pid=1"};
    o.timeout = std::chrono::seconds(60);
    auto r = util::run(o);
    if (!r) {
        error_ = r.error();
        return;
    }
    if (r->exit_code != 0) {
        error_ = "dbus-daemon failed: " + r->err;
        return;
    }
    // The address is on the first line and the pid on the second: "A\n42\n" gives address "A" and
    // pid 42.
    auto newline = r->out.find('\n');
    address_ = std::string(util::trim(r->out.substr(0, newline)));
    pid_ = std::stoi(std::string(util::trim(r->out.substr(newline + 1))));
}

PrivateSessionBus::~PrivateSessionBus() {
    for (pid_t p : services_) {
        ::kill(p, SIGTERM);
        util::wait_exit_code(p);
    }
    // Forked away from us: not our child, so it is ended but cannot be reaped here.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

bool PrivateSessionBus::has_owner(const std::string& name) const {
    util::ProcessOptions q;
    q.argv = {"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name};
    q.timeout = std::chrono::seconds(60);
    auto r = util::run(q);
    // gdbus prints "(true,)" or "(false,)". A call that could not run counts as no owner, so the
    // wait in start_service simply tries again.
    return r && r->out.find("true") != std::string::npos;
}

std::expected<pid_t, std::string> PrivateSessionBus::start_service(const std::vector<std::string>& argv,
                                                                   const std::string& name) {
    util::ProcessOptions o;
    o.argv = argv;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    o.stderr_file = dir_ / "services.err";
    auto pid = util::spawn(o);
    if (!pid) return std::unexpected(pid.error());
    // Recorded before the wait, so a service that never takes its name is still ended by the
    // destructor.
    services_.push_back(*pid);
    // Ready once its name shows on the bus; a busy machine may take a while, a dead service never does.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
        if (has_owner(name)) return *pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected(argv[0] + " never took the name " + name);
}

void PrivateSessionBus::stop_service(pid_t pid) {
    auto it = std::find(services_.begin(), services_.end(), pid);
    if (it == services_.end()) return;
    // Taken off the list before it is reaped, because the system may reuse the pid and the
    // destructor would then signal a stranger. A pid not on the list is ignored.
    services_.erase(it);
    ::kill(pid, SIGTERM);
    util::wait_exit_code(pid);
}

std::filesystem::path fixture_program(const std::string& name) {
    return std::filesystem::path(VELMORA_APP_BINARY).parent_path() / name;
}

}  // namespace testing_support
