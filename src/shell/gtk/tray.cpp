#include "shell/gtk/tray.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <gtk/gtk.h>

namespace shell::gtk {
namespace {

// The few entry points of the indicator library's C interface that the tray uses.
struct Indicator {
    void* (*create)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;
    void (*set_label)(void*, const char*, const char*) = nullptr;
    void (*set_icon_theme_path)(void*, const char*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    bool loaded = false;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const Indicator& indicator() {
    static Indicator ind = [] {
        Indicator i;
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!h) continue;
            i.create = reinterpret_cast<decltype(i.create)>(::dlsym(h, "app_indicator_new"));
            i.set_status = reinterpret_cast<decltype(i.set_status)>(::dlsym(h, "app_indicator_set_status"));
            i.set_title = reinterpret_cast<decltype(i.set_title)>(::dlsym(h, "app_indicator_set_title"));
            i.set_label = reinterpret_cast<decltype(i.set_label)>(::dlsym(h, "app_indicator_set_label"));
            i.set_icon_theme_path =
                reinterpret_cast<decltype(i.set_icon_theme_path)>(::dlsym(h, "app_indicator_set_icon_theme_path"));
            i.set_icon_full = reinterpret_cast<decltype(i.set_icon_full)>(::dlsym(h, "app_indicator_set_icon_full"));
            i.set_menu = reinterpret_cast<decltype(i.set_menu)>(::dlsym(h, "app_indicator_set_menu"));
            if (i.create && i.set_status && i.set_title) {
                i.loaded = true;
                break;
            }
            ::dlclose(h);
        }
        return i;
    }();
    return ind;
}

}  // namespace

std::expected<Tray*, std::string> Tray::create(const std::string& id, const std::string& tooltip,
                                                const std::optional<std::filesystem::path>& image,
                                                std::function<void(const TrayEvent&)> on_event) {
    const auto& ind = indicator();
    if (!ind.loaded)
        return std::unexpected(std::string(
            "failed to create the tray icon: neither libayatana-appindicator3 nor libappindicator3 could be loaded"));
    std::string icon_name = image ? image->stem().string() : std::string();
    void* handle = ind.create(id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
    if (!handle) return std::unexpected(std::string("failed to create the tray icon"));
    if (image && ind.set_icon_theme_path) ind.set_icon_theme_path(handle, image->parent_path().c_str());
    if (image && ind.set_icon_full) ind.set_icon_full(handle, icon_name.c_str(), tooltip.c_str());
    // The indicator library publishes an icon on the session bus only once it has a menu; an empty one
    // keeps the icon menu-less for the user while making it appear at all.
    if (ind.set_menu) ind.set_menu(handle, GTK_MENU(g_object_ref_sink(gtk_menu_new())));
    ind.set_status(handle, kStatusActive);
    auto* tray = new Tray();  // lives until the process ends, as the icon does
    tray->id_ = id;
    tray->indicator_ = handle;
    tray->on_event_ = std::move(on_event);
    tray->set_tooltip(tooltip);
    return tray;
}

void Tray::set_title(const std::optional<std::string>& title) {
    title_ = title;
    const auto& ind = indicator();
    // The indicator protocol has a title and a label beside the icon; the count is shown in both.
    ind.set_title(indicator_, title ? title->c_str() : (tooltip_ ? tooltip_->c_str() : ""));
    if (ind.set_label) ind.set_label(indicator_, title ? title->c_str() : "", "");
}

void Tray::set_tooltip(const std::optional<std::string>& tooltip) {
    tooltip_ = tooltip;
    if (!title_) indicator().set_title(indicator_, tooltip ? tooltip->c_str() : "");
}

}  // namespace shell::gtk
