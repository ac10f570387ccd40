/*
 * Starts the application and supplies the callbacks its window shell runs on. run prepares
 * process-wide settings, builds the configuration on a separate thread, answers two command-line
 * switches and otherwise hands configuration and hooks to run_app. The state registered by
 * manage_state is what the page-load and exit hooks later look up by type, so a type used there
 * must be registered here.
 */
#include "lib.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "daemon/engine.h"
#include "daemon/home.h"
#include "daemon/relay.h"
#include "pty_view/registry.h"
#include "setup/installer.h"
#include "shell/gtk/painting.h"
#include "shell/gtk/window.h"
#include "shell/installed.h"
#include "updates/state.h"

namespace velmora {
namespace {

constexpr rlim_t kOpenFileTarget = 10240;
constexpr size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

// Raises only the soft limit, and never lowers it. Soft 1024 with hard 4096 becomes 4096; soft
// 1024 with hard 524288 becomes 10240; soft 20000 stays. Failure is silent, as the program can
// start with the old limit.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t target = kOpenFileTarget;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < target) target = limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limits as they are
    }
}

namespace {

// Carries the result out of the context thread. It lives on run's stack, which is sound only
// because run joins the thread before reading it or returning.
struct ContextJob {
    std::optional<shell::Config> config;
    std::string error;
};

#ifdef VELMORA_AUTOMATION
// Test builds only, like the automation hook itself: the end-to-end tests serve a feed of their own on
// 127.0.0.1, signed with a key they make, so the real window can be driven through a real update.
void take_test_feed(shell::Config& config) {
    const char* feed = std::getenv("VELMORA_TEST_UPDATE_FEED");
    const char* key = std::getenv("VELMORA_TEST_UPDATE_PUBKEY");
    // The feed and its key are taken together or not at all, since updates from one are checked
    // with the other; the release key stays optional.
    if (!feed || !key) return;
    config.update_endpoints = {feed};
    config.update_pubkey = key;
    if (const char* release = std::getenv("VELMORA_TEST_RELEASE_PUBKEY")) config.release_pubkey = release;
}
#endif

// An exception leaving a thread's start function would end the process, so it is turned into text
// for run to print.
void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->config = shell::build_context();
#ifdef VELMORA_AUTOMATION
        take_test_feed(*job->config);
#endif
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

}  // namespace

int headless_check();  // defined with the engine link

int run(int argc, char** argv) {
    // Writing to a socket or pipe whose reader has gone must fail with an error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // While this is the process's only thread.
    shell::gtk::prefer_cpu_painting_without_gpu();
    raise_open_file_limit();
    // Before anything can swap the installed tree under this process.
    shell::installed_executable();

    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The stack size can only be chosen before the thread is created, hence a pthread with
    // attributes rather than std::thread, which offers no such setting.
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (::pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return 1;
    }
    pthread_attr_destroy(&attr);
    ::pthread_join(thread, nullptr);
    // An empty config is the sign of failure; `error` only explains it.
    if (!job.config) {
        std::fprintf(stderr, "failed to build the application context: %s\n", job.error.c_str());
        return 1;
    }

    // Only the first argument is compared. Both switches come after the context is built, as the
    // version is read from it, so a failed build ends them too. Any other argument goes on to
    // run_app.
    if (argc > 1) {
        std::string_view first = argv[1];
        if (first == "--headless-check") std::exit(headless_check());
        if (first == "--version") {
            std::printf("velmora %s\n", job.config->version.c_str());
            return 0;
        }
    }

    shell::gtk::Hooks hooks;
    hooks.manage_state = manage_state;
    hooks.page_load_started = on_page_load_started;
    // The hooks keep a pointer, which stays valid because the table is a static that lives until
    // the process exits.
    hooks.commands = &command_table();
    hooks.setup = on_setup;
    hooks.exit = on_exit;
    return shell::gtk::run_app(std::move(*job.config), std::move(hooks), argc, argv);
}

void manage_state(shell::App& app) {
    app.manage<daemon::Engine>();
    app.manage<setup::Installer>();
    app.manage<pty_view::PtyViews>();
    app.manage<updates::Installs>();
    app.manage<updates::Seen>();
}

const shell::CommandTable& command_table() {
    // Built on the first call and shared by later ones; initialization of a local static is
    // thread-safe.
    static const shell::CommandTable table = [] {
        shell::CommandTable t;
        commands::add_shell(t);
        commands::add_engine_link(t);
        commands::add_pty_view(t);
        commands::add_setup(t);
        commands::add_updates(t);
        return t;
    }();
    return table;
}

void on_tray_event(shell::App& app, const shell::gtk::TrayEvent& event) {
    using shell::gtk::TrayEvent;
    // Acts on the release alone, so a press and release of the left button show the window once.
    if (event.kind == TrayEvent::Kind::click && event.button == shell::gtk::TrayButton::left &&
        event.state == shell::gtk::TrayButtonState::up)
        show_main_window(app);
}

void show_main_window(shell::App& app) { app.show_window("main"); }

std::expected<void, std::string> on_setup(shell::App& app) {
    // The callback holds `app` by reference, so the App must outlive the tray.
    auto tray = shell::gtk::create_tray(app, "inbox", "velmora",
                                        [&app](const shell::gtk::TrayEvent& e) { on_tray_event(app, e); });
    // A tray failure is returned before the update check is started.
    if (!tray) return tray;
    updates::check_in_background(app, daemon::velmora_home());
    return {};
}

// Streams and views opened for the previous page are closed as a new load begins, so they do not
// outlive the page that used them.
void on_page_load_started(shell::App& app) {
    app.state<daemon::Engine>().close_all_streams();
    app.state<pty_view::PtyViews>().close_all();
}

void on_exit(shell::App& app) { app.state<pty_view::PtyViews>().close_all(); }

int headless_check() { return daemon::headless_check(); }

}  // namespace velmora
