#pragma once

namespace velmora::updates {

// One install at a time.
class Installs {};
// What the update code has seen.
class Seen {};

}  // namespace velmora::updates
