#pragma once

namespace velmora::pty_view {

// The registry of open terminal views.
class PtyViews {
public:
    void close_all() {}
};

}  // namespace velmora::pty_view
