#include "HelpersPathTemplate.h"

#include "InternalCheck.h"
#include "HelpersSafeStrings.h"
#include "PathTemplate.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

void(WINAPI *path_template_time_source)(FILETIME *time) = GetSystemTimeAsFileTime;
DWORD(WINAPI *path_template_temp_query)(DWORD capacity, wchar_t *buffer) = GetTempPathW;

// A PID needs at most 11 bytes and a 64-bit number 20, so neither
// formatting ever truncates.
static const size_t NUMBER_TEXT_CAPACITY = 1024;
static const size_t PID_TEXT_SIZE = 128;

__attribute__((format(printf, 3, 4))) static int formatText(char *buffer, size_t size,
                                                            const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The system runtime's formatting: the C99 one that mingw puts behind
    // vsnprintf in C++ costs about 20 KB of exe. It leaves the buffer
    // unterminated when the text fills it.
    int written = _vsnprintf(buffer, size - 1, format, arguments);
    va_end(arguments);
    buffer[size - 1] = 0;
    return written;
}

// Length of the value just placed at position; a query that left no
// terminator inside the room would be a broken platform call.
static size_t placedLength(const wchar_t *position, size_t room) {
    for (size_t length = 0; length < room; length++) {
        if (position[length] == 0) {
            return length;
        }
    }
    endAbnormally();
}

static void placeTemp(wchar_t *position, size_t room) {
    DWORD count = room > MAXDWORD ? MAXDWORD : (DWORD)room;
    // Not examined: a failed or too small query writes no path, and the
    // value is then empty.
    path_template_temp_query(count, position);
}

typedef LPWSTR *(WINAPI *CommandLineSplit)(LPCWSTR command_line, int *count);

// shell32.dll is loaded only here, from the system directory: imported, it
// would be loaded at every start with the DLLs it needs (about 40 ms under
// Wine), for a variable that the launcher's own template does not use.
static CommandLineSplit commandLineSplit() {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 == NULL) {
        return NULL;
    }
    return (CommandLineSplit)(void *)GetProcAddress(shell32, "CommandLineToArgvW");
}

static bool placeProgram(wchar_t *position, size_t room) {
    CommandLineSplit split = commandLineSplit();
    if (split == NULL) {
        return false;
    }
    int count = 0;
    wchar_t **arguments = split(GetCommandLineW(), &count);
    if (arguments == NULL) {
        return false;
    }
    // For any command line, even an empty one, the split yields element 0.
    boundedAppendW(position, arguments[0], room);
    LocalFree(arguments);
    return true;
}

static void placePid(wchar_t *position, size_t room) {
    char number[NUMBER_TEXT_CAPACITY];
    formatText(number, PID_TEXT_SIZE, "%d", (int)GetCurrentProcessId());
    boundedAppendNarrowW(position, number, room);
}

static void placeTime(wchar_t *position, size_t room) {
    FILETIME time;
    path_template_time_source(&time);
    uint64_t bits = ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
    char number[NUMBER_TEXT_CAPACITY];
    formatText(number, NUMBER_TEXT_CAPACITY, "%lld", (long long)bits);
    boundedAppendNarrowW(position, number, room);
}

// Writes the value of the named variable at position, which holds a
// terminator; false when the name is not one of the four.
static bool placeVariable(const wchar_t *name, wchar_t *position, size_t room) {
    if (_wcsicmp(name, L"TEMP") == 0) {
        placeTemp(position, room);
        return true;
    }
    if (_wcsicmp(name, L"PROGRAM") == 0) {
        return placeProgram(position, room);
    }
    if (_wcsicmp(name, L"PID") == 0) {
        placePid(position, room);
        return true;
    }
    if (_wcsicmp(name, L"TIME") == 0) {
        placeTime(position, room);
        return true;
    }
    return false;
}

bool expandPathTemplate(wchar_t *target, const wchar_t *source, size_t capacity) {
    if (capacity == 0) {
        endAbnormally();
    }
    // The output stays terminated at position after every step: the values
    // are appended there, and a false result leaves the text so far.
    wchar_t *position = target;
    size_t room = capacity;
    *position = 0;

    // The template's parts come from the shared rules (core/PathTemplate.h);
    // the values and their placing are this file's.
    wchar_t name[TEMPLATE_NAME_CAPACITY];
    wchar_t literal = 0;
    for (;;) {
        switch (nextTemplatePart(&source, &literal, name)) {
        case TEMPLATE_END:
            // An open variable is dropped with its name; position is
            // terminated.
            return true;
        case TEMPLATE_LITERAL:
            if (room < 2) {
                return false;
            }
            position[0] = literal;
            position[1] = 0;
            position++;
            room--;
            break;
        case TEMPLATE_VARIABLE: {
            if (!placeVariable(name, position, room)) {
                return false;
            }
            size_t length = placedLength(position, room);
            position += length;
            room -= length;
            break;
        }
        }
    }
}
