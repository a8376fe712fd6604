/*
 * Counts finished bytes and redraws one line on standard error, at most once per 200 ms. A
 * carriage return makes each drawing overwrite the last, and the destructor erases what is left.
 */
#include "Progress.h"

#include <cstdio>

namespace {

// Below this the whole run takes well under a second.
constexpr uint64_t MIN_BYTES_FOR_PROGRESS = 64ull << 20;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

} // namespace

// The size threshold also keeps total_ above zero whenever draw() divides by it.
Progress::Progress(bool enabled, uint64_t totalBytes)
    : enabled_(enabled && totalBytes >= MIN_BYTES_FOR_PROGRESS), total_(totalBytes),
      next_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { clear(); }

void Progress::advance(uint64_t bytes) {
    done_ += bytes;
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_)
        return;
    next_ = now + REDRAW_INTERVAL;
    draw();
}

void Progress::draw() {
    const uint64_t shownDone = done_ < total_ ? done_ : total_; // files may grow while packed
    std::fprintf(stderr, "\ronefile-pack: %3u%%  %llu of %llu MiB", static_cast<unsigned>(shownDone * 100 / total_),
                 static_cast<unsigned long long>(shownDone >> 20), static_cast<unsigned long long>(total_ >> 20));
    std::fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_)
        return;
    // Sixty blanks cover the longest possible line: 28 fixed characters plus two numbers of up to
    // 14 digits make 56.
    std::fprintf(stderr, "\r%60s\r", "");
    std::fflush(stderr);
    shown_ = false;
}
