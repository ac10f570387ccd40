#pragma once
// A one-way message channel that the page made and passed as a command argument. Sending is thread-safe;
// messages keep their order and reach the page on the main thread in batches; once the page that made the
// channel is gone, messages are dropped. Off the main thread, a send waits while the page is behind by
// more than a bound, so that whatever feeds the channel slows down to the page's pace.
#include <memory>
#include <string>

#include "util/json.h"

namespace shell {

class Channel {
public:
    virtual ~Channel() = default;
    // `json` is one serialized JSON value.
    virtual void send_raw(std::string json) = 0;
    void send(const util::Json& message) { send_raw(message.dump()); }
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace shell
