#pragma once
// Standard Base64 (RFC 4648) with padding and no line breaks: the engine link's handshake key, and the
// bytes that the terminal views and the guided installer send to the page.
#include <string>
#include <string_view>

namespace util {

std::string base64(std::string_view bytes);
// The same, appended to `out` without an intermediate copy (the terminal views' output path).
void base64_append(std::string& out, std::string_view bytes);

}  // namespace util
