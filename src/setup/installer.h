#pragma once

namespace velmora::setup {

// The guided installer's managed state.
class Installer {};

}  // namespace velmora::setup
