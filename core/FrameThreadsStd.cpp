// The frame threads (FrameThreads.h) on the C++ standard library's threads,
// for the halves that are no launcher: the packer's reading of packed files
// and the test and fuzz drivers. Each defines processorCount and
// readOwnFileAt itself.

#include "FrameThreads.h"

#include "PlatformHalf.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

static std::thread frame_threads[FRAME_THREADS_LIMIT];
static std::mutex frames_lock;
static std::condition_variable_any frames_changed;

bool startFrameThread(void (*run)(size_t), size_t index) {
#if defined(__cpp_exceptions)
    try {
        frame_threads[index] = std::thread(run, index);
    } catch (const std::system_error &) {
        return false;
    }
#else
    frame_threads[index] = std::thread(run, index);
#endif
    return true;
}

void joinFrameThread(size_t index) {
    frame_threads[index].join();
}

void lockFrames() {
    frames_lock.lock();
}

void unlockFrames() {
    frames_lock.unlock();
}

void waitFrames() {
    frames_changed.wait(frames_lock);
}

void wakeFrames() {
    frames_changed.notify_all();
}
