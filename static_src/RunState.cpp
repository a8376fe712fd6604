// The run's shared state, defined once (RunState.h declares it), and the
// steps' lock against a teardown.

#include "RunState.h"

#include <stdlib.h>

wchar_t exe_path[4096];
wchar_t extract_dir[4096];
volatile LONG extract_dir_created;
HANDLE own_file;
wchar_t entry_name[ENTRY_NAME_CAPACITY];
wchar_t entry_path[4096];
unsigned char copy_buffer[PAYLOAD_COPY_CHUNK];
wchar_t launch_path[1024];
HANDLE volatile child_process;
volatile LONG teardown_started;
volatile LONG child_relayed;
DWORD handler_grace_ms = HANDLER_GRACE_MS;

// ---------------------------------------------------------------------------
// Steps against a teardown
// ---------------------------------------------------------------------------

// The main thread's steps that put something on disk or start the child
// run under run_lock, and a control event's teardown takes it once to mark
// the run as stopping. So a teardown never misses a directory or a child
// made just after it looked, and never pulls the tree from under a step
// that would then fail and print while the process is being ended.
SRWLOCK run_lock = SRWLOCK_INIT;

// The main thread stops here once a teardown has begun: the default handling
// of the event ends the process. Should it not, this does, after a while.
[[noreturn]] static void parkMainThread() {
    Sleep(HANDLER_GRACE_MS);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    _exit(STATUS_CONTROL_C_EXIT);
}

void enterStep(HANDLE open_file) {
    AcquireSRWLockExclusive(&run_lock);
    if (teardown_started) {
        ReleaseSRWLockExclusive(&run_lock);
        // An open file would keep the teardown from removing it.
        if (open_file != INVALID_HANDLE_VALUE) {
            CloseHandle(open_file);
        }
        parkMainThread();
    }
}

void leaveStep() {
    ReleaseSRWLockExclusive(&run_lock);
}
