// The floor for the application's start-up and idle memory: a GTK window with one WebKitGTK view that
// loads a trivial page from memory under a scheme of its own, as the application loads its page, and
// marks its first painted frame the way the application's page does. `--automation` lets
// WebKitWebDriver drive it, so that both are started and read by the same harness.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string_view>

namespace {

constexpr const char* kScheme = "minimal";

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="UTF-8"><title>minimal</title></head>
<body>
<h1>Hello</h1>
<script type="module">
requestAnimationFrame(() => setTimeout(() => performance.mark("velmora:first-screen"), 0));
</script>
</body>
</html>
)";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
    g_object_unref(stream);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "minimal");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) { return static_cast<WebKitWebView*>(v); }),
                     view);
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    gtk_init(nullptr, nullptr);

    WebKitWebContext* context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "minimal://localhost/index.html");
    gtk_main();
    return 0;
}
