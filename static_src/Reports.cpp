// The launcher's reports: the payload's faults, the system's errors, and
// text in UTF-8 on standard error.

#include "RunState.h"

#include "EntryNameRules.h"
#include "Cache.h"
#include "Directories.h"
#include "InternalCheck.h"
#include "LittleEndian.h"
#include "HelpersPathTemplate.h"
#include "Removal.h"
#include "HelpersSafeStrings.h"
#include "Sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd_errors.h>

// Text for the messages of unpacking, which go out as UTF-8, whatever the
// runtime's locale could show.
void writeUtf8(const wchar_t *text) {
    static char utf8[sizeof(entry_path) / sizeof(wchar_t) * 3];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), NULL, NULL) == 0) {
        utf8[0] = 0;
    }
    fputs(utf8, stderr);
}

// The launcher's reports have always named this file (the README's table of
// outcomes gives it), also for the checks that now live in the core; the
// line is the core's.
const char *coreCheckFile(const char *core_source) {
    (void)core_source;
    return BOOTSTRAP_CHECK_FILE;
}

// What the decoder found wrong, in words: this decoder keeps no error
// strings of its own (ZSTD_STRIP_ERROR_STRINGS, about 2 KB).
static const char *decoderFaultWords(size_t decoder_result) {
    switch (ZSTD_getErrorCode(decoder_result)) {
    case ZSTD_error_checksum_wrong:
        return "its content checksum does not match";
    case ZSTD_error_frameParameter_windowTooLarge:
        return "a frame needs a larger window than the launcher gives it";
    default:
        return "its compressed data is corrupt";
    }
}

// One line that says the packed file is damaged and names it, before the
// line of the failed check: that line alone names the launcher's source,
// not the user's file.
static void reportDamage(PayloadFault fault, size_t decoder_result) {
    const char *words = payloadFaultWords(fault);
    fputs("Error, the packed data of '", stderr);
    writeUtf8(exe_path);
    fputs("' is damaged: ", stderr);
    fputs(words != NULL ? words : decoderFaultWords(decoder_result), stderr);
    fputs("; the file is incomplete or was altered.\n", stderr);
}

// Every payload failure is an internal check here, with the condition the
// core names, except a stream region that is used up and a critical option
// this launcher does not read, which have lines of their own, and a name too
// long for entry_name, which ends the run with no message, as an overflow of
// the bounded string helpers does. A damaged payload's line comes first. All
// end the run abnormally, without teardown.
void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *condition, const char *file,
                      int line) {
    // The files before the fault as the main thread would have left them:
    // complete, or a failed write of theirs reported first.
    finishEntryFiles();
    if (fault != PAYLOAD_NAME_TOO_LONG && fault != PAYLOAD_NO_PROGRAM && fault != PAYLOAD_UNKNOWN_OPTION &&
        fault != PAYLOAD_NO_MEMORY) {
        reportDamage(fault, decoder_result);
    }
    if (fault == PAYLOAD_CUT_SHORT) {
        fputs("Error, the payload ends before its last entry: the stream region is used up.\n", stderr);
        endAbnormally();
    }
    if (fault == PAYLOAD_NAME_TOO_LONG) {
        endAbnormally();
    }
    if (fault == PAYLOAD_NO_PROGRAM) {
        // As the start of the empty program path has always failed here.
        failInternalCheck("bool_res", file, line);
    }
    if (fault == PAYLOAD_BAD_TRAILER) {
        // A start at 2^31 or above: as the signed distance of the seek to it,
        // which is where this launcher has always found it out.
        failInternalCheck("res != INVALID_SET_FILE_POINTER", file, line);
    }
    if (fault == PAYLOAD_UNKNOWN_OPTION) {
        char report[128];
        _snprintf(report, sizeof(report) - 1,
                  "Error, the payload needs a newer launcher: it holds option 0x%04x, which this one does not read.\n",
                  (unsigned)decoder_result);
        report[sizeof(report) - 1] = 0;
        fputs(report, stderr);
        endAbnormally();
    }
    failInternalCheck(condition, file, line);
}

void reportSystemError(const char *message) {
    DWORD error_code = GetLastError();

    char *text = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error_code, LANG_USER_DEFAULT, (LPSTR)&text, 0, NULL);

    puts(message);
    if (length != 0 && text != NULL) {
        puts(text);
    }
    if (text != NULL) {
        LocalFree(text);
    }
    fflush(stdout);
}
