// The frame threads (core/FrameThreads.h) on POSIX threads: the run's
// signals stay blocked in them, as in every thread of the launcher.

#include "FrameThreads.h"

#include "Platform.h"
#include "PlatformHalf.h"

#include <pthread.h>
#include <sched.h>

size_t processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    int count = CPU_COUNT(&set);
    return count > 0 ? (size_t)count : 1;
}

struct FrameThread {
    pthread_t thread;
    void (*run)(size_t);
    size_t index;
};

static FrameThread frame_threads[FRAME_THREADS_LIMIT];
static pthread_mutex_t frames_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t frames_changed = PTHREAD_COND_INITIALIZER;

static void *runFrameThread(void *argument) {
    holdReservedSignals();
    FrameThread *thread = (FrameThread *)argument;
    thread->run(thread->index);
    return NULL;
}

bool startFrameThread(void (*run)(size_t), size_t index) {
    FrameThread *thread = &frame_threads[index];
    thread->run = run;
    thread->index = index;
    return startThread(&thread->thread, runFrameThread, thread) == 0;
}

void joinFrameThread(size_t index) {
    pthread_join(frame_threads[index].thread, NULL);
}

void lockFrames() {
    pthread_mutex_lock(&frames_lock);
}

void unlockFrames() {
    pthread_mutex_unlock(&frames_lock);
}

void waitFrames() {
    pthread_cond_wait(&frames_changed, &frames_lock);
}

void wakeFrames() {
    pthread_cond_broadcast(&frames_changed);
}
