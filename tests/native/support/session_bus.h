#pragma once
// A session bus of the test's own (a real dbus-daemon in a temporary folder) and services started on it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_app.h"

namespace testing_support {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the bus could not be started; error() then says why.
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Starts `argv` with this bus as its session bus and waits until `name` has an owner on it. The
    // service is ended (by its pid) with the bus, or earlier by stop_service.
    std::expected<pid_t, std::string> start_service(const std::vector<std::string>& argv, const std::string& name);
    void stop_service(pid_t pid);
    // Whether some connection owns `name` now.
    bool has_owner(const std::string& name) const;

private:
    TempDir dir_;
    std::string address_, error_;
    pid_t pid_ = -1;
    std::vector<pid_t> services_;
};

// The fixtures built beside the application (fake-notifyd, fake-sni-watcher).
std::filesystem::path fixture_program(const std::string& name);

}  // namespace testing_support
