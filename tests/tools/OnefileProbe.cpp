// onefile-probe: a child program for the launcher's tests. It reports what it
// sees and does what it is told, one action after the other.
//
// Actions come from the environment variable ONEFILE_PROBE (split like a
// command line), then from the probe's own arguments. Words that are not
// actions are ignored, so a test can give the launcher any command line it
// likes and still steer the probe through ONEFILE_PROBE.
//
//   out=PATH        also append every report line to PATH (taken first,
//                   wherever it stands: standard output of a packed program
//                   does not always reach the test)
//   cmdline         cmdline=<GetCommandLineW as hex, 4 digits per UTF-16 unit>
//   argv            argc=<count> and argv<i>=<hex units> for each word that
//                   CommandLineToArgvW splits GetCommandLineW into
//   env=NAME        env:NAME=<hex units of its value> or env-unset:NAME
//   cwd             cwd=<current directory, UTF-8>
//   exe             exe=<own executable path, UTF-8>
//   parent          parent=<ZALTEN_ONEFILE_PARENT> or "parent unset"
//   pid             pid=<own process id> and ppid=<parent's process id>
//   read=RELPATH    read:RELPATH=<hex of the file RELPATH below the probe's
//                   own directory> or read-error:RELPATH=<GetLastError code>
//   mtime=RELPATH   mtime:RELPATH=<last-write FILETIME, decimal, of the file
//                   RELPATH below the probe's own directory> and
//                   attributes:RELPATH=<its attributes, hex>, or
//                   mtime-error:RELPATH=<GetLastError code>
//   security=PATH   security=<the owner and the DACL of the file or folder
//                   PATH as the system gives them, in SDDL> or
//                   security-error=<GetLastError code>
//   errtext=CODE    errtext=<hex of the system's text for error CODE, as
//                   FormatMessageA gives it>
//   say=TEXT        TEXT and a newline on standard output only
//   warn=TEXT       TEXT and a newline on standard error only
//   sleep=MS        sleep MS milliseconds
//   wait=PATH       report "waiting", then wait up to 60 s until PATH exists
//                   (a test keeps the run going exactly as long as it needs)
//   ctrlc=MARKER    re-enable Ctrl-C (a new process group starts with it
//                   ignored), report "ctrlc-waiting", wait up to 60 s for a
//                   Ctrl-C or Ctrl-Break; on arrival write MARKER (a full
//                   path) and report ctrl=<event type>, else "ctrlc-timeout"
//   detach=MS       start a copy of the probe that sleeps MS milliseconds
//                   (without ONEFILE_PROBE, in the probe's job if any) and
//                   report detached=<its process id>
//   breakaway=MS    the same, out of the probe's job
//                   (CREATE_BREAKAWAY_FROM_JOB)
//   exit=CODE       report exit=0x<CODE> and end with that 32-bit code
//                   (decimal or 0x hex)
// After the last action the probe reports exit=0x00000000 and ends with 0.
//
// Report lines are UTF-8 "key=value" lines ending in "\n", written unbuffered
// to standard output and to the out= file.
#include <windows.h>

#include <sddl.h>
#include <shellapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <tlhelp32.h>
#include <wchar.h>

namespace {

HANDLE report_file = INVALID_HANDLE_VALUE;
CRITICAL_SECTION report_lock;
HANDLE ctrl_arrived;
const wchar_t *ctrl_marker;
volatile LONG ctrl_type = -1;

void writeHandle(HANDLE handle, const char *data, size_t length) {
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written;
    // A stream that cannot be written is simply missing from the report.
    WriteFile(handle, data, (DWORD)length, &written, NULL);
}

void reportRaw(const char *data, size_t length) {
    EnterCriticalSection(&report_lock);
    writeHandle(GetStdHandle(STD_OUTPUT_HANDLE), data, length);
    writeHandle(report_file, data, length);
    LeaveCriticalSection(&report_lock);
}

void reportLine(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    if ((size_t)length > sizeof line - 2) {
        length = sizeof line - 2;
    }
    line[length++] = '\n';
    reportRaw(line, (size_t)length);
}

// key=<hex of the bytes> as one line, of any length.
void reportHex(const char *key, const unsigned char *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    size_t keyLength = strlen(key);
    char *line = (char *)malloc(keyLength + 2 * count + 2);
    if (line == NULL) {
        reportLine("%s-error=out of memory", key);
        return;
    }
    memcpy(line, key, keyLength);
    size_t at = keyLength;
    line[at++] = '=';
    for (size_t i = 0; i < count; i++) {
        line[at++] = digits[bytes[i] >> 4];
        line[at++] = digits[bytes[i] & 15];
    }
    line[at++] = '\n';
    reportRaw(line, at);
    free(line);
}

// key=<hex of the UTF-16 units, high digit first>, the form the runner's
// --cmdline-hex takes.
void reportUnits(const char *key, const wchar_t *text) {
    size_t count = wcslen(text);
    unsigned char *bytes = (unsigned char *)malloc(2 * count + 1);
    if (bytes == NULL) {
        reportLine("%s-error=out of memory", key);
        return;
    }
    for (size_t i = 0; i < count; i++) {
        bytes[2 * i] = (unsigned char)(text[i] >> 8);
        bytes[2 * i + 1] = (unsigned char)(text[i] & 0xFF);
    }
    reportHex(key, bytes, 2 * count);
    free(bytes);
}

// text as UTF-8 in a new buffer (lone surrogates become U+FFFD); NULL when
// it cannot be converted.
char *toUtf8(const wchar_t *text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = size > 0 ? (char *)malloc((size_t)size) : NULL;
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, NULL, NULL) == 0) {
        free(utf8);
        utf8 = NULL;
    }
    return utf8;
}

void reportText(const char *key, const wchar_t *text) {
    char *utf8 = toUtf8(text);
    if (utf8 == NULL) {
        reportLine("%s-error=%lu", key, (unsigned long)GetLastError());
        return;
    }
    size_t keyLength = strlen(key), textLength = strlen(utf8);
    char *line = (char *)malloc(keyLength + textLength + 2);
    if (line != NULL) {
        memcpy(line, key, keyLength);
        line[keyLength] = '=';
        memcpy(line + keyLength + 1, utf8, textLength);
        line[keyLength + 1 + textLength] = '\n';
        reportRaw(line, keyLength + textLength + 2);
        free(line);
    }
    free(utf8);
}

// Matches "key" or "key=value"; value receives what follows '=' (or NULL).
bool isAction(const wchar_t *word, const wchar_t *key, const wchar_t **value) {
    size_t length = wcslen(key);
    if (wcsncmp(word, key, length) != 0) {
        return false;
    }
    if (word[length] == L'\0') {
        *value = NULL;
        return true;
    }
    if (word[length] == L'=') {
        *value = word + length + 1;
        return true;
    }
    return false;
}

DWORD parseNumber(const wchar_t *text) {
    return text == NULL ? 0 : (DWORD)wcstoul(text, NULL, 0);
}

// A process that the probe starts and leaves running: what a program starts
// on purpose to outlive it.
void startDetached(const wchar_t *milliseconds, DWORD flags) {
    static wchar_t self[4096];
    static wchar_t line[4096 + 64];
    DWORD length = GetModuleFileNameW(NULL, self, 4096);
    if (length == 0 || length >= 4096) {
        reportLine("detach-error=%lu", (unsigned long)GetLastError());
        return;
    }
    swprintf(line, sizeof line / sizeof line[0], L"\"%ls\" sleep=%ls", self, milliseconds);
    SetEnvironmentVariableW(L"ONEFILE_PROBE", NULL);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(self, line, NULL, NULL, FALSE, flags, NULL, NULL, &startup, &process)) {
        reportLine("detach-error=%lu", (unsigned long)GetLastError());
        return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    reportLine("detached=%lu", (unsigned long)process.dwProcessId);
}

DWORD parentProcessId() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    DWORD self = GetCurrentProcessId(), parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

// The full path of relative beside the probe's own file, in path; false
// when it does not fit.
bool pathBesideSelf(const wchar_t *relative, wchar_t (&path)[4096]) {
    DWORD length = GetModuleFileNameW(NULL, path, 4096);
    wchar_t *slash = length == 0 || length >= 4096 ? NULL : wcsrchr(path, L'\\');
    if (slash == NULL || (size_t)(slash + 1 - path) + wcslen(relative) >= 4096) {
        return false;
    }
    wcscpy(slash + 1, relative);
    return true;
}

void timeBesideSelf(const wchar_t *relative) {
    char *name = toUtf8(relative);
    char shown[2048];
    snprintf(shown, sizeof shown, "%s", name != NULL ? name : "?");
    free(name);
    wchar_t path[4096];
    if (!pathBesideSelf(relative, path)) {
        reportLine("mtime-error:%s=path", shown);
        return;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        reportLine("mtime-error:%s=%lu", shown, (unsigned long)GetLastError());
        return;
    }
    unsigned long long time = ((unsigned long long)data.ftLastWriteTime.dwHighDateTime << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
    reportLine("mtime:%s=%llu", shown, time);
    reportLine("attributes:%s=%lx", shown, (unsigned long)data.dwFileAttributes);
}

void reportSecurity(const wchar_t *path) {
    static unsigned char security[16384];
    DWORD needed = 0;
    wchar_t *text = NULL;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (!GetFileSecurityW(path, parts, security, sizeof security, &needed) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1, parts, &text, NULL)) {
        reportLine("security-error=%lu", (unsigned long)GetLastError());
        return;
    }
    reportText("security", text);
    LocalFree(text);
}

void readBesideSelf(const wchar_t *relative) {
    char *name = toUtf8(relative);
    char key[2048], failed[2048];
    snprintf(key, sizeof key, "read:%s", name != NULL ? name : "?");
    snprintf(failed, sizeof failed, "read-error:%s", name != NULL ? name : "?");
    free(name);
    wchar_t path[4096];
    if (!pathBesideSelf(relative, path)) {
        reportLine("%s=path", failed);
        return;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER size;
    unsigned char *data = NULL;
    DWORD got = 0;
    bool ok = file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size) &&
              size.QuadPart <= 0x4000000 &&
              (data = (unsigned char *)malloc((size_t)size.QuadPart + 1)) != NULL &&
              ReadFile(file, data, (DWORD)size.QuadPart, &got, NULL) && got == size.QuadPart;
    if (ok) {
        reportHex(key, data, got);
    } else {
        reportLine("%s=%lu", failed, (unsigned long)GetLastError());
    }
    free(data);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

void reportErrorText(DWORD code) {
    char *text = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, code, LANG_USER_DEFAULT, (char *)&text, 0, NULL);
    if (length == 0) {
        reportLine("errtext-error=%lu", (unsigned long)GetLastError());
        return;
    }
    reportHex("errtext", (const unsigned char *)text, length);
    LocalFree(text);
}

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    InterlockedExchange(&ctrl_type, (LONG)type);
    HANDLE marker = CreateFileW(ctrl_marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (marker != INVALID_HANDLE_VALUE) {
        char text[32];
        int length = snprintf(text, sizeof text, "ctrl=%lu\n", (unsigned long)type);
        writeHandle(marker, text, (size_t)length);
        CloseHandle(marker);
    }
    SetEvent(ctrl_arrived);
    return TRUE;
}

void waitForCtrlC(const wchar_t *marker) {
    ctrl_marker = marker;
    ctrl_arrived = CreateEventW(NULL, TRUE, FALSE, NULL);
    // A process created with CREATE_NEW_PROCESS_GROUP starts with Ctrl-C
    // ignored; only this call lets a relayed Ctrl-C reach the handler.
    if (ctrl_arrived == NULL || !SetConsoleCtrlHandler(NULL, FALSE) ||
        !SetConsoleCtrlHandler(onControl, TRUE)) {
        reportLine("ctrlc-error=%lu", (unsigned long)GetLastError());
        return;
    }
    reportLine("ctrlc-waiting");
    if (WaitForSingleObject(ctrl_arrived, 60000) == WAIT_OBJECT_0) {
        reportLine("ctrl=%ld", (long)ctrl_type);
    } else {
        reportLine("ctrlc-timeout");
    }
}

void writeTextLine(HANDLE handle, const wchar_t *text) {
    char *utf8 = toUtf8(text);
    if (utf8 != NULL) {
        size_t length = strlen(utf8);
        utf8[length] = '\n';  // in place of the terminator
        writeHandle(handle, utf8, length + 1);
    }
    free(utf8);
}

[[noreturn]] void finish(DWORD code) {
    reportLine("exit=0x%08lx", (unsigned long)code);
    if (report_file != INVALID_HANDLE_VALUE) {
        CloseHandle(report_file);
    }
    ExitProcess(code);
}

void perform(const wchar_t *word) {
    const wchar_t *value;
    if (isAction(word, L"cmdline", &value)) {
        reportUnits("cmdline", GetCommandLineW());
    } else if (isAction(word, L"argv", &value)) {
        int count = 0;
        wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
        reportLine("argc=%d", words != NULL ? count : -1);
        for (int i = 0; words != NULL && i < count; i++) {
            char key[32];
            snprintf(key, sizeof key, "argv%d", i);
            reportUnits(key, words[i]);
        }
        LocalFree(words);
    } else if (isAction(word, L"env", &value) && value != NULL) {
        static wchar_t text[32768];
        char *name = toUtf8(value);
        char key[1024];
        SetLastError(0);
        DWORD length = GetEnvironmentVariableW(value, text, 32768);
        bool unset = length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND;
        snprintf(key, sizeof key, "%s:%s", unset ? "env-unset" : "env", name != NULL ? name : "?");
        if (unset) {
            reportLine("%s", key);
        } else if (length >= 32768) {
            reportLine("%s-error=too long", key);
        } else {
            reportUnits(key, text);
        }
        free(name);
    } else if (isAction(word, L"cwd", &value)) {
        wchar_t directory[4096];
        DWORD length = GetCurrentDirectoryW(4096, directory);
        if (length == 0 || length >= 4096) {
            reportLine("cwd-error=%lu", (unsigned long)GetLastError());
        } else {
            reportText("cwd", directory);
        }
    } else if (isAction(word, L"exe", &value)) {
        wchar_t path[4096];
        DWORD length = GetModuleFileNameW(NULL, path, 4096);
        if (length == 0 || length >= 4096) {
            reportLine("exe-error=%lu", (unsigned long)GetLastError());
        } else {
            reportText("exe", path);
        }
    } else if (isAction(word, L"parent", &value)) {
        wchar_t text[256];
        DWORD length = GetEnvironmentVariableW(L"ZALTEN_ONEFILE_PARENT", text, 256);
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            reportLine("parent unset");
        } else if (length >= 256) {
            reportLine("parent-error=too long");
        } else {
            reportText("parent", text);
        }
    } else if (isAction(word, L"pid", &value)) {
        reportLine("pid=%lu", (unsigned long)GetCurrentProcessId());
        reportLine("ppid=%lu", (unsigned long)parentProcessId());
    } else if (isAction(word, L"read", &value) && value != NULL) {
        readBesideSelf(value);
    } else if (isAction(word, L"mtime", &value) && value != NULL) {
        timeBesideSelf(value);
    } else if (isAction(word, L"security", &value) && value != NULL) {
        reportSecurity(value);
    } else if (isAction(word, L"errtext", &value)) {
        reportErrorText(parseNumber(value));
    } else if (isAction(word, L"say", &value) && value != NULL) {
        writeTextLine(GetStdHandle(STD_OUTPUT_HANDLE), value);
    } else if (isAction(word, L"warn", &value) && value != NULL) {
        writeTextLine(GetStdHandle(STD_ERROR_HANDLE), value);
    } else if (isAction(word, L"sleep", &value)) {
        Sleep(parseNumber(value));
    } else if (isAction(word, L"wait", &value) && value != NULL) {
        reportLine("waiting");
        for (int waited = 0; waited < 60000 && GetFileAttributesW(value) == INVALID_FILE_ATTRIBUTES; waited += 10) {
            Sleep(10);
        }
    } else if (isAction(word, L"ctrlc", &value) && value != NULL) {
        waitForCtrlC(value);
    } else if (isAction(word, L"detach", &value) && value != NULL) {
        startDetached(value, 0);
    } else if (isAction(word, L"breakaway", &value) && value != NULL) {
        startDetached(value, CREATE_BREAKAWAY_FROM_JOB);
    } else if (isAction(word, L"exit", &value)) {
        finish(parseNumber(value));
    }
}

void openReport(int count, wchar_t **words) {
    for (int i = 0; i < count; i++) {
        const wchar_t *value;
        if (isAction(words[i], L"out", &value) && value != NULL && value[0] != L'\0') {
            report_file = CreateFileW(value, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            return;
        }
    }
}

// The words of ONEFILE_PROBE; an empty list when it is not set.
wchar_t **environmentWords(int *count) {
    *count = 0;
    static wchar_t text[32768];
    DWORD length = GetEnvironmentVariableW(L"ONEFILE_PROBE", text, 32768);
    if (length == 0 || length >= 32768) {
        return NULL;
    }
    // CommandLineToArgvW treats its first word as a program name, with
    // different quoting rules; a dummy one keeps the real words uniform.
    static wchar_t line[32768 + 4];
    swprintf(line, sizeof line / sizeof line[0], L"p %ls", text);
    wchar_t **words = CommandLineToArgvW(line, count);
    if (words == NULL) {
        *count = 0;
    }
    return words;
}

}  // namespace

int main() {
    InitializeCriticalSection(&report_lock);
    int fromEnvironment;
    wchar_t **environment = environmentWords(&fromEnvironment);
    int fromArguments;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &fromArguments);
    if (arguments == NULL) {
        fromArguments = 0;
    }
    if (environment != NULL) {
        openReport(fromEnvironment - 1, environment + 1);
    }
    if (report_file == INVALID_HANDLE_VALUE && arguments != NULL) {
        openReport(fromArguments - 1, arguments + 1);
    }
    for (int i = 1; i < fromEnvironment; i++) {
        perform(environment[i]);
    }
    for (int i = 1; i < fromArguments; i++) {
        perform(arguments[i]);
    }
    finish(0);
}
