// A one-line progress display on standard error, for inputs large enough to
// take a while. It draws only on a terminal and only when asked to.
#ifndef ONEFILE_PACKER_PROGRESS_H
#define ONEFILE_PACKER_PROGRESS_H

#include <chrono>
#include <cstdint>

class Progress {
public:
    Progress(bool enabled, uint64_t totalBytes);
    ~Progress();
    void advance(uint64_t bytes);
    // Removes the line, so that what follows starts on a clean line.
    void clear();

private:
    void draw();

    bool shown_ = false;
    bool enabled_;
    uint64_t total_;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point next_;
};

#endif
