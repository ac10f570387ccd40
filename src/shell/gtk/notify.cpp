#include "shell/gtk/notify.h"

#include <libnotify/notify.h>

namespace shell::gtk {

std::expected<void, std::string> show_notification(const std::string& app_name, const std::string& title,
                                                   const std::string& body) {
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
        return std::unexpected(std::string("the notification service could not be reached"));
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(n);
    if (!shown) return std::unexpected(why);
    return {};
}

}  // namespace shell::gtk
