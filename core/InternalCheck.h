// Internal checks: conditions that must hold for the run to go on.
//
// A check is part of every build and never compiled away. A failed check
// writes "Assertion failed: <condition>, file <source>, line <n>" to standard
// error and ends the run abnormally (endAbnormally), without exit handlers
// and without teardown. It never shows a dialog: the runtime's assert() and
// abort() in a Windows GUI program try a message box, which on a machine
// without a display fails or hangs.
//
// Both functions are defined by the platform half that the code is linked
// into, not here: a launcher ends its process (exit status 3, as abort()
// gives on Windows); a half that drives the core repeatedly in one process
// may instead leave the run by a long jump, since neither returns.
//
// Each source file defines INTERNAL_CHECK_FILE, the name its reports carry,
// before including this header.
#ifndef ONEFILE_CORE_INTERNAL_CHECK_H
#define ONEFILE_CORE_INTERNAL_CHECK_H

[[noreturn]] void failInternalCheck(const char *condition, const char *file, int line);

// Ends the run at once with status 3 and nothing printed: the
// bounded-buffer policy, under which an overflow is never reported by the
// helper itself. Standard output and error are flushed first.
[[noreturn]] void endAbnormally();

#define INTERNAL_CHECK(condition)                                                                  \
    ((condition) ? (void)0 : failInternalCheck(#condition, INTERNAL_CHECK_FILE, __LINE__))

#endif
