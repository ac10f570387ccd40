#include "util/base64.h"

#include <glib.h>

namespace util {

void base64_append(std::string& out, std::string_view bytes) {
    size_t head = out.size();
    // GLib's encoder asks for a little room beyond the exact length; the string is trimmed after.
    out.resize(head + (bytes.size() / 3 + 1) * 4 + 4);
    gint state = 0, save = 0;
    char* at = out.data() + head;
    gsize n = g_base64_encode_step(reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), FALSE, at, &state, &save);
    n += g_base64_encode_close(FALSE, at + n, &state, &save);
    out.resize(head + n);
}

std::string base64(std::string_view bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

}  // namespace util
