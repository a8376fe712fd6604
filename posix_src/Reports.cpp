// The launcher's reports and abnormal ends: the lines it prints, the
// internal checks, the payload's faults, the end by a signal.

#define INTERNAL_CHECK_FILE "posix_src/Reports"

#include "RunState.h"

#include "EntryPath.h"
#include "InternalCheck.h"
#include "Cache.h"
#include "EntryWriter.h"
#include "Platform.h"
#include "Removal.h"
#include "Sweep.h"
#include "Constants.h"
#include "PayloadReader.h"
#include "Unpack.h"
#include "PayloadLinks.h"
#include "RunTreeName.h"
#include "PlatformHalf.h"
#include "PathTemplate.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

// ---------------------------------------------------------------------------
// Ends
// ---------------------------------------------------------------------------

void reportSystemError(const char *message) {
    int error = errno;
    fprintf(stderr, "%s\n%s\n", message, strerror(error));
    fflush(stderr);
}

// The same for a failure about a path: "Error, failed to <action> '<path>'."
void reportPathError(const char *action, const char *path) {
    int error = errno;
    fprintf(stderr, "Error, failed to %s '%s'.\n%s\n", action, path, strerror(error));
    fflush(stderr);
}

// A failure on the main thread waits for the writer first: an entry file
// that could not be created comes earlier in the stream than whatever the
// main thread found since, and its outcome (status 2) wins.
void settleEntryWriter() {
    if (!onEntryWriter()) {
        finishEntryWriter();
    }
}

void endAbnormally() {
    settleEntryWriter();
    fflush(stdout);
    fflush(stderr);
    _exit(3);
}

void failInternalCheck(const char *condition, const char *file, int line) {
    settleEntryWriter();
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    endAbnormally();
}

const char *coreCheckFile(const char *core_source) {
    return core_source;
}

// Ends the launcher by sig with its default action, as the child ended or
// as the signal would have ended the launcher itself. No core file: the
// child's, if any, is written already, and the launcher's would only hold
// the decoder's window.
[[noreturn]] void endBySignal(int sig) {
    // prlimit: musl's setrlimit may fall back to a call on every thread,
    // made with signal 34, which the launcher blocks.
    struct rlimit no_core = {0, 0};
    prlimit(0, RLIMIT_CORE, &no_core, NULL);
    restoreDefaultAction(sig);
    sigset_t only;
    sigemptyset(&only);
    addSignal(&only, sig);
    maskSignals(SIG_UNBLOCK, &only, NULL);
    raiseSignal(sig);
    // Not reached for a signal that ends a process.
    _exit(128 + sig);
}

// A run signal sent during the removal stops it where it is and ends the
// launcher by that signal: a tree of many files, or one the child made
// deep, must not hold the launcher past a SIGTERM or a Ctrl-C. One already
// pending when the removal starts was meant for the run that has just ended
// (a terminal's Ctrl-C or hang-up, a service manager's SIGTERM to the whole
// group, all of which the child got too; or the signal being handled) and
// is dropped, so that it does not leave the tree behind.
// Whether the name of the extraction directory still leads to the directory
// the launcher made: one renamed away and replaced by another (only the user
// and root can, in a temporary directory the launcher accepts) is not ours
// to remove.
static bool extractNameIsOurs() {
    struct stat made, named;
    return extract_fd >= 0 && fstat(extract_fd, &made) == 0 &&
           fstatat(temp_fd, extract_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == made.st_dev && named.st_ino == made.st_ino;
}

void removeExtractDir() {
    if (extract_dir_created) {
        bool ours = extractNameIsOurs();
        if (extract_fd >= 0) {
            close(extract_fd);
            extract_fd = -1;
        }
        if (!ours) {
            return;
        }
        struct timespec no_wait = {0, 0};
        while (takeSignal(&run_signals, NULL, &no_wait) > 0) {
        }
        switch (removeTree(temp_fd, extract_name, &run_signals)) {
        case REMOVAL_DONE:
            break;
        case REMOVAL_LEFT_MOUNT:
            fprintf(stderr,
                    "Warning, left the extraction directory '%s' in place: something is still mounted inside it.\n",
                    extract_dir);
            fflush(stderr);
            break;
        case REMOVAL_GAVE_UP:
            fprintf(stderr,
                    "Warning, gave up removing the extraction directory '%s': some of its entries cannot be "
                    "removed, or kept changing.\n",
                    extract_dir);
            fflush(stderr);
            break;
        case REMOVAL_STOPPED: {
            int sig = takeSignal(&run_signals, NULL, &no_wait);
            INTERNAL_CHECK(sig > 0);
            endBySignal(sig);
        }
        }
    }
}

// The end of a run whose payload was refused, once its one line is written:
// the partial tree goes, since no program has started and nothing holds it.
[[noreturn]] void endRefused(int status) {
    fflush(stderr);
    removeExtractDir();
    _exit(status);
}

// An entry's file or folder that the writer could not make or fill. A full
// disk or quota removes the partial tree as well: the tree is what keeps
// the disk full, and every retry would add one more. Other failures leave
// it, as the Windows launcher does.
[[noreturn]] void endOnEntryFailure(EntryFailure failure, const char *path, int error) {
    const char *reason = strerror(error);
    switch (failure) {
    case ENTRY_FOLDER_NOT_MADE:
        fprintf(stderr, "Error, failed to create the directory '%s/%s': %s.\n", extract_dir, path, reason);
        break;
    case ENTRY_NOT_OPENED:
        fprintf(stderr, "Error, failed to open '%s/%s' for writing: %s.\n", extract_dir, path, reason);
        break;
    case ENTRY_NOT_WRITTEN:
        fprintf(stderr, "Error, failed to write '%s/%s': %s.\n", extract_dir, path, reason);
        break;
    }
    if (error == ENOSPC || error == EDQUOT) {
        endRefused(2);
    }
    fflush(stderr);
    _exit(2);
}

// The core's words for what is wrong, or the decoder's own name for its
// errors.
static const char *payloadFaultReason(PayloadFault fault, size_t decoder_result) {
    const char *words = payloadFaultWords(fault);
    return words != NULL ? words : ZSTD_getErrorName(decoder_result);
}

// A payload that cannot be read ends the run with one line that says so.
// Not enough memory for the decoder is the machine's state, not damage:
// status 1, as for the other failures of the platform at start.
void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *condition, const char *file,
                      int line) {
    (void)condition;
    (void)file;
    (void)line;
    settleEntryWriter();
    if (fault == PAYLOAD_NO_MEMORY) {
        fprintf(stderr, "Error, not enough memory to unpack '%s': %s.\n", own_path,
                decoder_result != 0 ? ZSTD_getErrorName(decoder_result) : "the decoder's buffers cannot be allocated");
        endRefused(1);
    }
    if (fault == PAYLOAD_NO_PROGRAM) {
        fputs("Error, the payload holds no program to run: its entry stream is empty.\n", stderr);
        endRefused(3);
    }
    if (fault == PAYLOAD_UNKNOWN_OPTION) {
        fprintf(stderr, "Error, '%s' needs a newer launcher: its payload holds option 0x%04x, which this one does "
                        "not read.\n",
                own_path, (unsigned)decoder_result);
        endRefused(3);
    }
    fprintf(stderr, "Error, the packed data of '%s' is damaged: %s; the file is incomplete or was altered.\n",
            own_path, payloadFaultReason(fault, decoder_result));
    endRefused(3);
}

// A signal of run_signals that arrived while the payload is unpacked ends
// the run here: the writer stops, the tree goes, and the launcher ends by
// that signal. One system call, made once per file and once per 1 MiB of
// data (every call costs about a microsecond).
void stopOnSignal() {
    struct timespec no_wait = {0, 0};
    int sig = takeSignal(&run_signals, NULL, &no_wait);
    if (sig > 0) {
        abandonEntryWriter();
        removeExtractDir();
        endBySignal(sig);
    }
}
