#include "InternalCheck.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

void failInternalCheck(const char *condition, const char *file, int line) {
    // The system runtime's formatting: the C99 one that mingw puts behind
    // fprintf in C++ costs about 20 KB of exe.
    char report[1024];
    _snprintf(report, sizeof(report) - 1, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    report[sizeof(report) - 1] = 0;
    fputs(report, stderr);
    endAbnormally();
}

// The same end as the runtime's abort(), status 3 and no exit handlers,
// without its side effects: the system msvcrt.dll's abort() writes "This
// application has requested the Runtime to terminate it in an unusual way"
// and, in a GUI program, shows it in a message box.
void endAbnormally() {
    fflush(stdout);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    // Not reached; TerminateProcess on the own process does not return.
    _exit(3);
}
