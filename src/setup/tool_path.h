#pragma once
// The PATH that the engine daemon, setup's probes and the installer run with.
#include <expected>
#include <string>

namespace velmora::setup {

// The child PATH of the user's PATH and HOME, followed by uv's tool directory ("uv tool dir --bin")
// when uv is found on it and the directory is an absolute path not yet listed. "PATH: {reason}" when
// the entries cannot be joined.
std::expected<std::string, std::string> tool_path();

}  // namespace velmora::setup
