#pragma once

// Every component lives inside namespace velmora: glibc declares a function named daemon, which a
// top-level namespace of that name would collide with.
namespace velmora::daemon {

// The application's handle to the engine daemon.
class Engine {};

}  // namespace velmora::daemon
