// The frame threads (core/FrameThreads.h) on Windows threads. Console
// control events run on a thread of their own, which the system starts:
// these threads never see them.

#include "FrameThreads.h"

#include "PlatformHalf.h"

#include <windows.h>

size_t processorCount() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        return 1;
    }
    size_t count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
        count++;
    }
    return count > 0 ? count : 1;
}

struct FrameThread {
    HANDLE thread;
    void (*run)(size_t);
    size_t index;
};

static FrameThread frame_threads[FRAME_THREADS_LIMIT];
static SRWLOCK frames_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE frames_changed = CONDITION_VARIABLE_INIT;

static DWORD WINAPI runFrameThread(LPVOID argument) {
    FrameThread *thread = (FrameThread *)argument;
    thread->run(thread->index);
    return 0;
}

bool startFrameThread(void (*run)(size_t), size_t index) {
    FrameThread *thread = &frame_threads[index];
    thread->run = run;
    thread->index = index;
    thread->thread = CreateThread(NULL, 0, runFrameThread, thread, 0, NULL);
    return thread->thread != NULL;
}

void joinFrameThread(size_t index) {
    WaitForSingleObject(frame_threads[index].thread, INFINITE);
    CloseHandle(frame_threads[index].thread);
    frame_threads[index].thread = NULL;
}

void lockFrames() {
    AcquireSRWLockExclusive(&frames_lock);
}

void unlockFrames() {
    ReleaseSRWLockExclusive(&frames_lock);
}

void waitFrames() {
    SleepConditionVariableSRW(&frames_changed, &frames_lock, INFINITE, 0);
}

void wakeFrames() {
    WakeAllConditionVariable(&frames_changed);
}
