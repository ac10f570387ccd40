// Desktop notifications through the real notification path: libnotify on a private session bus, with a
// recording notification service standing in for the desktop's.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/gtk/notify.h"
#include "support/test_app.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora {
namespace {

using testing_support::TempDir;

const std::filesystem::path kBuildDir = std::filesystem::path(VELMORA_APP_BINARY).parent_path();

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        std::string config = (dir_ / "bus.conf").string();
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_.path().string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        util::ProcessOptions o;
        o.argv = {"dbus-daemon", "--config-file=" + config, "--fork", "--print-address=1", "--print-pid=1"};
        o.timeout = std::chrono::seconds(30);
        auto r = util::run(o);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->exit_code, 0) << r->err;
        auto newline = r->out.find('\n');
        address_ = std::string(util::trim(r->out.substr(0, newline)));
        bus_pid_ = std::stoi(std::string(util::trim(r->out.substr(newline + 1))));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    void TearDown() override {
        if (service_pid_ > 0) {
            ::kill(service_pid_, SIGTERM);
            util::wait_exit_code(service_pid_);
        }
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }
    // Starts the recording service and waits until it owns its name.
    void start_service() {
        util::ProcessOptions o;
        o.argv = {(kBuildDir / "fake-notifyd").string(), log_.string()};
        o.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
        o.stderr_file = dir_ / "service.err";
        auto pid = util::spawn(o);
        ASSERT_TRUE(pid.has_value()) << pid.error();
        service_pid_ = *pid;
        // The service's name appears on the bus once it is ready.
        for (int i = 0; i < 300; ++i) {
            util::ProcessOptions q;
            q.argv = {"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                      "org.freedesktop.Notifications"};
            auto r = util::run(q);
            if (r && r->out.find("true") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the notification service never took its name";
    }

    TempDir dir_;
    std::filesystem::path log_ = dir_ / "notifications.log";
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t service_pid_ = -1;
};

TEST_F(PrivateBus, ANotificationReachesTheDesktopService) {
    start_service();
    auto shown = shell::gtk::show_notification("velmora", "velmora updated",
                                               "velmora 0.3.0 is installed. Restart velmora to update.");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    ASSERT_TRUE(shell::gtk::show_notification("velmora", "Question", "").has_value());
    auto log = util::read_file(log_);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(*log,
              "{\"app\":\"velmora\",\"summary\":\"velmora updated\",\"body\":\"velmora 0.3.0 is installed. Restart "
              "velmora to update.\"}\n"
              "{\"app\":\"velmora\",\"summary\":\"Question\",\"body\":\"\"}\n");
}

TEST_F(PrivateBus, NoNotificationServiceIsAnErrorNotACrash) {
    auto shown = shell::gtk::show_notification("velmora", "velmora updated", "body");
    EXPECT_FALSE(shown.has_value());
    EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
}  // namespace velmora
