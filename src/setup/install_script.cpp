#include <cctype>

#include "setup/install_script.h"
#include "setup/installer.h"

namespace velmora::setup {
namespace {

// One shell word in single quotes; a quote inside becomes '\''.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

void replace_all(std::string& text, std::string_view token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

}  // namespace

std::string render_install_script(std::string_view uv_installer_url, std::string_view uv_installer_sha256) {
    // sha256sum prints lower case; a digest configured in upper case still matches.
    std::string digest(uv_installer_sha256);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string script(build::kInstallScript);
    replace_all(script, "__VELMORA_UV_INSTALLER_URL__", shell_quoted(uv_installer_url));
    replace_all(script, "__VELMORA_UV_INSTALLER_SHA256__", shell_quoted(digest));
    return script;
}

std::string install_script() { return render_install_script(build::kUvInstallerUrl, build::kUvInstallerSha256); }

}  // namespace velmora::setup
