// Expands "%Program%|%PID%" in a process whose command line the test chose,
// writes the result to standard output as raw UTF-16 and exits 0, or exits 1
// when the expansion returns false.
#include "HelpersPathTemplate.h"

#include <wchar.h>

int main() {
    static wchar_t expanded[4096];
    if (!expandPathTemplate(expanded, L"%Program%|%PID%", 4096)) {
        return 1;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), expanded, (DWORD)(wcslen(expanded) * sizeof(wchar_t)),
              &written, NULL);
    return 0;
}
