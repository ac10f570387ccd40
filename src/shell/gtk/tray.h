#pragma once
// The tray icon as a StatusNotifierItem exported on the session bus, so that any tray host that speaks the
// protocol shows it; on an X11 session with no host it falls back to an XEmbed system-tray icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkStatusIcon GtkStatusIcon;

namespace shell::gtk {

enum class TrayButton { left, right, middle };
enum class TrayButtonState { down, up };
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave, scroll } kind;
    TrayButton button = TrayButton::left;
    TrayButtonState state = TrayButtonState::up;
};

// One image of the item's icon: ARGB32 pixels with the bytes of each in network order (A, R, G, B).
struct TrayPixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;
};
// The icon at a few sizes a panel asks for, never larger than `image`; empty without an image.
std::vector<TrayPixmap> tray_pixmaps(GdkPixbuf* image);

class Tray {
public:
    // Exports the item on `bus` under its own name and registers it with the desktop's watcher whenever one
    // is (or later comes) on the bus. `image` may be null; the tray keeps its own reference. Fails only when
    // the item cannot be exported.
    static std::expected<Tray*, std::string> create(GDBusConnection* bus, const std::string& id,
                                                    const std::string& tooltip, GdkPixbuf* image,
                                                    std::function<void(const TrayEvent&)> on_event);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void set_title(const std::optional<std::string>& title);
    void set_tooltip(const std::optional<std::string>& tooltip);
    const std::string& id() const { return id_; }
    std::optional<std::string> title() const { return title_; }
    std::optional<std::string> tooltip() const { return tooltip_; }
    // The bus name the item is exported under (what a watcher is given).
    const std::string& bus_name() const { return bus_name_; }
    // Whether a watcher has accepted the item since it last appeared.
    bool registered() const { return registered_; }

private:
    Tray() = default;
    void watcher_appeared();
    void watcher_vanished();
    void register_with_watcher();
    void show_fallback(bool visible);
    void emit(const char* signal);
    GVariant* property(const std::string& name) const;
    void method(const std::string& name, GVariant* params, GDBusMethodInvocation* invocation);

    std::string id_, bus_name_;
    std::optional<std::string> title_, tooltip_;
    std::function<void(const TrayEvent&)> on_event_;
    GDBusConnection* bus_ = nullptr;
    GdkPixbuf* image_ = nullptr;
    GVariant* pixmaps_ = nullptr;
    GCancellable* cancel_ = nullptr;
    guint object_id_ = 0, owner_id_ = 0, watch_id_ = 0;
    bool name_owned_ = false, watcher_present_ = false, registered_ = false;
    GtkStatusIcon* fallback_ = nullptr;
};

}  // namespace shell::gtk
