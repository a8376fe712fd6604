// onefile-bench-runner: runs one program for the benchmark and reports how
// long it took, when the first process it started ran, and how much memory
// it used.
//
//   onefile-bench-runner.exe [--env NAME=VALUE]... [--memory] APPLICATION [ARGUMENTS...]
//
//   --env NAME=VALUE  set NAME for the program (repeatable); Wine replaces
//                     TEMP and TMP from Linux with its own, so this is how
//                     the program gets a temporary directory of the bench's
//   --memory          sample the program's memory counters every 2 ms while
//                     it runs (this costs some time, so timing runs go
//                     without it)
//
// The times are taken inside Wine, so the Wine start-up of the runner itself
// is not part of them. The program runs in a job whose completion port names
// every process started in it; the runner opens each at once, so that their
// creation and exit times can still be read after they ended.
//
// Report on standard output after the program ended, one key=value a line:
//   exit=<its exit code, decimal>
//   wall_us=<from just before CreateProcessW until the wait for it returned>
//   end_us=<its exit time, from its creation time>
//   child_start_us=<creation of the first process it started, same origin>
//   child_end_us=<exit of that process, same origin>
//     (both missing when it started none)
//   peak_working_set=<largest PeakWorkingSetSize seen, bytes>
//   peak_private=<largest PagefileUsage seen: its private memory, bytes>
//     (both with --memory only)
// Exit status 0 when the program ran; 64 usage, 65 start failed, 67 other.
#include "KillOnCloseJob.h"

#include <windows.h>

#include <psapi.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

const int RUNNER_USAGE = 64;
const int RUNNER_START_FAILED = 65;
const int RUNNER_FAILED = 67;

[[noreturn]] void fail(int status, const char *what) {
    fprintf(stderr, "onefile-bench-runner: %s failed (error %lu)\n", what,
            (unsigned long)GetLastError());
    ExitProcess(status);
}

[[noreturn]] void usage(const char *problem) {
    fprintf(stderr,
            "onefile-bench-runner: %s\n"
            "usage: onefile-bench-runner.exe [--env NAME=VALUE]... [--memory] APPLICATION [ARGUMENTS...]\n",
            problem);
    ExitProcess(RUNNER_USAGE);
}

void setEnvironment(wchar_t *assignment) {
    wchar_t *equals = wcschr(assignment, L'=');
    if (equals == NULL || equals == assignment) {
        usage("--env needs NAME=VALUE");
    }
    *equals = 0;
    if (!SetEnvironmentVariableW(assignment, equals + 1)) {
        fail(RUNNER_FAILED, "SetEnvironmentVariableW");
    }
}

// Quotes every word; the benchmark's paths hold no quotes or trailing
// backslashes, so nothing needs escaping.
wchar_t *commandLine(int count, wchar_t **words) {
    size_t room = 1;
    for (int i = 0; i < count; i++) {
        room += wcslen(words[i]) + 3;
    }
    wchar_t *line = (wchar_t *)calloc(room, sizeof(wchar_t));
    if (line == NULL) {
        fail(RUNNER_FAILED, "calloc");
    }
    for (int i = 0; i < count; i++) {
        if (wcschr(words[i], L'"') != NULL) {
            usage("arguments may not hold quotes");
        }
        if (i != 0) {
            wcscat(line, L" ");
        }
        wcscat(line, L"\"");
        wcscat(line, words[i]);
        wcscat(line, L"\"");
    }
    return line;
}

long long fileTimeValue(const FILETIME &time) {
    return (long long)(((unsigned long long)time.dwHighDateTime << 32) | time.dwLowDateTime);
}

// Creation and exit time of an ended process, in 100 ns units.
bool processTimes(HANDLE process, long long *created, long long *ended) {
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        return false;
    }
    *created = fileTimeValue(creation);
    *ended = fileTimeValue(exit);
    return true;
}

// What the port thread found: a handle on the first process that the
// program started.
struct Watch {
    HANDLE port;
    DWORD program_id;
    HANDLE volatile first_child;
};

DWORD WINAPI watchJob(void *parameter) {
    Watch *watch = (Watch *)parameter;
    for (;;) {
        DWORD message;
        ULONG_PTR key;
        OVERLAPPED *detail;
        if (!GetQueuedCompletionStatus(watch->port, &message, &key, &detail, INFINITE)) {
            return 0;
        }
        DWORD id = (DWORD)(ULONG_PTR)detail;
        if (message == JOB_OBJECT_MSG_NEW_PROCESS && id != watch->program_id && watch->first_child == NULL) {
            // A process that already ended cannot be opened by its id any
            // more; the launcher's child lives long enough for this.
            watch->first_child = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
        }
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
            return 0;
        }
    }
}

double microseconds(const LARGE_INTEGER &from, const LARGE_INTEGER &to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(to.QuadPart - from.QuadPart) * 1e6 / (double)frequency.QuadPart;
}

}  // namespace

int main() {
    int argc;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL) {
        fail(RUNNER_FAILED, "CommandLineToArgvW");
    }
    bool memory = false;
    int i = 1;
    for (; i < argc && wcsncmp(argv[i], L"--", 2) == 0; i++) {
        if (wcscmp(argv[i], L"--memory") == 0) {
            memory = true;
        } else if (wcscmp(argv[i], L"--env") == 0 && i + 1 < argc) {
            setEnvironment(argv[++i]);
        } else {
            usage("unknown option or missing value");
        }
    }
    if (i == argc) {
        usage("APPLICATION is missing");
    }
    wchar_t *line = commandLine(argc - i, argv + i);

    const char *failed = "";
    HANDLE job = createKillOnCloseJob(&failed);
    if (job == NULL) {
        fail(RUNNER_FAILED, failed);
    }
    Watch watch;
    watch.program_id = 0;
    watch.first_child = NULL;
    watch.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    if (watch.port == NULL) {
        fail(RUNNER_FAILED, "CreateIoCompletionPort");
    }
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association;
    association.CompletionKey = job;
    association.CompletionPort = watch.port;
    if (!SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof association)) {
        fail(RUNNER_FAILED, "SetInformationJobObject(port)");
    }

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION program;
    LARGE_INTEGER started, ended;
    QueryPerformanceCounter(&started);
    // Suspended until it is in the job, so that its first child is seen.
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &startup, &program)) {
        fail(RUNNER_START_FAILED, "CreateProcessW");
    }
    watch.program_id = program.dwProcessId;
    if (!AssignProcessToJobObject(job, program.hProcess)) {
        TerminateProcess(program.hProcess, 1);
        fail(RUNNER_FAILED, "AssignProcessToJobObject");
    }
    HANDLE watcher = CreateThread(NULL, 0, watchJob, &watch, 0, NULL);
    if (watcher == NULL) {
        TerminateProcess(program.hProcess, 1);
        fail(RUNNER_FAILED, "CreateThread");
    }
    if (ResumeThread(program.hThread) == (DWORD)-1) {
        TerminateProcess(program.hProcess, 1);
        fail(RUNNER_FAILED, "ResumeThread");
    }

    SIZE_T peak_working_set = 0, peak_private = 0;
    for (;;) {
        DWORD waited = WaitForSingleObject(program.hProcess, memory ? 2 : INFINITE);
        if (waited == WAIT_OBJECT_0) {
            break;
        }
        if (waited != WAIT_TIMEOUT) {
            fail(RUNNER_FAILED, "WaitForSingleObject");
        }
        // The peak working set is kept by the system; the private bytes
        // are only the current value, hence the sampling.
        PROCESS_MEMORY_COUNTERS counters;
        if (GetProcessMemoryInfo(program.hProcess, &counters, sizeof counters)) {
            if (counters.PeakWorkingSetSize > peak_working_set) {
                peak_working_set = counters.PeakWorkingSetSize;
            }
            if (counters.PagefileUsage > peak_private) {
                peak_private = counters.PagefileUsage;
            }
        }
    }
    QueryPerformanceCounter(&ended);

    DWORD code;
    if (!GetExitCodeProcess(program.hProcess, &code)) {
        fail(RUNNER_FAILED, "GetExitCodeProcess");
    }
    printf("exit=%lu\nwall_us=%.0f\n", (unsigned long)code, microseconds(started, ended));
    long long program_start, program_end;
    if (processTimes(program.hProcess, &program_start, &program_end)) {
        printf("end_us=%.1f\n", (program_end - program_start) / 10.0);
        // The job's last process has ended, so the port thread is done or
        // about to be; it gets a moment for the final message.
        WaitForSingleObject(watcher, 1000);
        long long child_start, child_end;
        if (watch.first_child != NULL && processTimes(watch.first_child, &child_start, &child_end)) {
            printf("child_start_us=%.1f\nchild_end_us=%.1f\n", (child_start - program_start) / 10.0,
                   (child_end - program_start) / 10.0);
        }
    }
    if (memory) {
        printf("peak_working_set=%llu\npeak_private=%llu\n", (unsigned long long)peak_working_set,
               (unsigned long long)peak_private);
    }
    return 0;
}
