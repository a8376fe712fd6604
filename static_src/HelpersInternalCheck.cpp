#include "HelpersInternalCheck.h"

#include <stdio.h>
#include <stdlib.h>

void failInternalCheck(const char *condition, const char *file, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    fflush(stderr);
    abort();
}

void endAbnormally() {
    abort();
}
