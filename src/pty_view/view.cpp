#include "pty_view/view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <exception>
#include <thread>

#include "util/text.h"

namespace velmora::pty_view {
namespace {

struct Binding {
    Version since;
    const char* text;
};

// The view's key table: mouse handling that leaves the program in the pane its own mouse when it asks
// for it, and otherwise uses tmux's copy mode.
constexpr Binding kBindings[] = {
    {{3, 2}, R"(MouseDown1Pane select-pane -t = \; send-keys -M)"},
    {{3, 2}, R"(MouseDown2Pane select-pane -t = \; if-shell -F "#{||:#{pane_in_mode},#{mouse_any_flag}}" "send -M" "paste -p")"},
    {{3, 2}, R"(MouseDrag1Pane if-shell -F "#{||:#{pane_in_mode},#{mouse_any_flag}}" "send -M" "copy-mode -M")"},
    {{3, 2}, R"(WheelUpPane if-shell -F "#{||:#{pane_in_mode},#{mouse_any_flag}}" "send -M" "copy-mode -e")"},
    {{3, 2}, R"(DoubleClick1Pane select-pane -t = \; if-shell -F "#{||:#{pane_in_mode},#{mouse_any_flag}}" "send -M" "copy-mode -H ; send -X select-word ; run -d0.3 ; send -X copy-pipe-and-cancel")"},
    {{3, 2}, R"(TripleClick1Pane select-pane -t = \; if-shell -F "#{||:#{pane_in_mode},#{mouse_any_flag}}" "send -M" "copy-mode -H ; send -X select-line ; run -d0.3 ; send -X copy-pipe-and-cancel")"},
    {{3, 7}, R"(WheelUpPane if-shell -F "#{||:#{alternate_on},#{pane_in_mode},#{mouse_any_flag}}" { send-keys -M } { copy-mode -e })"},
    {{3, 7}, R"(MouseDown1ScrollbarUp if-shell -F -t = "#{pane_in_mode}" { send-keys -X page-up } { copy-mode -u })"},
    {{3, 7}, R"(MouseDown1ScrollbarDown if-shell -F -t = "#{pane_in_mode}" { send-keys -X page-down } { copy-mode -d })"},
    {{3, 7}, R"(MouseDrag1ScrollbarSlider if-shell -F -t = "#{pane_in_mode}" { send-keys -X scroll-to-mouse } { copy-mode -S })"},
};

constexpr const char* kCopyBindings[] = {
    R"(C-M-S-F12 if-shell -F "#{selection_present}" "send-keys -X copy-selection-no-clear")",
    R"(C-M-S-F11 if-shell -F "#{selection_present}" "send-keys -X copy-selection-and-cancel" "send-keys C-c")",
};

std::string session_target(const std::string& s) { return "=" + s + ":"; }
std::string kill_target(const std::string& s) { return "=" + s; }

void kill_session(const std::filesystem::path& client, const ServerArgs& server, const std::string& session) {
    (void)run_tmux(client, server, {"kill-session", "-t", kill_target(session)});
}

// Where the window's own layout and its sidebar's width wait while views show it: set by the first view
// and taken back by the last, so that every view holds the sidebar to the same width and a window shown
// by several views comes back as it was before any of them.
constexpr const char* kSavedLayout = "@velmora_view_layout";
constexpr const char* kSavedSidebar = "@velmora_view_sidebar";

std::vector<std::string_view> tab_fields(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        auto tab = text.find('\t');
        out.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        text.remove_prefix(tab + 1);
    }
}

// The window the view session links, as it is before our client sizes it.
struct NotedWindow {
    std::string id;
    std::string layout;  // "{width} {height} {layout}"
    bool first = true;   // no view has saved its layout
    std::optional<uint16_t> sidebar;  // the width every view holds the sidebar to, once one has set it
};

std::optional<NotedWindow> note_window(const std::filesystem::path& client, const ServerArgs& server,
                                       const std::string& session) {
    auto r = run_tmux(client, server,
                      {"display-message", "-p", "-t", session_target(session),
                       std::string("#{window_id}\t#{window_width} #{window_height} #{window_layout}\t#{") +
                           kSavedLayout + "}\t#{" + kSavedSidebar + "}"});
    if (!r || r->exit_code != 0) return std::nullopt;
    // Not trimmed: an empty last field is still a field.
    std::string text = util::lossy_utf8(r->out);
    if (text.ends_with('\n')) text.pop_back();
    auto f = tab_fields(text);
    if (f.size() != 4) return std::nullopt;
    // A saved layout stays until the last view has given it back: the window as this view finds it may
    // still be sized for another one.
    NotedWindow w{std::string(f[0]), std::string(f[1]), f[2].empty(), std::nullopt};
    if (!w.first) {
        if (auto v = decimal_u32(f[3]); v && *v <= 1000) w.sidebar = static_cast<uint16_t>(*v);
    }
    return w;
}

void save_window(const std::filesystem::path& client, const ServerArgs& server, const NotedWindow& w,
                 std::optional<uint16_t> sidebar) {
    std::vector<std::string> args = {"set-option", "-w", "-t", w.id, kSavedLayout, w.layout};
    if (sidebar) args.insert(args.end(), {";", "set-option", "-w", "-t", w.id, kSavedSidebar, std::to_string(*sidebar)});
    (void)run_tmux(client, server, args);
}

// Kills the view session and, when no other view shows the window any more, gives the window back the
// size and layout it had before the first of them. One tmux call does both, so that no other view's
// set-up can come between the kill and the test whether the window is still shown.
void end_view(const std::filesystem::path& client, const ServerArgs& server, const std::string& session,
              const std::string& window) {
    std::vector<std::string> args = {"kill-session", "-t", kill_target(session)};
    std::optional<util::ProcessResult> saved;
    if (!window.empty()) {
        if (auto r = run_tmux(client, server,
                              {"display-message", "-p", "-t", window, std::string("#{") + kSavedLayout + "}"});
            r && r->exit_code == 0)
            saved = std::move(*r);
    }
    std::string text = saved ? tmux_text(saved->out) : std::string();
    auto f = std::string_view(text);
    auto space = f.find(' ');
    auto space2 = f.find(' ', space == std::string_view::npos ? space : space + 1);
    if (space != std::string_view::npos && space2 != std::string_view::npos && decimal_u32(f.substr(0, space)) &&
        decimal_u32(f.substr(space + 1, space2 - space - 1))) {
        std::string layout(f.substr(space2 + 1));
        bool plain = !layout.empty() && std::all_of(layout.begin(), layout.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || std::string_view(",x{}[]").find(c) != std::string_view::npos;
        });
        // resize-window pins the window's size ("window-size manual"); the pin is lifted right after, which
        // hands the window back to its own clients' sizes, if it has any.
        std::string restore = "resize-window -t " + window + " -x " + std::string(f.substr(0, space)) + " -y " +
                              std::string(f.substr(space + 1, space2 - space - 1)) + " ; set-option -w -u -t " +
                              window + " window-size ; set-option -w -u -t " + window + " " + kSavedSidebar +
                              " ; set-option -w -u -t " + window + " " + kSavedLayout;
        if (plain) restore += " ; select-layout -t " + window + " \"" + layout + "\"";
        args.insert(args.end(), {";", "if-shell", "-F", "-t", window,
                                 std::string("#{?#{m:*") + kSessionPrefix + "*,#{window_linked_sessions_list}},0,1}",
                                 restore});
    }
    (void)run_tmux(client, server, args);
}

bool process_exists(uint32_t pid) {
    if (pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A thread body never lets an exception out. The name shows in /proc (a view's threads all begin "pty-").
template <class F>
std::thread start_thread(const char* name, F body) {
    return std::thread([name, body = std::move(body)]() mutable {
        ::pthread_setname_np(::pthread_self(), name);
        try {
            body();
        } catch (...) {
        }
    });
}

}  // namespace

bool valid_target(std::string_view target) {
    if (target.empty() || target.front() == '-') return false;
    for (unsigned char c : target) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        ok = ok || std::string_view("$%+-.:=@_").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> prepare_args(const std::string& session, const std::string& target, uint16_t cols,
                                      uint16_t rows) {
    std::string st = session_target(session);
    return {"new-session", "-d", "-s", session, "-n", kPlaceholder, "-x", std::to_string(cols), "-y",
            std::to_string(rows), "cat", ";",
            "link-window", "-s", target, "-t", st, ";",
            "kill-window", "-t", "=" + session + ":" + kPlaceholder, ";",
            "set-option", "-t", st, "status", "off", ";",
            "set-option", "-t", st, "prefix", "None", ";",
            "set-option", "-t", st, "prefix2", "None", ";",
            "set-option", "-t", st, "mouse", "on", ";",
            "set-option", "-t", st, "key-table", kKeyTable, ";",
            "source-file", "-"};
}

std::vector<std::string> attach_args(const std::string& session) {
    std::string st = session_target(session);
    return {"-u", "-T", kAttachFeatures, "attach-session", "-t", st, ";",
            "set-option", "-t", st, "destroy-unattached", "on"};
}

std::string view_bindings(Version server) {
    std::string out;
    auto line = [&](const char* binding) {
        out += "bind-key -T ";
        out += kKeyTable;
        out += ' ';
        out += binding;
        out += '\n';
    };
    for (const auto& b : kBindings)
        if (b.since <= server) line(b.text);
    for (const char* b : kCopyBindings) line(b);
    return out;
}

std::optional<uint32_t> view_owner(std::string_view name) {
    if (!name.starts_with(kSessionPrefix)) return std::nullopt;
    name.remove_prefix(std::string_view(kSessionPrefix).size());
    auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    for (char c : name.substr(dash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    return decimal_u32(name.substr(0, dash));
}

void clear_stale(const std::filesystem::path& client, const ServerArgs& server) {
    auto listing = run_tmux(client, server, {"list-sessions", "-F", "#{session_name}"});
    if (!listing) return;
    std::string text = util::lossy_utf8(listing->out);
    uint32_t self = static_cast<uint32_t>(::getpid());
    for (auto line : lines_of(text)) {
        auto owner = view_owner(line);
        if (!owner || *owner == self || process_exists(*owner)) continue;
        (void)run_tmux(client, server, {"kill-session", "-t", "=" + std::string(line)});
    }
}

std::optional<std::string> tty_of(std::string_view listing, uint32_t pid) {
    std::string want = std::to_string(pid);
    for (auto line : lines_of(listing)) {
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (line.substr(0, space) == want) return std::string(line.substr(space + 1));
    }
    return std::nullopt;
}

std::expected<void, std::string> WindowTaker::take() const {
    using namespace std::chrono_literals;
    std::optional<std::string> known = tty->get();
    if (!known) {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            auto r = run_tmux(client, server,
                              {"list-clients", "-t", "=" + session, "-F", "#{client_pid} #{client_tty}"});
            if (!r) return std::unexpected("couldn't run tmux: " + r.error());
            if (auto found = tty_of(util::lossy_utf8(r->out), pid)) {
                known = tty->set_once(std::move(*found));
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::unexpected("the view's client isn't attached: " + tmux_text(r->err));
            std::this_thread::sleep_for(25ms);
        }
    }
    auto r = run_tmux(client, server, {"switch-client", "-E", "-c", *known, "-t", "=" + session});
    if (!r) return std::unexpected("couldn't run tmux: " + r.error());
    if (r->exit_code != 0) return std::unexpected("tmux couldn't give the view the window: " + tmux_text(r->err));
    return {};
}

std::expected<std::unique_ptr<PtyView>, std::string> PtyView::open(const std::filesystem::path& app_tmux,
                                                                   const std::optional<std::string>& server_text,
                                                                   const std::string& target, uint16_t cols,
                                                                   uint16_t rows, ViewCallbacks events) {
    auto server = server_args(server_text);
    if (!server) return std::unexpected(server.error());
    if (!valid_target(target)) return std::unexpected("not a tmux target: " + target);

    auto app_version = client_version(app_tmux);
    if (!app_version) return std::unexpected(app_version.error());
    if (auto ok = check_version(*app_version, kAppLabel); !ok) return std::unexpected(ok.error());

    auto asked = run_tmux(app_tmux, *server, {"display-message", "-p", "#{version}"});
    if (!asked) return std::unexpected("couldn't run tmux: " + asked.error());
    if (asked->exit_code != 0)
        return std::unexpected("the agent's tmux server isn't there: " + tmux_text(asked->err));
    std::string answer = tmux_text(asked->out);
    std::string server_version = "tmux " + answer;
    if (auto ok = check_version(server_version, kServerLabel); !ok) return std::unexpected(ok.error());

    auto client = client_for(app_tmux, *app_version, socket_path(*server), server_version);
    if (!client) return std::unexpected(client.error());
    auto version = parse_version(answer);
    if (!version) return std::unexpected(check_version(answer, kServerLabel).error());
    return open_on(*client, *server, *version, target, cols, rows, std::move(events));
}

std::expected<std::unique_ptr<PtyView>, std::string> PtyView::open_on(const std::filesystem::path& client,
                                                                      const ServerArgs& server, Version version,
                                                                      const std::string& target, uint16_t cols_in,
                                                                      uint16_t rows_in, ViewCallbacks events) {
    clear_stale(client, server);
    uint16_t cols = clamp_size(cols_in), rows = clamp_size(rows_in);
    std::string session =
        kSessionPrefix + std::to_string(::getpid()) + "-" + std::to_string(NEXT_VIEW.fetch_add(1));

    // One tmux process builds the whole session; the key bindings come in on its standard input.
    auto made = run_tmux(client, server, prepare_args(session, target, cols, rows), view_bindings(version));
    if (!made) {
        kill_session(client, server, session);
        return std::unexpected("couldn't run tmux: " + made.error());
    }
    if (made->exit_code != 0) {
        kill_session(client, server, session);
        return std::unexpected("tmux couldn't make the view: " + tmux_text(made->err));
    }

    auto noted = note_window(client, server, session);
    std::optional<std::string> window;
    if (noted) window = noted->id;
    // The sidebar as the engine left it, before our client sizes the window; a view that joins others
    // holds it to the width the first one found.
    Crop first;
    std::optional<SidebarHold> hold;
    if (auto described = describe(client, server, session, std::nullopt)) {
        first = crop_of(described->panes, cols, std::nullopt);
        auto sidebar = sidebar_of(described->panes);
        hold_sidebar(hold, sidebar);
        if (hold && noted && noted->sidebar) hold->width = *noted->sidebar;
        if (noted && noted->first) save_window(client, server, *noted, sidebar ? std::optional(sidebar->width) : std::nullopt);
    } else if (noted && noted->first) {
        save_window(client, server, *noted, std::nullopt);
    }

    setup::TerminalCommand attach;
    attach.argv.push_back(client.string());
    attach.argv.insert(attach.argv.end(), server.begin(), server.end());
    for (auto& a : attach_args(session)) attach.argv.push_back(std::move(a));
    attach.env = {{"TERM", "xterm-256color"}, {"TMUX", std::nullopt}};
    auto terminal = setup::spawn_terminal_sized(attach, clamp_size(uint32_t(cols) + first.hidden), rows);
    auto started = Clock::now();
    if (!terminal) {
        end_view(client, server, session, window.value_or(""));
        return std::unexpected("couldn't attach: " + terminal.error().message());
    }
    // The reader and writer wait in poll, so that a stop reaches them whatever the terminal does.
    ::fcntl(terminal->master.get(), F_SETFL, ::fcntl(terminal->master.get(), F_GETFL) | O_NONBLOCK);
    util::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, terminal->pid, 0)));

    std::unique_ptr<PtyView> view(new PtyView());
    view->client_ = client;
    view->server_ = server;
    view->session_ = session;
    view->master_ = std::make_shared<setup::Fd>(std::move(terminal->master));
    view->size_ = std::make_shared<ViewSize>(ViewSizeData{cols, rows, first});
    view->tty_ = std::make_shared<TtyCell>();
    view->pid_ = static_cast<uint32_t>(terminal->pid);
    view->window_ = window.value_or("");

    if (events.crop) events.crop(first);

    auto [input_tx, input_rx] = make_queue<std::string>();
    auto [output_tx, output_rx] = make_queue<Out>(kOutputPieces);
    auto [poke_tx, poke_rx] = make_queue<Poke>(1);
    Answerer answerer{DeviceQueries(started), input_tx.another()};
    view->input_ = std::move(input_tx);

    // Each thread owns what it is handed; none is joined.
    bool reader_started = false;
    pid_t child = terminal->pid;
    try {
        view->stop_ = std::make_shared<Stop>();
        start_thread("pty-crop", [rx = std::move(poke_rx), client, server, session, size = view->size_, crop = events.crop,
                      master = view->master_, pid = view->pid_, hold]() mutable {
            watch_crop(rx, client, server, session, size, crop, master, pid, hold);
        }).detach();
        start_thread("pty-write", [rx = std::move(input_rx), fd = std::move(terminal->writer), stop = view->stop_]() mutable {
            write_terminal(fd.get(), rx, stop.get());
        }).detach();
        start_thread("pty-read", [tx = std::move(output_tx), fd = std::move(terminal->reader), child,
                                  stop = view->stop_, pidfd = std::move(pidfd), answerer = std::move(answerer)]() mutable {
            read_terminal(fd.get(), child, tx, stop.get(), pidfd.get(), &answerer);
        }).detach();
        reader_started = true;
        start_thread("pty-forward", [rx = std::move(output_rx), tx = std::move(poke_tx), events = std::move(events)]() mutable {
            forward_from(rx, events, tx);
        }).detach();
    } catch (const std::exception& e) {
        // The view is not handed out: its drop kills the session, which ends the client and what started.
        std::string why = e.what();
        view.reset();
        if (!reader_started) util::wait_exit_code(child);
        return std::unexpected("couldn't start the view: " + why);
    }
    return view;
}

PtyView::~PtyView() {
    if (!session_.empty()) end_view(client_, server_, session_, window_);
    // Whether or not tmux answered, the view's threads end: the writer at once, the reader once the
    // client is gone (ended by force if it outlives the grace).
    if (stop_) stop_->signal();
}

void PtyView::write(std::string_view data) { input_.send(std::string(data)); }

std::expected<void, std::string> PtyView::resize(uint16_t cols, uint16_t rows) {
    auto s = size_->lock_anyway();
    s->cols = clamp_size(cols);
    s->rows = clamp_size(rows);
    return set_size(master_->get(), s->cols, s->rows, s->crop);
}

WindowTaker PtyView::window_taker() const { return WindowTaker{client_, server_, session_, tty_, pid_}; }

}  // namespace velmora::pty_view
