// Bounded copies and appends into fixed-size string buffers.
//
// Contract, the same for every operation: the destination receives its whole
// result, zero-terminated, inside its capacity, or the process ends
// abnormally (endAbnormally: exit status 3, as abort() gives) with nothing
// printed. Nothing is ever truncated and no error is handed back: when an
// operation returns, it has succeeded.
//
// - capacity counts the destination's units (bytes, or wchar_t units), the
//   terminator included, from the destination pointer to the buffer's end; no
//   unit at or beyond it is read or written. A capacity of 0 always ends the
//   process, since not even the terminator fits.
// - A result fits when its length plus one is at most the capacity.
//   boundedCopyN is the exception: it needs count + 2 <= capacity.
// - The destination of an append must hold a string whose terminator lies
//   inside the capacity; one that does not ends the process.
// - Sources may be of any length and are only read.
//
// The NarrowW operations convert each byte to one wide unit with the runtime's
// mbstowcs in the process's locale, which the launcher never changes: in the
// default "C" locale every byte becomes the unit of the same value. A byte
// that does not convert to exactly one unit (the zero byte, or an incomplete
// multibyte character) fails the internal check "res == 1", which is reported
// on standard error before the abnormal end.
//
// wchar_t is 16 bits on Windows, the launcher's platform; the code relies only
// on wchar_t being the unit of the wide strings.
#ifndef ONEFILE_WINDOWS_HELPERS_SAFE_STRINGS_H
#define ONEFILE_WINDOWS_HELPERS_SAFE_STRINGS_H

#include <stddef.h>

// destination becomes a copy of source: strlen(source) + 1 <= capacity.
void boundedCopy(char *destination, const char *source, size_t capacity);

// destination receives source's bytes up to its terminator but at most count
// of them, zero bytes for the rest of the first count bytes, and a zero byte
// at position count. Needs count + 2 <= capacity whatever source's length.
void boundedCopyN(char *destination, const char *source, size_t count, size_t capacity);

// Appends source: strlen(destination) + strlen(source) + 1 <= capacity.
void boundedAppend(char *destination, const char *source, size_t capacity);

// Appends one byte: strlen(destination) + 2 <= capacity. The zero byte leaves
// the destination unchanged and only needs its terminator inside capacity.
void boundedAppendChar(char *destination, char c, size_t capacity);

// The wide forms of boundedCopy, boundedAppend and boundedAppendChar.
void boundedCopyW(wchar_t *destination, const wchar_t *source, size_t capacity);
void boundedAppendW(wchar_t *destination, const wchar_t *source, size_t capacity);
void boundedAppendCharW(wchar_t *destination, wchar_t c, size_t capacity);

// Converts one byte to one wide unit and appends it: wcslen(destination) + 2
// <= capacity. The zero byte fails the "res == 1" check.
void boundedAppendNarrowCharW(wchar_t *destination, char c, size_t capacity);

// Appends source converted byte by byte: wcslen(destination) +
// strlen(source) + 1 <= capacity. An empty source writes nothing at all.
void boundedAppendNarrowW(wchar_t *destination, const char *source, size_t capacity);

#endif
