// The child: its environment and command line, its start in a job, the
// wait for it, and the teardown that a console control event or the end of
// the run brings.

#define INTERNAL_CHECK_FILE BOOTSTRAP_CHECK_FILE

#include "RunState.h"

#include "EntryNameRules.h"
#include "Cache.h"
#include "Directories.h"
#include "EntryWriter.h"
#include "InternalCheck.h"
#include "LittleEndian.h"
#include "HelpersPathTemplate.h"
#include "Removal.h"
#include "HelpersSafeStrings.h"
#include "Sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd_errors.h>

// ---------------------------------------------------------------------------
// The program's environment and command line
// ---------------------------------------------------------------------------

wchar_t directory_path[4096];
wchar_t child_command_line[COMMAND_LINE_CAPACITY];
static size_t command_line_length;
static char directory_text[sizeof(directory_path) / sizeof(wchar_t) * 3];
// One option text expanded, in UTF-8 and as units. A text of more UTF-8
// bytes than this has too many units for either limit anyway.
static char option_text[COMMAND_LINE_CAPACITY * 3];
static wchar_t option_units[COMMAND_LINE_CAPACITY];

// Expands text[0..length) after option_text[0..kept) and converts all of
// it into option_units; false when it does not fit.
static bool expandToUnits(const unsigned char *text, size_t length, size_t kept) {
    return expandOptionText(text, length, directory_text, strlen(directory_text), option_text + kept,
                            sizeof(option_text) - kept) != EXPANSION_TOO_LONG &&
           MultiByteToWideChar(CP_UTF8, 0, option_text, -1, option_units, COMMAND_LINE_CAPACITY) != 0;
}

// Out of line: inlined at each of its calls it costs about 300 bytes of the
// size ceiling.
__attribute__((noinline)) static bool appendUnit(wchar_t unit) {
    if (command_line_length + 1 >= COMMAND_LINE_CAPACITY) {
        return false;
    }
    child_command_line[command_line_length++] = unit;
    child_command_line[command_line_length] = 0;
    return true;
}

static bool appendUnits(const wchar_t *units) {
    for (; *units != 0; units++) {
        if (!appendUnit(*units)) {
            return false;
        }
    }
    return true;
}

// One argument as the runtime's parser (MSVCRT, UCRT, CommandLineToArgvW)
// gives it back: in quotes when it is empty or holds a space, a tab or a
// quote; inside them a quote is escaped by a backslash, and backslashes
// count as escapes only before a quote, so those are doubled there and
// before the closing quote.
static bool appendQuotedArgument(const wchar_t *argument) {
    if (argument[0] != 0 && wcspbrk(argument, L" \t\n\v\"") == NULL) {
        return appendUnits(argument);
    }
    if (!appendUnit(L'"')) {
        return false;
    }
    size_t backslashes = 0;
    for (const wchar_t *at = argument;; at++) {
        if (*at == L'\\') {
            backslashes++;
            continue;
        }
        size_t copies = (*at == L'"' || *at == 0) ? 2 * backslashes + (*at == L'"') : backslashes;
        for (; copies != 0; copies--) {
            if (!appendUnit(L'\\')) {
                return false;
            }
        }
        backslashes = 0;
        if (*at == 0) {
            return appendUnit(L'"');
        }
        if (!appendUnit(*at)) {
            return false;
        }
    }
}

// Where the caller's own arguments begin in line: after the program name as
// the runtime reads it (MSVCRT and UCRT alike), where a quote only turns
// quoting on or off and the name ends at the first space or tab outside
// quotes. CommandLineToArgvW would end a quoted name at its closing quote.
static const wchar_t *callerArguments(const wchar_t *line) {
    bool quoted = false;
    for (; *line != 0 && (quoted || (*line != L' ' && *line != L'\t')); line++) {
        if (*line == L'"') {
            quoted = !quoted;
        }
    }
    return line;
}

// A list variable's value joined to the caller's: list_units holds value
// (VALUE expanded) before or after the value that the variable named in
// option_units has at that point (the caller's, or a variable's of the
// payload before it), with ';' between. An unset or empty one leaves value
// alone: an empty element of a list has a meaning of its own (PATH's
// current folder). false when the whole does not fit list_units.
static wchar_t list_units[COMMAND_LINE_CAPACITY];

static bool joinListValue(unsigned mode, const wchar_t *value) {
    size_t length = wcslen(value);
    if (length >= COMMAND_LINE_CAPACITY - 1) {
        return false;
    }
    // The caller's value right after value and ';', or at the start, with
    // room left for ';' and value after it.
    wchar_t *caller = mode == LIST_VARIABLE_PREPEND ? list_units + length + 1 : list_units;
    DWORD room = (DWORD)(COMMAND_LINE_CAPACITY - length - 1);
    DWORD caller_length = GetEnvironmentVariableW(option_units, caller, room);
    if (caller_length >= room) {
        return false;
    }
    // Unset (or not readable, which the program would not see either) or
    // empty: the value alone.
    if (caller_length == 0) {
        memcpy(list_units, value, (length + 1) * sizeof(wchar_t));
    } else if (mode == LIST_VARIABLE_PREPEND) {
        memcpy(list_units, value, length * sizeof(wchar_t));
        list_units[length] = L';';
    } else {
        list_units[caller_length] = L';';
        memcpy(list_units + caller_length + 1, value, (length + 1) * sizeof(wchar_t));
    }
    return true;
}

// The one line for a text too long once expanded; the run's status.
static int reportTooLong(const char *what) {
    fputs("Error, ", stderr);
    fputs(what, stderr);
    fputs(" is longer than 32767 characters once {dir} is expanded; nothing was started.\n", stderr);
    return 1;
}

// The unpacking directory's full path or a variable cannot be set; the
// run's status.
static int reportEnvironmentError() {
    reportSystemError("Error, failed to set the program's environment.");
    return 1;
}

int prepareProgramStart() {
    DWORD length = GetFullPathNameW(extract_dir, sizeof(directory_path) / sizeof(wchar_t), directory_path, NULL);
    if (length == 0 || length >= sizeof(directory_path) / sizeof(wchar_t)) {
        return reportEnvironmentError();
    }
    if (!SetEnvironmentVariableW(L"" DIRECTORY_VARIABLE, directory_path)) {
        return reportEnvironmentError();
    }
    // The packed file's full path, as the own path step found it.
    if (!SetEnvironmentVariableW(L"" BINARY_VARIABLE, exe_path)) {
        return reportEnvironmentError();
    }
    if (option_variable_count == 0 && option_argument_count == 0) {
        return 0;
    }
    // Cannot fail: every unit of a path has a UTF-8 form within 3 bytes.
    WideCharToMultiByte(CP_UTF8, 0, directory_path, -1, directory_text, sizeof(directory_text), NULL, NULL);

    for (size_t i = 0; i < option_variable_count; i++) {
        const OptionText *variable = &option_variables[i];
        // The name and its '=' as they are, then the value expanded; the
        // name has no '=' of its own.
        size_t head = variable->name_length + 1;
        memcpy(option_text, variable->text, head);
        if (!expandToUnits(variable->text + head, variable->length - head, head)) {
            return reportTooLong("a variable of the payload");
        }
        wchar_t *equals = wcschr(option_units, L'=');
        *equals = 0;
        const wchar_t *value = equals + 1;
        if (variable->list_mode != VARIABLE_REPLACES) {
            if (!joinListValue(variable->list_mode, value)) {
                return reportTooLong("a variable of the payload");
            }
            value = list_units;
        }
        if (!SetEnvironmentVariableW(option_units, value)) {
            return reportEnvironmentError();
        }
    }
    if (option_argument_count == 0) {
        return 0;
    }

    // The program's path in the full form of {dir} (the temporary path may
    // end in a separator of its own, which the launch path then repeats). A
    // path holds no quote: its quotes need no escapes.
    bool fits = appendUnit(L'"') && appendUnits(directory_path) && appendUnits(launch_path + wcslen(extract_dir)) &&
                appendUnit(L'"');
    for (size_t i = 0; fits && i < option_argument_count; i++) {
        fits = expandToUnits(option_arguments[i].text, option_arguments[i].length, 0) && appendUnit(L' ') &&
               appendQuotedArgument(option_units);
    }
    // The rest starts with a space or a tab, or is empty.
    if (!fits || !appendUnits(callerArguments(GetCommandLineW()))) {
        return reportTooLong("the program's command line");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Child process and teardown
// ---------------------------------------------------------------------------

// The job that ends the child, and all it starts, when the launcher ends
// without lifting it: killed (TerminateProcess, Task Manager's "End task",
// taskkill /f), the launcher's last handle to the job closes, and the
// system ends every process in it. NULL when there is none.
static HANDLE child_job;

// A job that ends its processes when its last handle closes, and lets them
// start processes outside it (CREATE_BREAKAWAY_FROM_JOB); NULL when the
// system refuses one.
static HANDLE createChildJob() {
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL) {
        return NULL;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        CloseHandle(job);
        return NULL;
    }
    return job;
}

// Once the child has ended, on a normal end or a teardown: what it started
// to outlive it (a server, an updater) survives the launcher's end, as it
// would survive the program's own. Not examined: a limit that stays only
// ends such processes with the launcher.
static void liftChildJob() {
    if (child_job != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof(limits));
        SetInformationJobObject(child_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
}

int launchChild() {
    char parent_id[128];
    _snprintf(parent_id, sizeof(parent_id) - 1, "%d", (int)GetCurrentProcessId());
    parent_id[sizeof(parent_id) - 1] = 0;
    // Not examined: the child merely misses the variable.
    SetEnvironmentVariableA(PARENT_VARIABLE, parent_id);

    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));

    // Started suspended when there is a job, so that nothing the child
    // starts escapes it. A launcher that runs in a job which allows no
    // other (before Windows 8, or one that forbids it) runs its child
    // without: the child is then ended as that job says.
    child_job = createChildJob();
    enterStep();
    BOOL bool_res = CreateProcessW(launch_path, child_command_line[0] != 0 ? child_command_line : GetCommandLineW(),
                                   NULL, NULL, FALSE, CREATE_NEW_PROCESS_GROUP | (child_job != NULL ? CREATE_SUSPENDED : 0),
                                   NULL, NULL, &startup, &process);
    INTERNAL_CHECK(bool_res);
    if (child_job != NULL) {
        if (!AssignProcessToJobObject(child_job, process.hProcess)) {
            CloseHandle(child_job);
            child_job = NULL;
        }
        bool_res = ResumeThread(process.hThread) != (DWORD)-1;
        INTERNAL_CHECK(bool_res);
    }
    CloseHandle(process.hThread);

    // The main thread keeps process.hProcess to itself; teardown gets a
    // duplicate of its own. So each thread closes only its own handle, and
    // no handle is used after its close, whichever thread is done first.
    HANDLE tracked = NULL;
    bool_res = DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &tracked, 0, FALSE,
                               DUPLICATE_SAME_ACCESS);
    INTERNAL_CHECK(bool_res);
    InterlockedExchangePointer((PVOID volatile *)&child_process, tracked);
    leaveStep();

    DWORD status = 0;
    // Not examined: an infinite wait on a valid handle only returns once
    // the child has ended.
    WaitForSingleObject(process.hProcess, INFINITE);
    liftChildJob();
    if (!GetExitCodeProcess(process.hProcess, &status)) {
        status = 1;
    }
    CloseHandle(process.hProcess);

    // Unless a control event's teardown took it already.
    HANDLE untracked = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&child_process, NULL);
    if (untracked != NULL) {
        CloseHandle(untracked);
    }
    return (int)status;
}

// One teardown at a time: a control event that comes while another one's
// teardown waits for the child waits for it too, rather than let the default
// handling end the launcher under it; and the main thread's own teardown
// waits for a control event's, so that it does not end the process while
// the other thread is reporting a failed relay.
static SRWLOCK teardown_lock = SRWLOCK_INIT;

void teardownRun() {
    AcquireSRWLockExclusive(&teardown_lock);
    HANDLE child = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&child_process, NULL);
    if (child != NULL) {
        InterlockedExchange(&child_relayed, 1);
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, GetProcessId(child))) {
            reportSystemError("Failed to send CTRL-C to child process.");
        }
        WaitForSingleObject(child, INFINITE);
        liftChildJob();
        CloseHandle(child);
    }
    // No file of the tree stays open on the writer thread.
    abandonEntryWriter();
    if (extract_dir_created) {
        // A cache's working folder is held against removal, by this run too.
        releaseCacheHold();
        removeTree(extract_dir);
    }
    ReleaseSRWLockExclusive(&teardown_lock);
}

BOOL WINAPI onConsoleControl(DWORD control_type) {
    switch (control_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        AcquireSRWLockExclusive(&run_lock);
        InterlockedExchange(&teardown_started, 1);
        ReleaseSRWLockExclusive(&run_lock);

        teardownRun();
        if (child_relayed) {
            // The child has ended, so the main thread is returning its exit
            // code right now. Give it the time to, rather than letting the
            // default handling end the launcher with STATUS_CONTROL_C_EXIT
            // in its place; the default handling still follows if it does
            // not.
            Sleep(handler_grace_ms);
        }
        break;
    default:
        break;
    }
    // The default handling, which ends the launcher, follows.
    return FALSE;
}
