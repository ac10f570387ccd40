// The terminal views' output batcher, driven as the forwarder drives it, with the pieces and pauses the
// input chooses. Whether a synchronized-output block is open must agree with a look at the whole output so
// far, however the markers are cut across reads, and every byte read goes to the page once, in order.
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "pty_view/io.h"

using namespace velmora::pty_view;

namespace {

bool open_in(std::string_view output) {
    size_t begin = output.rfind(kSyncBegin);
    size_t end = output.rfind(kSyncEnd);
    if (begin == std::string_view::npos) return false;
    return end == std::string_view::npos || end < begin;
}

// Pieces lean on the marker's bytes, so that markers form and break across pieces often.
std::string piece_of(FuzzedDataProvider& provider) {
    std::string piece;
    size_t n = provider.ConsumeIntegralInRange<size_t>(1, 24);
    while (piece.size() < n && provider.remaining_bytes() > 0) {
        uint8_t b = provider.ConsumeIntegral<uint8_t>();
        if (b < 128) piece += "\x1b[?2026hl"[b % 9];
        else piece += static_cast<char>(b);
    }
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    Batcher batcher;
    std::string output, sent;
    Clock::time_point now{};
    bool have_next = false;
    std::string next;
    while (have_next || provider.remaining_bytes() > 0) {
        std::string first = have_next ? std::move(next) : piece_of(provider);
        have_next = false;
        if (first.empty()) break;
        output += first;
        batcher.start(first, now);
        FUZZ_CHECK(batcher.sync_open() == open_in(output));
        auto started = now;
        FUZZ_CHECK(batcher.deadline() == started + (batcher.sync_open() ? kSyncBatchDeadline : kBatchDeadline));
        while (!batcher.full() && provider.remaining_bytes() > 0) {
            auto wait = batcher.wait_until(now);
            FUZZ_CHECK(wait <= batcher.deadline());
            auto arrives = now + std::chrono::microseconds(provider.ConsumeIntegralInRange<int>(0, 60000));
            std::string piece = piece_of(provider);
            if (piece.empty()) break;
            if (arrives > wait) {
                // The forwarder stopped waiting: the batch goes, and this piece starts the next one.
                now = arrives;
                next = std::move(piece);
                have_next = true;
                break;
            }
            now = arrives;
            output += piece;
            bool due = batcher.add(piece, now);
            FUZZ_CHECK(batcher.sync_open() == open_in(output));
            if (due) break;
        }
        FUZZ_CHECK(!batcher.empty());
        sent += batcher.take();
        FUZZ_CHECK(sent == output);
    }
    FUZZ_CHECK(sent == output);
    return 0;
}
