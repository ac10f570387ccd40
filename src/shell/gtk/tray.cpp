/*
 * Shows a tray icon by exporting a StatusNotifierItem object on D-Bus and announcing it to the
 * desktop's watcher. Creation exports the object, requests a bus name and watches for the watcher;
 * registration starts once the name is owned and the watcher is present, in whichever order those
 * happen. While no watcher is there, an X11 session gets a GtkStatusIcon instead, hidden again
 * when a registration succeeds. Clicks from either icon reach the same event handler. GLib
 * callbacks carry the tray as a raw pointer, so it must stay in place until its destructor has
 * undone the registrations.
 */
#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace shell::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks calls and property reads against this description. A property listed here needs a
// branch in property() that returns exactly the declared type, and a method needs one in method()
// to cause an event.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once, on first use, and never freed, since registered objects go on using the interface
// description.
GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);  // lives with the process
    return node->interfaces[0];
}

// The result is a full reference that the caller must release. The explicit type makes an empty
// list a valid empty array, and the pixel bytes are copied, so `pixmaps` may go away afterwards.
GVariant* pixmap_array(const std::vector<TrayPixmap>& pixmaps) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_ref_sink(g_variant_builder_end(&b));
}

bool x11_session() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

}  // namespace

namespace {

// `image` holds 8-bit RGBA; the protocol wants each pixel as A, R, G, B bytes.
TrayPixmap to_argb(GdkPixbuf* image) {
    // Reads four bytes per pixel, so the image must already be 8-bit with an alpha channel;
    // tray_pixmaps() makes sure of that.
    const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
    TrayPixmap p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    // Source rows may be padded, so they are stepped by the stride, while the output is packed at
    // w * 4 bytes a row.
    const int stride = gdk_pixbuf_get_rowstride(image);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* s = pixels + y * stride + x * 4;
            uint8_t* d = p.argb.data() + (static_cast<size_t>(y) * w + x) * 4;
            // Alpha moves from last to first: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30.
            d[0] = s[3];
            d[1] = s[0];
            d[2] = s[1];
            d[3] = s[2];
        }
    return p;
}

}  // namespace

// A null image or an unsupported pixel format gives an empty list, which the tray then publishes
// as an icon without pixmaps.
std::vector<TrayPixmap> tray_pixmaps(GdkPixbuf* image) {
    std::vector<TrayPixmap> out;
    if (!image) return out;
    // Both branches yield a reference owned here, so one unref at the end fits either case.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                      : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
        if (rgba) g_object_unref(rgba);
        return out;
    }
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    // Panels draw at 16 to 24 pixels and larger on high-density screens; scaling down is theirs to do
    // badly, so offer the common smaller sizes beside the original.
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        // Sizes ascend, so the first one that does not fit ends the loop. A 32 x 32 image yields
        // 16, 22 and 24, then the original; the size equal to the original is left out so that it
        // is not offered twice.
        if (size >= w || size >= h) break;
        if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(rgba, size, size, GDK_INTERP_HYPER)) {
            out.push_back(to_argb(scaled));
            g_object_unref(scaled);
        }
    }
    out.push_back(to_argb(rgba));
    g_object_unref(rgba);
    return out;
}

std::expected<Tray*, std::string> Tray::create(GDBusConnection* bus, const std::string& id, const std::string& tooltip,
                                                GdkPixbuf* image, std::function<void(const TrayEvent&)> on_event) {
    // Shared by all trays of the process, so names stay distinct: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1, then one ending in -2.
    static std::atomic<int> next{1};
    auto* tray = new Tray();
    tray->id_ = id;
    tray->tooltip_ = tooltip;
    tray->on_event_ = std::move(on_event);
    tray->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    tray->image_ = image ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
    tray->pixmaps_ = pixmap_array(tray_pixmaps(image));
    tray->cancel_ = g_cancellable_new();
    tray->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next++);

    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<Tray*>(self)->method(method, params, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
           gpointer self) -> GVariant* {
            GVariant* v = static_cast<const Tray*>(self)->property(name);
            // GDBus expects a getter that returns null to have set the error.
            if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
            return v;
        },
        nullptr,
        {}};
    GError* error = nullptr;
    // The object is exported before the name is requested, so a host that sees the name finds the
    // item behind it. The path is fixed, so a connection can carry one tray at a time.
    tray->object_id_ =
        g_dbus_connection_register_object(bus, kItemPath, item_interface(), &vtable, tray, nullptr, &error);
    if (!tray->object_id_) {
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        // The destructor tests each handle before releasing it, which allows deleting a tray that
        // has only got this far.
        delete tray;
        return std::unexpected("failed to create the tray icon: " + why);
    }
    tray->owner_id_ = g_bus_own_name_on_connection(
        bus, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* t = static_cast<Tray*>(self);
            t->name_owned_ = true;
            // Covers the watcher having appeared first; watcher_appeared() covers the opposite
            // order.
            if (t->watcher_present_) t->register_with_watcher();
        },
        [](GDBusConnection*, const gchar* name, gpointer self) {
            auto* t = static_cast<Tray*>(self);
            // GLib also calls this handler when the name could not be acquired at all, so the
            // message is kept for a name that was really held.
            if (t->name_owned_) std::fprintf(stderr, "velmora: the tray icon lost its bus name %s\n", name);
            t->name_owned_ = false;
        },
        tray, nullptr);
    // A tray host that starts (or restarts) after the application announces itself through this name.
    tray->watch_id_ = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Tray*>(self)->watcher_appeared(); },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->watcher_vanished(); }, tray,
        nullptr);
    return tray;
}

// Cancelling comes first so that a pending registration call ends as cancelled and its callback
// leaves the deleted tray alone. The bus reference goes last because unregistering the object
// still needs the connection.
Tray::~Tray() {
    if (cancel_) {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
    }
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (fallback_) g_object_unref(fallback_);
    if (pixmaps_) g_variant_unref(pixmaps_);
    if (image_) g_object_unref(image_);
    if (bus_) g_object_unref(bus_);
}

// A new watcher knows nothing of earlier registrations, so the item has to be announced again each
// time one appears.
void Tray::watcher_appeared() {
    watcher_present_ = true;
    registered_ = false;
    if (name_owned_) register_with_watcher();
}

// GLib also calls this soon after watching starts if nobody owns the watcher name, which is how a
// desktop without a tray host gets the fallback icon from the beginning.
void Tray::watcher_vanished() {
    watcher_present_ = false;
    registered_ = false;
    show_fallback(true);
}

// Asynchronous, with a ten-second limit. If the call fails, the fallback icon stays as it was, and
// the next attempt comes only when the watcher reappears or the bus name is acquired again.
void Tray::register_with_watcher() {
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) g_variant_unref(reply);
            // Must be checked before `self` is used: cancellation comes from the destructor, so
            // the pointer may already dangle.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_error_free(error);
                return;  // the tray is gone
            }
            auto* t = static_cast<Tray*>(self);
            if (error) {
                std::fprintf(stderr, "velmora: the tray host did not take the icon: %s\n", error->message);
                g_error_free(error);
                return;
            }
            t->registered_ = true;
            t->show_fallback(false);
        },
        this);
}

// The fallback icon is created the first time it is needed and afterwards only hidden or shown, so
// its signal handlers are connected once. Outside X11 a request to show it does nothing.
void Tray::show_fallback(bool visible) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!visible) {
        if (fallback_) gtk_status_icon_set_visible(fallback_, FALSE);
        return;
    }
    if (!x11_session()) return;
    if (!fallback_) {
        fallback_ = image_ ? gtk_status_icon_new_from_pixbuf(image_) : gtk_status_icon_new();
        gtk_status_icon_set_name(fallback_, id_.c_str());
        // Title and tooltip set before the icon existed are applied here; later changes arrive
        // through the setters.
        gtk_status_icon_set_title(fallback_, title_.value_or("").c_str());
        gtk_status_icon_set_tooltip_text(fallback_, tooltip_ ? tooltip_->c_str() : nullptr);
        // The system tray hands the application a click only once the button is up.
        g_signal_connect(fallback_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                             auto* t = static_cast<Tray*>(self);
                             // The handler is called from GTK's C code, which an exception must
                             // not unwind through; the same holds for the popup handler below.
                             try {
                                 t->on_event_({TrayEvent::Kind::click, TrayButton::left, TrayButtonState::up});
                             } catch (const std::exception& e) {
                                 std::fprintf(stderr, "velmora: tray event: %s\n", e.what());
                             }
                         }),
                         this);
        g_signal_connect(fallback_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                             auto* t = static_cast<Tray*>(self);
                             try {
                                 t->on_event_({TrayEvent::Kind::click, TrayButton::right, TrayButtonState::up});
                             } catch (const std::exception& e) {
                                 std::fprintf(stderr, "velmora: tray event: %s\n", e.what());
                             }
                         }),
                         this);
    }
    gtk_status_icon_set_visible(fallback_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// A null destination broadcasts to every listener on the bus. The null parameters suit only
// signals declared without arguments; NewStatus, for one, would need its string.
void Tray::emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

// The new value is stored before the signal goes out, because hosts react to the signal by reading
// the property again. An unchanged title sends nothing.
void Tray::set_title(const std::optional<std::string>& title) {
    if (title == title_) return;
    title_ = title;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback_) gtk_status_icon_set_title(fallback_, title_.value_or("").c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    emit("NewTitle");
}

// Follows the same order as set_title(). No value removes the fallback icon's tooltip and gives
// D-Bus readers an empty text.
void Tray::set_tooltip(const std::optional<std::string>& tooltip) {
    if (tooltip == tooltip_) return;
    tooltip_ = tooltip;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback_) gtk_status_icon_set_tooltip_text(fallback_, tooltip_ ? tooltip_->c_str() : nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    emit("NewToolTip");
}

// GDBus takes over the returned value. Most branches build a fresh one; a null result becomes the
// unknown-property error in the getter that create() installs.
GVariant* Tray::property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id_.c_str());
    if (name == "Title") return g_variant_new_string(title_.value_or("").c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // The extra reference is the one GDBus releases, so the cached array survives repeated reads.
    if (name == "IconPixmap") return g_variant_ref(pixmaps_);
    // Empty names leave the host to draw from the pixmaps.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // The four fields are icon name, icon pixmaps, title and text. The tooltip goes into the
    // title, so "Running" is sent as ("", [], "Running", "").
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             tooltip_.value_or("").c_str(), "");
    // False tells the host that a primary click should call Activate instead of only opening a
    // menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    return nullptr;
}

void Tray::method(const std::string& name, GVariant* params, GDBusMethodInvocation* invocation) {
    std::optional<TrayEvent> event;
    // A host calls Activate when the primary button is released over the icon, SecondaryActivate for the
    // middle button and ContextMenu for the right; the event handler decides what each is worth.
    if (name == "Activate") event = TrayEvent{TrayEvent::Kind::click, TrayButton::left, TrayButtonState::up};
    if (name == "SecondaryActivate") event = TrayEvent{TrayEvent::Kind::click, TrayButton::middle, TrayButtonState::up};
    if (name == "ContextMenu") event = TrayEvent{TrayEvent::Kind::click, TrayButton::right, TrayButtonState::up};
    // Only the fact of scrolling is passed on; button and state merely fill the struct, and the
    // delta is not read.
    if (name == "Scroll") event = TrayEvent{TrayEvent::Kind::scroll, TrayButton::left, TrayButtonState::up};
    (void)params;
    // Replies before the handler runs, so the host does not wait for the application's work and
    // gets its answer even if the handler throws.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!event) return;
    try {
        on_event_(*event);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: tray event: %s\n", e.what());
    }
}

}  // namespace shell::gtk
