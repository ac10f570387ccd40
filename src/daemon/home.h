#pragma once
// Where the engine keeps its state, which PATH its children run with, and where the engine executable is.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::daemon {

// VELMORA_HOME when set (even when empty), else $HOME/.velmora, else the relative ".velmora".
std::filesystem::path velmora_home();

// `path` split at ":" followed by home/.local/bin, /opt/homebrew/bin and /usr/local/bin, each only when
// no entry is already the same path; "PATH: {reason}" when an entry holds ":" itself.
std::expected<std::string, std::string> child_path(const std::optional<std::string>& path,
                                                   const std::filesystem::path& home);

// VELMORA_BIN when set, unchecked; else the first regular file "velmora" in a directory of `path`.
std::optional<std::filesystem::path> find_velmora(const std::string& path);

// Whether two paths name the same path, compared component by component ("a//b/" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Joins PATH entries with ":"; "PATH: {reason}" when an entry holds ":" itself.
std::expected<std::string, std::string> join_path_list(const std::vector<std::string>& entries);

// Splits a PATH text at ":" (empty entries stay; an empty text gives one empty entry).
std::vector<std::string> split_path_list(const std::string& path);

}  // namespace velmora::daemon
