#include "shell/gtk/window.h"

#include "shell/gtk/notify.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/assets.h"
#include "shell/installed.h"
#include "shell/embedded.h"
#include "shell/page_queue.h"
#include "shell/tasks.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kStartUri = "velmora://localhost/index.html";
constexpr const char* kHandler = "velmora";

bool own_page(const char* uri) {
    return uri && g_str_has_prefix(uri, "velmora://localhost/");
}

// 128 bits from the kernel's random source, in hexadecimal.
std::string random_key() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random bytes for the page's bridge");
        got += static_cast<size_t>(n);
    }
    std::string key;
    for (unsigned char b : bytes) {
        char part[3];
        std::snprintf(part, sizeof part, "%02x", b);
        key += part;
    }
    return key;
}

class ShellApp;

class WebChannel : public Channel {
public:
    WebChannel(ShellApp* app, uint64_t generation, uint32_t id) : app_(app), generation_(generation), id_(id) {}
    void send_raw(std::string json) override;

private:
    ShellApp* app_;
    uint64_t generation_;
    uint32_t id_;
};

class ShellApp : public App {
public:
    ShellApp(Config config, Hooks hooks) : App(std::move(config)), hooks_(std::move(hooks)) {
        main_thread_ = std::this_thread::get_id();
    }

    // --- App -----------------------------------------------------------------------------------------
    void emit(const std::string& name, const util::Json& payload) override {
        std::string script = "window.__VELMORA_SHELL__&&window.__VELMORA_SHELL__.__emit(" + util::Json(name).dump() +
                             "," + payload.dump() + ")";
        dispatch([this, script] {
            if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    void notify(const std::string& title, const std::string& body) override {
        dispatch([this, title, body] {
            if (auto shown = show_notification(config().product_name, title, body); !shown)
                std::fprintf(stderr, "velmora: notification not shown: %s\n", shown.error().c_str());
        });
    }

    std::expected<void, std::string> clipboard_write(const std::string& text) override {
        return on_main<std::expected<void, std::string>>([&]() -> std::expected<void, std::string> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!cb) return std::unexpected(std::string("no clipboard"));
            gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
            gtk_clipboard_store(cb);
            return {};
        });
    }

    std::expected<std::string, std::string> clipboard_read() override {
        return on_main<std::expected<std::string, std::string>>([&]() -> std::expected<std::string, std::string> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!cb) return std::unexpected(std::string("no clipboard"));
            gchar* text = gtk_clipboard_wait_for_text(cb);
            if (!text) return std::unexpected(std::string("the clipboard holds no text"));
            std::string out(text);
            g_free(text);
            return out;
        });
    }

    std::expected<void, std::string> tray_set(const std::string& id, std::optional<std::string> title,
                                              std::optional<std::string> tooltip) override {
        return on_main<std::expected<void, std::string>>([&]() -> std::expected<void, std::string> {
            auto it = trays_.find(id);
            if (it == trays_.end()) return std::unexpected("tray icon not found: " + id);
            it->second->set_tooltip(tooltip);
            it->second->set_title(title);
            return {};
        });
    }

    void restart() override {
        dispatch([this] {
            restart_ = true;
            gtk_main_quit();
        });
    }

    std::filesystem::path data_dir() const override {
        return std::filesystem::path(g_get_user_data_dir()) / config().identifier;
    }

    std::optional<WindowLook> window_look(const std::string& label) const override {
        if (label != config().window_label) return std::nullopt;
        return const_cast<ShellApp*>(this)->on_main<std::optional<WindowLook>>([this]() -> std::optional<WindowLook> {
            if (!window_) return std::nullopt;
            WindowLook look;
            look.visible = gtk_widget_get_visible(window_) != FALSE;
            GdkWindow* gdk = gtk_widget_get_window(window_);
            if (gdk) look.minimised = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
            return look;
        });
    }

    void show_window(const std::string& label) override {
        if (label != config().window_label || !window_) return;
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_window_deiconify(w);
        gtk_widget_show(window_);
        gtk_window_present(w);
    }

    ChannelPtr channel(uint32_t id) override {
        return std::make_shared<WebChannel>(this, page_queue_.generation(), id);
    }

    void dispatch(std::function<void()> work) override {
        auto* job = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* f = static_cast<std::function<void()>*>(data);
                try {
                    (*f)();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "velmora: %s\n", e.what());
                }
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // --- channels --------------------------------------------------------------------------------------
    void enqueue(uint64_t generation, uint32_t id, std::string json) {
        // The main thread hands batches to the page, so it never waits for room.
        bool wait = std::this_thread::get_id() != main_thread_;
        if (page_queue_.push(generation, id, std::move(json), wait)) schedule_flush();
    }

    void schedule_flush() {
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
            static_cast<ShellApp*>(self)->flush();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }

    void flush() {
        struct Delivery {
            ShellApp* app;
            PageQueue::Batch batch;
        };
        auto* delivery = new Delivery{this, page_queue_.take()};
        auto* batch = &delivery->batch;
        if (batch->messages.empty() || !view_) {
            if (page_queue_.delivered(*batch)) schedule_flush();
            delete delivery;
            return;
        }
        // The batch goes as one JSON text in an argument of a fixed function: the page parses it with
        // JSON.parse instead of compiling it as a script of the same size.
        size_t size = 2;
        for (auto& [id, json] : batch->messages) size += json.size() + 16;
        GString* text = g_string_sized_new(size);
        g_string_append_c(text, '[');
        bool first = true;
        for (auto& [id, json] : batch->messages) {
            if (!first) g_string_append_c(text, ',');
            first = false;
            g_string_append_printf(text, "[%u,", id);
            g_string_append_len(text, json.data(), static_cast<gssize>(json.size()));
            g_string_append_c(text, ']');
            std::string().swap(json);  // the text holds it now
        }
        g_string_append_c(text, ']');
        // Every message was checked for UTF-8 as it was queued: a trusted value spares GVariant a pass
        // over the whole text on this thread.
        gsize length = text->len + 1;  // a string value's data ends with its NUL
        gchar* data = g_string_free(text, FALSE);
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert_value(&arguments, "batch",
                                    g_variant_new_from_data(G_VARIANT_TYPE_STRING, data, length, TRUE, g_free, data));
        static constexpr std::string_view kDeliver =
            "window.__VELMORA_SHELL__ && window.__VELMORA_SHELL__.__deliver(JSON.parse(batch));";
        // The batch counts against the queue's bound until the page has run it.
        webkit_web_view_call_async_javascript_function(
            view_, kDeliver.data(), static_cast<gssize>(kDeliver.size()), g_variant_dict_end(&arguments), nullptr,
            nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
                GError* error = nullptr;
                if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(value);
                g_clear_error(&error);
                // Already on the main thread: the next batch goes at once.
                if (done->app->page_queue_.delivered(done->batch)) done->app->flush();
            },
            delivery);
    }

    void page_load_started() {
        page_queue_.reset();
        held_answers_.clear();  // the page that would fetch them is gone
        if (hooks_.page_load_started) hooks_.page_load_started(*this);
    }

    // No page will run anything any more: senders that wait for it go on, and drop what they send.
    void stop_deliveries() { page_queue_.reset(); }

    template <class R>
    R on_main(const std::function<R()>& work) {
        if (std::this_thread::get_id() == main_thread_) return work();
        std::promise<R> promise;
        auto future = promise.get_future();
        dispatch([&] { promise.set_value(work()); });
        return future.get();
    }

    Hooks hooks_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, Tray*> trays_;
    bool restart_ = false;
    bool automation_ = false;
    // When the page was last loaded again after its process died (monotonic microseconds), 0 before.
    gint64 page_reloaded_at_ = 0;
    std::string bridge_key_ = random_key();
    // Large answers waiting for the page's fetch, by their one-time id (main thread only).
    std::map<std::string, std::string> held_answers_;

    PageQueue page_queue_;

private:
    std::thread::id main_thread_;
};

void WebChannel::send_raw(std::string json) { app_->enqueue(generation_, id_, std::move(json)); }

// The application lives until the process ends and is never torn down; held here, it stays reachable, so
// that leak detection tells it apart from memory that is really lost.
ShellApp* the_app = nullptr;

// --- the page's calls ----------------------------------------------------------------------------------

// Every answer reaches the page as the reply's error text, a plain string that WebKit carries as it is;
// the bridge tells an answer from a failure by its first character. A reply's value would have to be
// made in a JavaScript context of this process, and a context of ours beside the one WebKit keeps for
// script messages was seen to corrupt WebKit's heap under a load of late answers.
constexpr char kAnswerMark = '\x01';
constexpr char kFailureMark = '\x02';

// Answers past this size reach the page through a fetch of the application's scheme instead of the
// script message's reply: WebKit copies and converts a reply's text whole, on the main thread, while a
// scheme answer is read out of our buffer in small pieces between other events.
constexpr size_t kInlineAnswer = size_t{1} << 20;
constexpr std::string_view kAnswerPath = "/__answer/";
constexpr std::string_view kAnswerMarker = "@velmora-answer:";

// A command's answer as the page will read it: the result's JSON text, or the error text.
using Prepared = std::expected<std::string, std::string>;

// About how long the JSON text of `value` is: its strings' bytes and a little for the rest.
size_t text_size(const util::Json& value) {
    switch (value.type()) {
        case util::Json::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        case util::Json::value_t::object: {
            size_t size = 2;
            for (const auto& [key, item] : value.items()) size += key.size() + 4 + text_size(item);
            return size;
        }
        case util::Json::value_t::array: {
            size_t size = 2;
            for (const auto& item : value) size += 1 + text_size(item);
            return size;
        }
        default:
            return 24;
    }
}

// Serialising is the costly part of a large answer, so it happens on the thread that made the result.
// The text's room is reserved once: grown step by step, a text of tens of megabytes would for a moment
// hold its old and its new room at once, on top of the result it is made from.
Prepared prepare(Result result) {
    if (!result) return std::unexpected(std::move(result.error()));
    try {
        std::string text;
        size_t size = text_size(*result);
        text.reserve(size + size / 64 + 64);  // and a little for escapes
        nlohmann::detail::serializer<util::Json> serializer(nlohmann::detail::output_adapter<char>(text), ' ');
        serializer.dump(*result, false, false, 0);
        return text;
    } catch (const std::exception& e) {
        // A result that holds text that is not UTF-8 cannot reach the page as JSON.
        return std::unexpected(std::string(e.what()));
    }
}

struct Reply {
    WebKitScriptMessageReply* reply;
    explicit Reply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~Reply() { webkit_script_message_reply_unref(reply); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    void answer(Result result) { deliver(nullptr, prepare(std::move(result))); }
    // On the main thread. `app` holds large answers until the page fetches them; none answers inline.
    void deliver(ShellApp* app, Prepared prepared);
};

void answer_later(ShellApp* app, std::shared_ptr<Reply> reply, Result result) {
    auto prepared = prepare(std::move(result));
    app->dispatch([app, reply, prepared = std::move(prepared)]() mutable { reply->deliver(app, std::move(prepared)); });
}

Result run_operation(ShellApp* app, const std::string& op, const nlohmann::json& args, std::shared_ptr<Reply> reply,
                     bool& answered_later) {
    if (op == "notification.is_permission_granted") return util::Json(true);
    if (op == "notification.request_permission") return util::Json("granted");
    if (op == "notification.notify") {
        std::string title = args.value("title", std::string());
        std::string body = args.contains("body") && args["body"].is_string() ? args["body"].get<std::string>() : "";
        app->notify(title, body);
        return util::Json(nullptr);
    }
    if (op == "dialog.open") {
        std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>()
                                                                                 : std::string("Choose a folder");
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(app->window_),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // Start in a real folder (the page's, else the home folder) rather than the recent-files list,
        // where a folder can't be chosen.
        std::string start = args.contains("defaultPath") && args["defaultPath"].is_string()
                                ? args["defaultPath"].get<std::string>()
                                : std::string(g_get_home_dir());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
        auto* held = new std::shared_ptr<Reply>(std::move(reply));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
                             Result answer = util::Json(nullptr);
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                 if (path && util::valid_utf8(path))
                                     answer = util::Json(std::string(path));
                                 else if (path)
                                     answer = std::unexpected("can't use the folder " + util::lossy_utf8(path) +
                                                              ": its name is not valid UTF-8");
                                 g_free(path);
                             }
                             (*r)->answer(answer);
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         held);
        gtk_widget_show(dialog);
        answered_later = true;
        return util::Json(nullptr);
    }
    return std::unexpected("the page may not use the shell operation " + op);
}

gboolean handle_script_message(ShellApp* app, JSCValue* value, std::shared_ptr<Reply> reply);

void Reply::deliver(ShellApp* app, Prepared prepared) {
    std::string text;
    if (!prepared) {
        text = kFailureMark + prepared.error();
    } else {
        text = std::move(*prepared);
        if (app && text.size() > kInlineAnswer) {
            std::string id = random_key();
            app->held_answers_[id] = std::move(text);
            text = std::string(kAnswerMarker) + id;
        }
        text.insert(text.begin(), kAnswerMark);
    }
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}


gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                           gpointer data) {
    // The command's worker may hold its copy after the main thread has answered and let go of its own.
    auto reply = released_on_main(new Reply(raw_reply));
    // Nothing thrown may unwind through WebKit's signal: a call that fails this way fails with the text.
    try {
        return handle_script_message(static_cast<ShellApp*>(data), value, reply);
    } catch (const std::exception& e) {
        reply->answer(std::unexpected(std::string(e.what())));
        return TRUE;
    }
}

gboolean handle_script_message(ShellApp* app, JSCValue* value, std::shared_ptr<Reply> reply) {
    gchar* text = jsc_value_to_json(value, 0);
    nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // Only the application's own page, in its top frame, may call: every frame can post to the handler,
    // but only the top frame's bridge knows the key.
    if (!app->view_ || !own_page(webkit_web_view_get_uri(app->view_)) || !message.is_object() ||
        !message.contains("key") || message["key"] != app->bridge_key_) {
        reply->answer(std::unexpected(std::string("only the application's own page may call commands")));
        return TRUE;
    }
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
        !message.contains("command") || !message["command"].is_string() || !message.contains("args") ||
        !message["args"].is_string()) {
        reply->answer(std::unexpected(std::string("malformed command call")));
        return TRUE;
    }
    std::string command = message["command"].get<std::string>();
    nlohmann::json args = nlohmann::json::parse(message["args"].get<std::string>(), nullptr, false);
    if (args.is_discarded()) {
        reply->answer(std::unexpected(std::string("malformed command call: the arguments are not JSON")));
        return TRUE;
    }
    if (message["kind"] == "op") {
        bool later = false;
        auto result = run_operation(app, command, args, reply, later);
        if (!later) reply->answer(result);
        return TRUE;
    }
    if (message["kind"] != "invoke") {
        reply->answer(std::unexpected(std::string("malformed command call")));
        return TRUE;
    }
    bool handled = app->hooks_.commands &&
                   app->hooks_.commands->handle(*app, command, args, [app, reply](Result result) {
                       answer_later(app, reply, std::move(result));
                   });
    if (!handled) reply->answer(std::unexpected(command_not_found_text(command)));
    return TRUE;
}

// --- the embedded files ----------------------------------------------------------------------------------

// A response whose body is `body`, read in place and freed with the stream.
WebKitURISchemeResponse* response_of(std::string body, const char* type) {
    auto* owned = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "body", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, type);
    return response;
}

// A held answer, once: the id is a secret only the reply carried, and the text leaves the table here.
void serve_answer(ShellApp* app, WebKitURISchemeRequest* request, std::string_view id) {
    auto it = app->held_answers_.find(std::string(id));
    if (it == app->held_answers_.end()) {
        GError* error = g_error_new_literal(g_quark_from_static_string("velmora"), 1, "no such answer");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    WebKitURISchemeResponse* response = response_of(std::move(it->second), "application/json");
    app->held_answers_.erase(it);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    auto fail = [&](const std::string& why) {
        GError* error = g_error_new_literal(g_quark_from_static_string("velmora"), 1, why.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    if (webkit_uri_scheme_request_get_web_view(request) != app->view_) return fail("not the application's window");
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!own_page(uri)) return fail("unknown address");
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path ? raw_path : "";
    if (path.starts_with(kAnswerPath)) return serve_answer(app, request, path.substr(kAnswerPath.size()));
    auto served = serve_asset(app->config(), std::string(path));
    if (!served) return fail(served.error());
    WebKitURISchemeResponse* response = response_of(std::move(served->body), served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string type = served->mime.starts_with("text/") ? served->mime + "; charset=utf-8" : served->mime;
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// --- navigation ------------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!own_page(uri)) {
            // Outside links go through open_url; the window never leaves the application's pages.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<ShellApp*>(data)->page_load_started();
}

// A page process that dies takes the whole window's content with it: the page is loaded again in a new
// one, as the user would by reloading, and the line on standard error tells why the page started over.
// A page that dies again within moments of that would only die again, so it is left as it is.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                           : "it was ended";
    constexpr gint64 kRetryAfter = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    const bool reload = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API &&
                        (app->page_reloaded_at_ == 0 || now - app->page_reloaded_at_ >= kRetryAfter);
    std::fprintf(stderr, "velmora: the page's web process ended: %s; %s\n", why,
                 reload ? "loading the page again" : "not loading it again");
    if (!reload) return;
    app->page_reloaded_at_ = now;
    webkit_web_view_reload(view);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    app->notify(title ? title : "", body ? body : "");
    return TRUE;
}

#ifdef VELMORA_AUTOMATION
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmora");
    webkit_application_info_set_version(info, 0, 2, 5);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         return static_cast<ShellApp*>(d)->view_;
                     }),
                     app);
}
#endif

GdkPixbuf* window_icon(const Config& config) {
    if (config.icon_rgba.empty()) return nullptr;
    auto* copy = new std::vector<uint8_t>(config.icon_rgba);
    return gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, config.icon_width, config.icon_height,
                                    config.icon_width * 4,
                                    [](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, copy);
}

std::string build_window(ShellApp& app) {
    const Config& c = app.config();
    std::filesystem::path data = app.data_dir();
    std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / c.identifier;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data / "webview").c_str(), "base-cache-directory", (cache / "webview").c_str(), nullptr);
    app.context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One page, served from memory and never left: there is nothing to keep for going back and no
    // resource worth caching in memory or on disk.
    webkit_web_context_set_cache_model(app.context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(app.context_, kScheme, on_scheme_request, &app, nullptr);
#ifdef VELMORA_AUTOMATION
    if (app.automation_) {
        webkit_web_context_set_automation_allowed(app.context_, TRUE);
        g_signal_connect(app.context_, "automation-started", G_CALLBACK(on_automation_started), &app);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script_text(embedded::bridge_script());
    const std::string placeholder = "__VELMORA_BRIDGE_KEY__";
    if (auto at = script_text.rfind(placeholder); at != std::string::npos)
        script_text.replace(at, placeholder.size(), util::Json(app.bridge_key_).dump());
    WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message), &app);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr))
        return "the page's command handler could not be registered";

    app.view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context_, "user-content-manager",
                                             content, "is-controlled-by-automation", app.automation_ ? TRUE : FALSE,
                                             nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(app.view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, TRUE);
    // The page never navigates back and plays no audio or video.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    g_signal_connect(app.view_, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(app.view_, "create", G_CALLBACK(on_create), &app);
    g_signal_connect(app.view_, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(app.view_, "permission-request", G_CALLBACK(on_permission_request), &app);
    g_signal_connect(app.view_, "show-notification", G_CALLBACK(on_show_notification), &app);
    g_signal_connect(app.view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);

    app.window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window_), c.window_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(app.window_), c.width, c.height);
    GdkGeometry hints{};
    hints.min_width = c.min_width;
    hints.min_height = c.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(app.window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = window_icon(c)) {
        gtk_window_set_default_icon(icon);
        gtk_window_set_icon(GTK_WINDOW(app.window_), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(app.window_), GTK_WIDGET(app.view_));
    g_signal_connect(app.window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    gtk_widget_show_all(app.window_);
    webkit_web_view_load_uri(app.view_, kStartUri);
    return {};
}

}  // namespace

std::expected<void, std::string> create_tray(App& app, const std::string& id, const std::string& tooltip,
                                             std::function<void(const TrayEvent&)> on_event) {
    auto& shell_app = static_cast<ShellApp&>(app);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("failed to create the tray icon: no session bus: " + why);
    }
    GList* icons = gtk_window_get_default_icon_list();
    GdkPixbuf* image = icons ? GDK_PIXBUF(icons->data) : nullptr;
    auto tray = Tray::create(bus, id, tooltip, image, std::move(on_event));
    g_list_free(icons);
    g_object_unref(bus);
    if (!tray) return std::unexpected(tray.error());
    shell_app.trays_[id] = *tray;
    return {};
}

int run_app(Config config, Hooks hooks, int argc, char** argv) {
    const std::filesystem::path executable = installed_executable();
    auto* app = the_app = new ShellApp(std::move(config), std::move(hooks));
#ifdef VELMORA_AUTOMATION
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") app->automation_ = true;
#endif
    // Services, in start-up's order: notifications, updates (the update code reads its settings from the
    // configuration), dialogs and the clipboard (both part of GTK, ready once it is initialised).
    notify_init(app->config().product_name.c_str());
    if (app->hooks_.manage_state) app->hooks_.manage_state(*app);

    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        std::fputs("error while building the velmora app: cannot open the display\n", stderr);
        return 1;
    }
    if (auto error = build_window(*app); !error.empty()) {
        std::fprintf(stderr, "error while building the velmora app: %s\n", error.c_str());
        return 1;
    }
    if (app->hooks_.setup) {
        if (auto ok = app->hooks_.setup(*app); !ok) {
            std::fprintf(stderr, "velmora: the setup hook failed: %s\n", ok.error().c_str());
            return 1;
        }
    }
    gtk_main();
    app->stop_deliveries();
    if (app->hooks_.exit) app->hooks_.exit(*app);
    if (app->restart_) {
        // The installed program by its path: after an update the running image is the old, replaced file,
        // so /proc/self/exe would start the old version again.
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        ::execv(executable.c_str(), args.data());
        std::perror("velmora: restart failed");
        return 1;
    }
    return 0;
}

}  // namespace shell::gtk
