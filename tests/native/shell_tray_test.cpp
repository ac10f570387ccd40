// The tray icon as a desktop's tray host sees it: a StatusNotifierItem on a private session bus, a watcher
// that learns of it, and calls that reach the item as a host makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib.h"
#include "shell/gtk/tray.h"
#include "support/session_bus.h"
#include "support/test_app.h"
#include "util/text.h"

namespace velmora {
namespace {

using shell::gtk::Tray;
using shell::gtk::TrayEvent;
using testing_support::fixture_program;
using testing_support::PrivateSessionBus;

// Serves three ways below: as the default interface of call(), as the argument of GetAll, and as
// the interface filter of the signal subscription.
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Runs the test thread's main loop (where the tray answers the bus) until `done` holds or a minute passes.
bool pump_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The iteration below blocks until some source is ready, yet a condition such as a new
        // line in the watcher's log wakes no source here. The 20 ms timer bounds each wait, so
        // `done` is asked again even when the bus is quiet.
        GSource* wake = g_timeout_source_new(20);
        g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // When another source ended the iteration, the timer is still attached. Without this, one
        // leftover timer could pile up per round. If it has already fired and removed itself, the
        // call does nothing.
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    return true;
}

// A 32 x 32 image whose first two pixels are opaque red and half-transparent blue.
GdkPixbuf* test_icon() {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    // The fill value is packed as RGBA, so all pixels but the first two end up opaque green.
    gdk_pixbuf_fill(p, 0x00ff00ff);
    guchar* px = gdk_pixbuf_get_pixels(p);
    const guchar first[8] = {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80};
    std::copy(first, first + 8, px);
    return p;
}

// The fixture plays both ends on one thread: the tray answers on app_bus_ and the host asks on
// host_, so nothing is answered unless the main loop is pumped. A test calls make_tray() before
// any helper that reads tray_, such as call() or expected_registration().
class TrayOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().empty()) << bus_.error();
        // Two connections, as in real life: the application's and a tray host's.
        for (GDBusConnection** c : {&app_bus_, &host_}) {
            // Each pass opens a connection of its own rather than the shared one g_bus_get would
            // return, so the two have different unique names. The message-bus flag makes GDBus say
            // Hello, which is what gives a connection its unique name.
            GError* error = nullptr;
            *c = g_dbus_connection_new_for_address_sync(
                bus_.address().c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            ASSERT_NE(*c, nullptr) << (error ? error->message : "");
        }
        log_ = bus_.dir() / "registrations.log";
    }
    void TearDown() override {
        // The tray was created on app_bus_, so it goes while that connection is still open.
        tray_.reset();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so either connection may
        // still be null.
        for (GDBusConnection* c : {app_bus_, host_})
            if (c) {
                g_dbus_connection_close_sync(c, nullptr, nullptr);
                g_object_unref(c);
            }
    }

    // The watcher gets the log's path as its argument, and registrations() reads the same file
    // back. A failed start is recorded as a test failure and yields -1.
    pid_t start_watcher() {
        auto pid = bus_.start_service({fixture_program("fake-sni-watcher").string(), log_.string()}, kWatcher);
        EXPECT_TRUE(pid.has_value()) << pid.error();
        return pid.value_or(-1);
    }

    // Events from the tray go to the fixture's app_, where a test can read what they caused. The
    // fixture takes ownership of the created tray.
    void make_tray(GdkPixbuf* image = nullptr) {
        auto made = Tray::create(app_bus_, "inbox", "velmora", image, [this](const TrayEvent& e) {
            on_tray_event(app_, e);
        });
        ASSERT_TRUE(made.has_value()) << made.error();
        tray_.reset(*made);
    }

    // The lines the watcher recorded: "SERVICE SENDER".
    std::vector<std::string> registrations() const {
        // A log that cannot be read counts as no registrations, so a test can poll from before the
        // watcher's first write.
        auto text = util::read_file(log_);
        std::vector<std::string> lines;
        if (!text) return lines;
        size_t start = 0;
        // Only lines ended by a newline count: "a b\nc" gives just "a b", so a line caught
        // half-written is left for the next poll.
        for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text->substr(start, nl - start));
        return lines;
    }
    std::string expected_registration() const {
        return tray_->bus_name() + " " + g_dbus_connection_get_unique_name(app_bus_);
    }

    // A call from the host's connection, answered while the tray's main loop runs.
    GVariant* call(const char* method, GVariant* args, const char* iface = kItem) {
        struct State {
            GVariant* reply = nullptr;
            std::string error;
            bool done = false;
        } state;
        // The call has to be asynchronous: a synchronous one would block this thread, and with it
        // the loop on which the tray answers.
        g_dbus_connection_call(
            host_, tray_->bus_name().c_str(), "/StatusNotifierItem", iface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* s = static_cast<State*>(data);
                GError* error = nullptr;
                // On failure this returns null and sets the error. On success the reference passes
                // through call() to the caller, who must unref it.
                s->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) s->error = error->message;
                g_clear_error(&error);
                s->done = true;
            },
            &state);
        EXPECT_TRUE(pump_until([&] { return state.done; })) << method;
        EXPECT_EQ(state.error, "") << method;
        return state.reply;
    }
    // Every property of the item, as one host read.
    GVariant* properties() {
        // GetAll replies with a tuple holding one dictionary. The child has its own reference, so
        // the tuple can be dropped here, and the caller unrefs the dictionary. A failed call gives
        // null.
        GVariant* reply = call("GetAll", g_variant_new("(s)", kItem), "org.freedesktop.DBus.Properties");
        GVariant* all = reply ? g_variant_get_child_value(reply, 0) : nullptr;
        if (reply) g_variant_unref(reply);
        return all;
    }
    static std::string text(GVariant* all, const char* key) {
        // The lookup gives null both for a missing key and for a value that is not a string.
        // "<absent>" keeps those cases apart from a property that is present but empty, as Title
        // is at first.
        GVariant* v = g_variant_lookup_value(all, key, G_VARIANT_TYPE_STRING);
        std::string out = v ? g_variant_get_string(v, nullptr) : "<absent>";
        if (v) g_variant_unref(v);
        return out;
    }
    static std::string tooltip_title(GVariant* all) {
        GVariant* v = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
        if (!v) return "<absent>";
        const gchar* title = nullptr;
        // Index 2 is the title, after the icon name and the pixmaps. "&s" borrows the text from v,
        // so it is copied before v is released.
        g_variant_get_child(v, 2, "&s", &title);
        std::string out = title;
        g_variant_unref(v);
        return out;
    }

    // Declared first and therefore destroyed last, after the members that use the bus or its
    // folder.
    PrivateSessionBus bus_;
    GDBusConnection* app_bus_ = nullptr;
    GDBusConnection* host_ = nullptr;
    std::filesystem::path log_;
    testing_support::TestApp app_;
    std::unique_ptr<Tray> tray_;
};

TEST_F(TrayOnBus, TheItemRegistersWithTheWatcherAndShowsItsIconAndTexts) {
    start_watcher();
    GdkPixbuf* icon = test_icon();
    make_tray(icon);
    // The test drops its reference before reading any pixmap, so the checks below also show that
    // the tray does not need the caller to keep the image.
    g_object_unref(icon);
    ASSERT_TRUE(pump_until([&] { return !registrations().empty(); })) << "never registered";
    EXPECT_EQ(registrations(), std::vector<std::string>{expected_registration()});

    GVariant* all = properties();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(text(all, "Id"), "inbox");
    EXPECT_EQ(text(all, "Category"), "ApplicationStatus");
    EXPECT_EQ(text(all, "Status"), "Active");
    EXPECT_EQ(text(all, "Title"), "");
    EXPECT_EQ(tooltip_title(all), "velmora");
    GVariant* menu = g_variant_lookup_value(all, "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN);
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(menu));
    g_variant_unref(menu);
    // A null type matches any value, so this fails if Menu is present in whatever form.
    EXPECT_FALSE(g_variant_lookup_value(all, "Menu", nullptr)) << "the icon has no menu";

    // The window icon at the panel sizes, each pixel A, R, G, B in that byte order.
    GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Four bytes per pixel with no padding between rows: 16 x 16 must give exactly 1024 bytes.
        EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
        EXPECT_EQ(w, h);
        sizes.push_back(w);
        // Only this size equals the source image's, so its pixels can be compared exactly, without
        // scaling.
        if (w == 32) {
            ASSERT_GE(n, 12u);
            // Three pixels, with alpha moved to the front: red ff 00 00 ff becomes ff ff 00 00,
            // blue 00 00 ff 80 becomes 80 00 00 ff, and the third is the green fill.
            EXPECT_EQ(std::vector<uint8_t>(data, data + 12),
                      (std::vector<uint8_t>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00}));
        }
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32}));
    g_variant_unref(all);
}

// What the window shell does with the command's texts, here for the one real tray.
class TrayBackedApp : public testing_support::TestApp {
public:
    // Borrowed from the fixture, which stays the owner. While it is null, tray_set answers as for
    // an unknown id.
    Tray* tray = nullptr;
    std::expected<void, std::string> tray_set(const std::string& id, std::optional<std::string> title,
                                              std::optional<std::string> tooltip) override {
        if (!tray || id != tray->id()) return std::unexpected("tray icon not found: " + id);
        tray->set_title(title);
        tray->set_tooltip(tooltip);
        return {};
    }
};

TEST_F(TrayOnBus, TitleAndToolTipFollowTheInboxCountAndHostsAreTold) {
    start_watcher();
    make_tray();
    int new_title = 0, new_tooltip = 0;
    struct Counts {
        int* title;
        int* tooltip;
    } counts{&new_title, &new_tooltip};
    // The null member name subscribes to every signal of the item, and the callback sorts them by
    // name. It runs on this thread's main loop, so the counters move only while a call is being
    // pumped.
    guint sub = g_dbus_connection_signal_subscribe(
        host_, tray_->bus_name().c_str(), kItem, nullptr, "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
            auto* c = static_cast<Counts*>(data);
            if (std::string(signal) == "NewTitle") ++*c->title;
            if (std::string(signal) == "NewToolTip") ++*c->tooltip;
        },
        &counts, nullptr);
    // The host's subscription is in place once a round trip through the bus has come back.
    GVariant* first = properties();
    ASSERT_NE(first, nullptr);
    g_variant_unref(first);

    TrayBackedApp app;
    app.tray = tray_.get();
    // The rows run in order on one tray, each judged against the texts the row before left. 1
    // takes the singular wording, 0 empties the title, and 4294967295 is the largest 32-bit count,
    // which a signed conversion would turn into -1. The last row repeats it: same texts, so no
    // signal of either kind.
    struct Case {
        uint32_t count;
        const char* title;
        const char* tooltip;
        bool title_changes;
    } cases[] = {
        {2, "2", "velmora: 2 items need you", true},
        {1, "1", "velmora: 1 item needs you", true},
        {0, "", "velmora: nothing needs you", true},
        {4294967295u, "4294967295", "velmora: 4294967295 items need you", true},
        {4294967295u, "4294967295", "velmora: 4294967295 items need you", false},
    };
    for (const auto& c : cases) {
        int titles_before = new_title, tooltips_before = new_tooltip;
        auto r = testing_support::call_command(app, "set_inbox_count", {{"count", c.count}});
        ASSERT_TRUE(r.has_value()) << r.error();
        GVariant* all = properties();
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(text(all, "Title"), c.title) << c.count;
        EXPECT_EQ(tooltip_title(all), c.tooltip) << c.count;
        g_variant_unref(all);
        // Signals go out before the reply to the later read, so both have arrived by now.
        EXPECT_EQ(new_title - titles_before, c.title_changes ? 1 : 0) << c.count;
        EXPECT_EQ(new_tooltip - tooltips_before, c.title_changes ? 1 : 0) << c.count;
    }
    // The callback writes to counters on this test's stack, so the subscription ends before they
    // go.
    g_dbus_connection_signal_unsubscribe(host_, sub);
}

TEST_F(TrayOnBus, AHostThatComesLaterStillGetsTheIconAndSoDoesOneThatRestarts) {
    make_tray();
    // No watcher: the item is on the bus all the same, waiting.
    ASSERT_TRUE(pump_until([&] { return bus_.has_owner(tray_->bus_name()); }));
    EXPECT_FALSE(tray_->registered());

    pid_t watcher = start_watcher();
    ASSERT_TRUE(pump_until([&] { return tray_->registered(); })) << "a later watcher never got the item";
    EXPECT_EQ(registrations(), std::vector<std::string>{expected_registration()});

    // The loss must be noticed before the next watcher starts; otherwise registered() could still
    // be reporting the first one.
    bus_.stop_service(watcher);
    ASSERT_TRUE(pump_until([&] { return !tray_->registered(); }));
    start_watcher();
    // Both watchers are given the same log path, so the second registration shows up as a second
    // line.
    ASSERT_TRUE(pump_until([&] { return registrations().size() == 2; }));
    EXPECT_EQ(registrations().back(), expected_registration());
}

TEST_F(TrayOnBus, ActivateShowsTheMainWindowAndTheOtherButtonsDoNothing) {
    make_tray();
    // No watcher is needed here: calls go straight to the tray's bus name, so it is enough that
    // the name has an owner.
    ASSERT_TRUE(pump_until([&] { return bus_.has_owner(tray_->bus_name()); }));
    for (auto [method, args] : {std::pair{"ContextMenu", "(ii)"}, {"SecondaryActivate", "(ii)"}}) {
        if (GVariant* r = call(method, g_variant_new(args, 10, 10))) g_variant_unref(r);
    }
    if (GVariant* r = call("Scroll", g_variant_new("(is)", 120, "vertical"))) g_variant_unref(r);
    // Checked before Activate, so the single "main" below can only come from that call.
    EXPECT_TRUE(app_.recorded().shown_windows.empty());
    if (GVariant* r = call("Activate", g_variant_new("(ii)", 10, 10))) g_variant_unref(r);
    EXPECT_EQ(app_.recorded().shown_windows, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace velmora
