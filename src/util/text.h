#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Replaces every invalid UTF-8 sequence with U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string_view bytes);

// Whether `bytes` is valid UTF-8 as it stands (a NUL byte is a valid character).
bool valid_utf8(std::string_view bytes);

// Wraps `text` in double quotes, escaping backslashes, quotes and control characters.
std::string quoted(std::string_view text);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);

// Writes `bytes` to `target` whole: a temporary file beside it ("{name}.{pid}.part"), then one rename.
// The temporary file is removed on any failure, so the target is either the old file or the new one.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `text` and a line feed to standard error in one write, and flushes it.
void stderr_line(const std::string& text);

}  // namespace util
