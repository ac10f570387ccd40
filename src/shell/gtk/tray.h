#pragma once
// The tray icon, through libayatana-appindicator3 loaded at run time (libappindicator3 as a fallback), so
// the application has no link-time dependency on either.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace shell::gtk {

enum class TrayButton { left, right, middle };
enum class TrayButtonState { down, up };
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave } kind;
    TrayButton button = TrayButton::left;
    TrayButtonState state = TrayButtonState::up;
};

class Tray {
public:
    // Builds the icon with `id`, tooltip and image (a PNG file); fails when no indicator library loads.
    static std::expected<Tray*, std::string> create(const std::string& id, const std::string& tooltip,
                                                    const std::optional<std::filesystem::path>& image,
                                                    std::function<void(const TrayEvent&)> on_event);
    void set_title(const std::optional<std::string>& title);
    void set_tooltip(const std::optional<std::string>& tooltip);
    const std::string& id() const { return id_; }
    std::optional<std::string> title() const { return title_; }
    std::optional<std::string> tooltip() const { return tooltip_; }

private:
    std::string id_;
    void* indicator_ = nullptr;
    std::optional<std::string> title_, tooltip_;
    std::function<void(const TrayEvent&)> on_event_;
};

}  // namespace shell::gtk
