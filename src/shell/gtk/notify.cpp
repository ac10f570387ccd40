#include "shell/gtk/notify.h"

#include <libnotify/notify.h>

namespace shell::gtk {

std::expected<void, std::string> show_notification(const std::string& app_name, const std::string& title,
                                                   const std::string& body) {
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
        return std::unexpected(std::string("the notification service could not be reached"));
    // A server that reads markup in the body would drop "<config.yml>" and render "<b>": send such a server
    // the text escaped, and every other one the text as it is. The summary is plain text to every server.
    std::string shown_body = body;
    bool markup = false;
    if (GList* caps = notify_get_server_caps()) {
        for (GList* c = caps; c; c = c->next)
            if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
        g_list_free_full(caps, g_free);
    }
    if (markup) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        shown_body = escaped;
        g_free(escaped);
    }
    NotifyNotification* n =
        notify_notification_new(title.c_str(), shown_body.empty() ? nullptr : shown_body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(n);
    if (!shown) return std::unexpected(why);
    return {};
}

}  // namespace shell::gtk
