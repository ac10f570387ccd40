#pragma once
// The application handle that commands, hooks and components see. It hides the window toolkit: the GTK
// shell implements it for the real window, and tests implement it without one.
#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "shell/channel.h"
#include "shell/config.h"

namespace shell {

class App {
public:
    virtual ~App() = default;

    const Config& config() const { return config_; }

    // Managed state: one object per type, registered once before the event loop starts.
    template <class T, class... A>
    T& manage(A&&... args) {
        std::lock_guard<std::mutex> l(state_mutex_);
        auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)));
        if (!inserted) throw std::logic_error("managed state registered twice");
        auto p = std::make_shared<T>(std::forward<A>(args)...);
        it->second = p;
        return *p;
    }
    template <class T>
    T& state() const {
        std::lock_guard<std::mutex> l(state_mutex_);
        return *std::any_cast<std::shared_ptr<T>>(state_.at(std::type_index(typeid(T))));
    }
    template <class T>
    bool has_state() const {
        std::lock_guard<std::mutex> l(state_mutex_);
        return state_.contains(std::type_index(typeid(T)));
    }

    // Emits the native event `name` (only "app-update" exists) with a JSON payload to every listener.
    virtual void emit(const std::string& name, const util::Json& payload) = 0;
    // A desktop notification.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // The system clipboard's text.
    virtual std::expected<void, std::string> clipboard_write(const std::string& text) = 0;
    virtual std::expected<std::string, std::string> clipboard_read() = 0;
    // The tray icon with `id`: its title (none clears it) and tooltip.
    virtual std::expected<void, std::string> tray_set(const std::string& id, std::optional<std::string> title,
                                                      std::optional<std::string> tooltip) = 0;
    // Restarts the application (after the exit hook has run); does not return to the caller's page.
    virtual void restart() = 0;
    // The application's data directory (named by the identifier); the update state lives there.
    virtual std::filesystem::path data_dir() const = 0;
    // What can be told of the window labelled `label`: none when there is no such window; a query that
    // fails is none. The update check at launch notifies only when the window is not shown.
    struct WindowLook {
        std::optional<bool> visible;
        std::optional<bool> minimised;
    };
    virtual std::optional<WindowLook> window_look(const std::string& label) const {
        (void)label;
        return std::nullopt;
    }
    // Restores, shows and focuses the window labelled `label`; nothing when there is none. Failures are ignored.
    virtual void show_window(const std::string& label) = 0;
    // The channel that the page passed as an argument with this id.
    virtual ChannelPtr channel(uint32_t id) = 0;
    // Runs `work` on the main thread (the event loop), from any thread.
    virtual void dispatch(std::function<void()> work) = 0;

protected:
    explicit App(Config config) : config_(std::move(config)) {}

private:
    Config config_;
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::any> state_;
};

}  // namespace shell
