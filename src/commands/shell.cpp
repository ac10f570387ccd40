// The shell's own commands: open_url, set_inbox_count, about_read.
#include <thread>

#include "about.h"
#include "lib.h"
#include "util/process.h"

namespace velmora {

// The ranges are compared by hand, so the locale has no say. Spaces, double quotes, backslashes,
// control bytes and all bytes from 0x80 up fail, so an address with other characters must arrive
// percent-encoded.
bool plain_url_byte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
    return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

std::expected<void, std::string> check_url(const std::string& url) {
    bool https = url.size() >= 8 && url.starts_with("https://");
    bool http = url.size() >= 7 && url.starts_with("http://");
    if (!https && !http) return std::unexpected("refusing to open " + url + ": not an http(s) address");
    for (unsigned char c : url)
        if (!plain_url_byte(c)) return std::unexpected("refusing to open " + url + ": not a plain URL");
    return {};
}

std::expected<void, std::string> open_url(const std::string& url) {
    if (auto ok = check_url(url); !ok) return ok;
    util::ProcessOptions options;
    // The address is one argument of its own, never passed through a shell.
    options.argv = {"xdg-open", url};
    options.discard_output = true;
    auto pid = util::spawn(options);
    if (!pid) return std::unexpected("couldn't open " + url + ": " + pid.error());
    // Waiting reaps the child, which would otherwise stay a zombie, and the detached thread lets
    // the caller return at once. The exit code is dropped, so success means only that xdg-open was
    // started.
    std::thread([p = *pid] { util::wait_exit_code(p); }).detach();
    return {};
}

// Returns the title, absent at zero, and then the tooltip. A count of 5 gives "5" and "velmora: 5
// items need you"; 1 has its own singular wording.
std::pair<std::optional<std::string>, std::string> inbox_tray_texts(uint32_t count) {
    if (count == 0) return {std::nullopt, "velmora: nothing needs you"};
    if (count == 1) return {"1", "velmora: 1 item needs you"};
    return {std::to_string(count), "velmora: " + std::to_string(count) + " items need you"};
}

}  // namespace velmora

namespace commands {

void add_shell(shell::CommandTable& table) {
    table.add_sync("open_url", [](const shell::Args& a, shell::App&) -> shell::Result {
        auto url = a.text("url");
        if (!url) return std::unexpected(url.error());
        if (auto ok = velmora::open_url(*url); !ok) return std::unexpected(ok.error());
        return nullptr;
    });
    table.add_sync("set_inbox_count", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto count = a.u32("count");
        if (!count) return std::unexpected(count.error());
        auto [title, tooltip] = velmora::inbox_tray_texts(*count);
        // A missing icon is recognised by how the error text begins, so rewording that message in
        // tray_set would make this command fail without a tray.
        auto ok = app.tray_set("inbox", title, tooltip);
        // No tray icon is not an error: the count simply has nowhere to go.
        if (!ok && !ok.error().starts_with("tray icon not found")) return std::unexpected(ok.error());
        return nullptr;
    });
    // The directory is looked up on each call; if none is found, the version still comes back,
    // with null texts.
    table.add_sync("about_read", [](const shell::Args&, shell::App& app) -> shell::Result {
        return velmora::about::about_read(app.config().version, velmora::about::resource_dir());
    });
}

}  // namespace commands
