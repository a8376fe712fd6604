/*
 * Exports one fixed string; defined before the include so the header selects dllexport.
 */
#define SAMPLE_GREETING_BUILD
#include "Greeting.h"

const char *greetingText() {
    return "Hello from greeting.dll";
}
