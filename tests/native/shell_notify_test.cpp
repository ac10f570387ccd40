// Desktop notifications through the real notification path: libnotify on a private session bus, with a
// recording notification service standing in for the desktop's.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/gtk/notify.h"
#include "support/session_bus.h"
#include "util/text.h"

namespace velmora {
namespace {

using testing_support::fixture_program;
using testing_support::PrivateSessionBus;

// Sends notifications over a session bus private to each test and compares what a fake service
// wrote to its log. SetUp points the process at that bus, which must happen before the first
// notification is sent. start_service then runs the fake under the desktop's notification name,
// and a test that skips it has nobody to answer.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so nothing is sent to the
        // real desktop.
        ASSERT_FALSE(bus_.address().empty()) << bus_.error();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void start_service(bool body_markup = false) {
        std::vector<std::string> argv = {fixture_program("fake-notifyd").string(), log_.string()};
        // The fake then announces that it reads markup in the body, which decides whether the
        // sender escapes it.
        if (body_markup) argv.push_back("body-markup");
        auto pid = bus_.start_service(argv, "org.freedesktop.Notifications");
        ASSERT_TRUE(pid.has_value()) << pid.error();
    }

    PrivateSessionBus bus_;
    // Has to stay below bus_: members are built in order of declaration, and this one asks the bus
    // for its folder.
    std::filesystem::path log_ = bus_.dir() / "notifications.log";
};

TEST_F(PrivateBus, ANotificationReachesTheDesktopService) {
    start_service();
    auto shown = shell::gtk::show_notification("velmora", "velmora updated",
                                               "velmora 0.3.0 is installed. Restart velmora to update.");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    ASSERT_TRUE(shell::gtk::show_notification("velmora", "Question", "").has_value());
    // Read without a wait, so this relies on the service writing its line before it answers the
    // sender.
    auto log = util::read_file(log_);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(*log,
              "{\"app\":\"velmora\",\"summary\":\"velmora updated\",\"body\":\"velmora 0.3.0 is installed. Restart "
              "velmora to update.\"}\n"
              "{\"app\":\"velmora\",\"summary\":\"Question\",\"body\":\"\"}\n");
}

// What a service receives of a body full of markup characters, from a summary that has some too.
const std::string kMarkupBody = "a8: Run `cat <config.yml>` & <b>keep</b> <a href=\"x\">this</a>";

TEST_F(PrivateBus, AServiceThatReadsMarkupGetsTheBodyEscaped) {
    start_service(true);
    auto shown = shell::gtk::show_notification("velmora", "Permission <now>", kMarkupBody);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // A missing log parses as null, so the comparisons below fail normally instead of throwing.
    auto record = nlohmann::json::parse(util::read_file(log_).value_or("null"));
    // Only the body is read as markup; an escaped summary would show its entities to the user.
    EXPECT_EQ(record["summary"], "Permission <now>");
    EXPECT_EQ(record["body"],
              "a8: Run `cat &lt;config.yml&gt;` &amp; &lt;b&gt;keep&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;this&lt;/a&gt;");
}

TEST_F(PrivateBus, AServiceThatReadsPlainTextGetsTheBodyAsWritten) {
    start_service(false);
    auto shown = shell::gtk::show_notification("velmora", "Permission <now>", kMarkupBody);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    auto record = nlohmann::json::parse(util::read_file(log_).value_or("null"));
    EXPECT_EQ(record["summary"], "Permission <now>");
    // Escaping here would be wrong too: this service would show &lt; literally.
    EXPECT_EQ(record["body"], kMarkupBody);
}

TEST_F(PrivateBus, NoNotificationServiceIsAnErrorNotACrash) {
    auto shown = shell::gtk::show_notification("velmora", "velmora updated", "body");
    EXPECT_FALSE(shown.has_value());
    EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
}  // namespace velmora
