// Expansion of a path template such as "%TEMP%\onefile_%PID%_%TIME%".
//
// One left-to-right pass. A variable is a name between two percent signs,
// matched without regard to ASCII case against the four that exist:
//   TEMP     the user's temporary directory as GetTempPathW gives it, ending
//            with a separator; empty when the query fails or does not fit
//   PROGRAM  element 0 of CommandLineToArgvW(GetCommandLineW()): the program
//            as it was invoked, unquoted, not necessarily a full path
//   PID      GetCurrentProcessId() as "%d"
//   TIME     GetSystemTimeAsFileTime() read as one signed 64-bit number, "%lld"
// (The pass itself is the shared core's, core/PathTemplate.h.) There is no
// escape for a literal percent sign, no nesting, no environment lookup, and
// separators are never added or merged: a TEMP value followed by a
// literal backslash gives two in a row.
#ifndef ONEFILE_WINDOWS_HELPERS_PATH_TEMPLATE_H
#define ONEFILE_WINDOWS_HELPERS_PATH_TEMPLATE_H

#include <stddef.h>

#include <windows.h>

// Expands source into target, whose capacity counts wchar_t units with the
// terminator.
//
// true:  the whole template was expanded; target holds the result.
// false: an unknown name (the empty one of "%%" included), a literal for which
//        fewer than 2 units remain, or a command line that CommandLineToArgvW
//        cannot split when PROGRAM is asked for. target holds the text
//        produced so far, terminated; it is not meant to be used.
// An open variable at the end of the template is dropped, silently.
//
// Does not return (status 3, nothing printed, as the bounded string helpers)
// when a PROGRAM, PID or TIME value does not fit, when a name is longer than
// 1023 units, or when capacity is 0.
bool expandPathTemplate(wchar_t *target, const wchar_t *source, size_t capacity);

// Test seams. They start out as the platform calls and the launcher never
// changes them; tests point them at fakes to fix the time value or to make the
// temporary directory query fail. The query gets the remaining capacity,
// clamped to 32 bits, and must write a terminated path within that many units
// or nothing at all; its result is not examined.
extern void(WINAPI *path_template_time_source)(FILETIME *time);
extern DWORD(WINAPI *path_template_temp_query)(DWORD capacity, wchar_t *buffer);

#endif
