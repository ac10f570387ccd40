#pragma once
#include <expected>
#include <string>

namespace shell::gtk {

// Shows one desktop notification through the session's notification service (libnotify).
std::expected<void, std::string> show_notification(const std::string& app_name, const std::string& title,
                                                   const std::string& body);

}  // namespace shell::gtk
