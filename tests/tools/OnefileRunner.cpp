// onefile-runner: starts one Windows program and reports its full 32-bit exit
// code.
//
// Wine hands only the low 8 bits of a Windows exit code to its Linux caller
// (and turns a nonzero code whose low byte is 0 into 1), so the Windows
// launcher's tests start every program under test through this runner.
//
//   onefile-runner.exe [options] APPLICATION [ARGUMENTS...]
//
//   ARGUMENTS            the child's command line is APPLICATION and these,
//                        each quoted so that CommandLineToArgvW gives it back
//   --cmdline-hex HEX    instead, the child's exact command line: hex digits
//                        of its UTF-16 code units (4 per unit, high digit
//                        first). Nothing is quoted, checked or re-encoded, so
//                        any unit passes unchanged.
//   --cmdline-file PATH  the same, read from a file of raw UTF-16LE units
//                        (no BOM); for command lines too long to fit in the
//                        runner's own one
//   --cwd DIR            the child's current directory (default: the runner's)
//   --env NAME=VALUE     set NAME in the child's environment (repeatable). Wine
//                        replaces TEMP and TMP from Linux with its own, so this
//                        is how a test gives a program a temp directory of its
//                        own.
//   --result PATH        write the report to PATH instead of standard output
//   --timeout MS         end the child and everything it started after MS ms
//   --wait-file PATH     start the child suspended, report its pid, and resume
//                        it only once PATH exists (the caller can act on the
//                        child's files in between)
//
// The child gets the runner's own standard handles and environment. Every
// process it starts stays in a job that ends with the runner, so a test that
// gives up leaves nothing running.
//
// Report, one "key=value" line each, written as soon as known:
//   pid=<child process id, decimal>
//   start=<system time in 100 ns units just before the child was created>
//   end=<system time after it ended>
//   exit=0x<exit code, 8 hex digits>
//   alive=<processes of the job still running when the child had ended>
//         (missing when the platform cannot tell)
// or, when the runner fails: error=<what failed> <GetLastError code>
//
// Exit status: 0 when the child ran and its code is in the report, else
// RUNNER_USAGE, RUNNER_START_FAILED, RUNNER_TIMEOUT or RUNNER_FAILED.
#include "KillOnCloseJob.h"

#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

const int RUNNER_USAGE = 64;
const int RUNNER_START_FAILED = 65;
const int RUNNER_TIMEOUT = 66;
const int RUNNER_FAILED = 67;

HANDLE report = INVALID_HANDLE_VALUE;

void writeReport(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    if ((size_t)length >= sizeof line) {
        length = sizeof line - 1;
    }
    HANDLE out = report != INVALID_HANDLE_VALUE ? report : GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written;
    // Nothing better to do if the report itself cannot be written: the caller
    // sees the missing lines.
    WriteFile(out, line, (DWORD)length, &written, NULL);
}

[[noreturn]] void fail(int status, const char *what) {
    DWORD error = GetLastError();
    writeReport("error=%s %lu\n", what, (unsigned long)error);
    fprintf(stderr, "onefile-runner: %s failed (error %lu)\n", what, (unsigned long)error);
    ExitProcess(status);
}

[[noreturn]] void usage(const char *problem) {
    fprintf(stderr,
            "onefile-runner: %s\n"
            "usage: onefile-runner.exe [--cmdline-hex HEX | --cmdline-file PATH] [--cwd DIR]\n"
            "                          [--env NAME=VALUE]... [--result PATH] [--timeout MS]\n"
            "                          [--wait-file PATH] APPLICATION [ARGUMENTS...]\n",
            problem);
    ExitProcess(RUNNER_USAGE);
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Decodes groups of 4 hex digits, each one UTF-16 unit written high digit
// first (so "0041" is 'A').
wchar_t *commandLineFromHex(const wchar_t *hex) {
    size_t length = wcslen(hex);
    if (length % 4 != 0) {
        usage("--cmdline-hex needs 4 hex digits per UTF-16 unit");
    }
    wchar_t *line = (wchar_t *)calloc(length / 4 + 1, sizeof(wchar_t));
    if (line == NULL) {
        fail(RUNNER_FAILED, "calloc");
    }
    for (size_t i = 0; i < length / 4; i++) {
        unsigned value = 0;
        for (size_t j = 0; j < 4; j++) {
            int digit = hexDigit(hex[4 * i + j]);
            if (digit < 0) {
                usage("--cmdline-hex holds a character that is not a hex digit");
            }
            value = value * 16 + (unsigned)digit;
        }
        line[i] = (wchar_t)value;
    }
    return line;
}

wchar_t *commandLineFromFile(const wchar_t *path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fail(RUNNER_FAILED, "CreateFileW(--cmdline-file)");
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        fail(RUNNER_FAILED, "GetFileSizeEx");
    }
    if (size.QuadPart % 2 != 0 || size.QuadPart > 0x100000) {
        usage("--cmdline-file must hold whole UTF-16 units, at most 1 MiB");
    }
    wchar_t *line = (wchar_t *)calloc((size_t)size.QuadPart / 2 + 1, sizeof(wchar_t));
    if (line == NULL) {
        fail(RUNNER_FAILED, "calloc");
    }
    DWORD got;
    if (!ReadFile(file, line, (DWORD)size.QuadPart, &got, NULL) || got != size.QuadPart) {
        fail(RUNNER_FAILED, "ReadFile(--cmdline-file)");
    }
    CloseHandle(file);
    return line;
}

// Appends one argument to line (of room for any argument 2 * length + 3
// units long), quoted the way CommandLineToArgvW splits it again: backslashes
// are doubled only where they come before a quote.
void appendQuoted(wchar_t *line, const wchar_t *argument) {
    wchar_t *at = line + wcslen(line);
    if (at != line) {
        *at++ = L' ';
    }
    *at++ = L'"';
    size_t backslashes = 0;
    for (const wchar_t *c = argument;; c++) {
        if (*c == L'\\') {
            backslashes++;
            continue;
        }
        size_t copies = *c == L'"' || *c == L'\0' ? 2 * backslashes : backslashes;
        for (size_t i = 0; i < copies; i++) {
            *at++ = L'\\';
        }
        backslashes = 0;
        if (*c == L'\0') {
            break;
        }
        if (*c == L'"') {
            *at++ = L'\\';
        }
        *at++ = *c;
    }
    *at++ = L'"';
    *at = L'\0';
}

wchar_t *commandLineFromArguments(int count, wchar_t **words) {
    size_t room = 1;
    for (int i = 0; i < count; i++) {
        room += 2 * wcslen(words[i]) + 4;
    }
    wchar_t *line = (wchar_t *)calloc(room, sizeof(wchar_t));
    if (line == NULL) {
        fail(RUNNER_FAILED, "calloc");
    }
    for (int i = 0; i < count; i++) {
        appendQuoted(line, words[i]);
    }
    return line;
}

void setEnvironment(const wchar_t *assignment) {
    const wchar_t *equals = wcschr(assignment, L'=');
    if (equals == NULL || equals == assignment) {
        usage("--env needs NAME=VALUE");
    }
    wchar_t *name = _wcsdup(assignment);
    if (name == NULL) {
        fail(RUNNER_FAILED, "_wcsdup");
    }
    name[equals - assignment] = L'\0';
    if (!SetEnvironmentVariableW(name, equals + 1)) {
        fail(RUNNER_FAILED, "SetEnvironmentVariableW");
    }
    free(name);
}

HANDLE openReport(const wchar_t *path) {
    // Not inheritable (no security attributes): the child must not get it.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fail(RUNNER_FAILED, "CreateFileW(--result)");
    }
    return file;
}

// Standard handles are not necessarily inheritable; the child needs copies
// that are.
HANDLE inheritableStdHandle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        return handle;
    }
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        fail(RUNNER_FAILED, "DuplicateHandle");
    }
    return copy;
}

unsigned long long systemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

void waitForFile(const wchar_t *path, DWORD timeout) {
    DWORD started = GetTickCount();
    while (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - started > timeout) {
            SetLastError(ERROR_TIMEOUT);
            fail(RUNNER_TIMEOUT, "--wait-file");
        }
        Sleep(5);
    }
}

}  // namespace

int main() {
    int argc;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL) {
        fail(RUNNER_FAILED, "CommandLineToArgvW");
    }

    wchar_t *commandLine = NULL;
    const wchar_t *directory = NULL;
    const wchar_t *waitFile = NULL;
    DWORD timeout = INFINITE;
    int i = 1;
    for (; i < argc && wcsncmp(argv[i], L"--", 2) == 0; i++) {
        const wchar_t *option = argv[i];
        if (i + 1 == argc) {
            usage("an option lacks its value");
        }
        const wchar_t *value = argv[++i];
        if (wcscmp(option, L"--cmdline-hex") == 0) {
            commandLine = commandLineFromHex(value);
        } else if (wcscmp(option, L"--cmdline-file") == 0) {
            commandLine = commandLineFromFile(value);
        } else if (wcscmp(option, L"--cwd") == 0) {
            directory = value;
        } else if (wcscmp(option, L"--env") == 0) {
            setEnvironment(value);
        } else if (wcscmp(option, L"--result") == 0) {
            report = openReport(value);
        } else if (wcscmp(option, L"--timeout") == 0) {
            timeout = (DWORD)wcstoul(value, NULL, 10);
        } else if (wcscmp(option, L"--wait-file") == 0) {
            waitFile = value;
        } else {
            usage("unknown option");
        }
    }
    if (i == argc) {
        usage("APPLICATION is missing");
    }
    const wchar_t *application = argv[i];
    if (commandLine == NULL) {
        commandLine = commandLineFromArguments(argc - i, argv + i);
    } else if (i + 1 != argc) {
        usage("ARGUMENTS and --cmdline-hex or --cmdline-file exclude each other");
    }

    const char *failed = "";
    HANDLE job = createKillOnCloseJob(&failed);
    if (job == NULL) {
        fail(RUNNER_FAILED, failed);
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritableStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritableStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritableStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child;
    unsigned long long started = systemTime();
    // Suspended until it is in the job, so that nothing it starts escapes.
    if (!CreateProcessW(application, commandLine, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL,
                        directory, &startup, &child)) {
        fail(RUNNER_START_FAILED, "CreateProcessW");
    }
    writeReport("pid=%lu\nstart=%llu\n", (unsigned long)child.dwProcessId, started);
    if (!AssignProcessToJobObject(job, child.hProcess)) {
        TerminateProcess(child.hProcess, 1);
        fail(RUNNER_FAILED, "AssignProcessToJobObject");
    }
    if (waitFile != NULL) {
        waitForFile(waitFile, timeout);
    }
    if (ResumeThread(child.hThread) == (DWORD)-1) {
        TerminateProcess(child.hProcess, 1);
        fail(RUNNER_FAILED, "ResumeThread");
    }
    CloseHandle(child.hThread);

    DWORD waited = WaitForSingleObject(child.hProcess, timeout);
    if (waited == WAIT_TIMEOUT) {
        TerminateJobObject(job, 1);
        writeReport("timeout\n");
        fprintf(stderr, "onefile-runner: the child did not end within %lu ms\n",
                (unsigned long)timeout);
        return RUNNER_TIMEOUT;
    }
    if (waited != WAIT_OBJECT_0) {
        fail(RUNNER_FAILED, "WaitForSingleObject");
    }
    unsigned long long ended = systemTime();
    DWORD code;
    if (!GetExitCodeProcess(child.hProcess, &code)) {
        fail(RUNNER_FAILED, "GetExitCodeProcess");
    }
    writeReport("end=%llu\nexit=0x%08lX\n", ended, (unsigned long)code);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                  sizeof accounting, NULL)) {
        writeReport("alive=%lu\n", (unsigned long)accounting.ActiveProcesses);
    }
    return 0;
}
