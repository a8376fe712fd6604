// sample-app: the demo application. It shows that it runs with everything it
// was packed with: its own DLL (greeting.dll, which Windows loads before main
// runs, so a missing DLL ends the process with 0xC0000135 first), its data
// file (data\message.txt beside the exe) and the command line it was given.
//
// Exit status: the number of arguments after the program name when all went
// well, so that the caller can see the code come through; SAMPLE_NO_DATA when
// the data file could not be read.
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "Greeting.h"

namespace {

const int SAMPLE_NO_DATA = 100;

// A console gets wide text; a pipe or file gets UTF-8, the form the demo
// script reads.
void writeText(DWORD stream, const wchar_t *text) {
    HANDLE handle = GetStdHandle(stream);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode, written;
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, text, (DWORD)wcslen(text), &written, NULL);
        return;
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = size > 0 ? (char *)malloc((size_t)size) : NULL;
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, NULL, NULL)) {
        WriteFile(handle, utf8, (DWORD)size - 1, &written, NULL);
    }
    free(utf8);
}

void say(const wchar_t *format, ...) {
    wchar_t line[8192];
    va_list args;
    va_start(args, format);
    int length = _vsnwprintf(line, sizeof line / sizeof line[0] - 1, format, args);
    va_end(args);
    line[length < 0 ? sizeof line / sizeof line[0] - 1 : (size_t)length] = L'\0';
    writeText(STD_OUTPUT_HANDLE, line);
}

wchar_t *fromUtf8(const char *text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
    wchar_t *wide = size > 0 ? (wchar_t *)calloc((size_t)size, sizeof(wchar_t)) : NULL;
    if (wide != NULL) {
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, size);
    }
    return wide;
}

// The whole file as text, without its line end; NULL if it cannot be read.
wchar_t *readMessage(const wchar_t *path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return NULL;
    }
    char bytes[4096];
    DWORD got = 0;
    BOOL ok = ReadFile(file, bytes, sizeof bytes - 1, &got, NULL);
    CloseHandle(file);
    if (!ok) {
        return NULL;
    }
    while (got > 0 && (bytes[got - 1] == '\n' || bytes[got - 1] == '\r')) {
        got--;
    }
    bytes[got] = '\0';
    return fromUtf8(bytes);
}

}  // namespace

int main() {
    wchar_t directory[4096];
    DWORD length = GetModuleFileNameW(NULL, directory, 4096);
    if (length == 0 || length >= 4096) {
        return SAMPLE_NO_DATA;
    }
    wchar_t *slash = wcsrchr(directory, L'\\');
    if (slash != NULL) {
        *slash = L'\0';
    }
    say(L"sample-app: running from %ls\n", directory);

    wchar_t parent[64];
    DWORD parentLength = GetEnvironmentVariableW(L"ZALTEN_ONEFILE_PARENT", parent, 64);
    if (parentLength > 0 && parentLength < 64) {
        say(L"sample-app: started by the launcher with process id %ls\n", parent);
    } else {
        say(L"sample-app: started directly (ZALTEN_ONEFILE_PARENT is not set)\n");
    }

    wchar_t *greeting = fromUtf8(greetingText());
    say(L"sample-app: greeting.dll says: %ls\n", greeting != NULL ? greeting : L"?");

    wchar_t path[4096 + 32];
    swprintf(path, sizeof path / sizeof path[0], L"%ls\\data\\message.txt", directory);
    wchar_t *message = readMessage(path);
    if (message == NULL) {
        DWORD error = GetLastError();
        say(L"sample-app: cannot read %ls (error %lu)\n", path, (unsigned long)error);
        return SAMPLE_NO_DATA;
    }
    say(L"sample-app: data\\message.txt says: %ls\n", message);

    int argc;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL) {
        argc = 1;
    }
    say(L"sample-app: %d argument%ls after the program name\n", argc - 1, argc == 2 ? L"" : L"s");
    for (int i = 1; i < argc; i++) {
        say(L"  [%d] %ls\n", i, argv[i]);
    }
    say(L"sample-app: all good, exiting with %d (the number of arguments)\n", argc - 1);
    return argc - 1;
}
