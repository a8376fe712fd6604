// The POSIX launcher (on Linux: build/host/onefile-launcher), the platform
// half around the shared core (core/PayloadReader.h); what it needs beyond
// POSIX is in Platform.h, one file per system. It unpacks the payload
// appended to its own executable into a fresh private directory, runs the
// first entry with the launcher's own argv (or the payload's fixed
// arguments before the caller's own arguments), waits for it, removes the
// directory and ends as the child ended.
//
// main() runs the Windows launcher's steps (static_src/OnefileBootstrap.cpp,
// WinMain) under the same names, in the same order where this system
// allows; where the order differs, both say why.

#define INTERNAL_CHECK_FILE "posix_src/OnefileBootstrap"

#include "EntryPath.h"
#include "InternalCheck.h"
#include "Cache.h"
#include "EntryFiles.h"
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

// The Windows launcher's template "%TEMP%\onefile_%PID%_%TIME%", with $TMPDIR
// (else /tmp) for the temporary directory. The name is expanded by the
// template's shared rules; it is made inside the temporary directory's
// descriptor, so the directory is not part of it.
//
// The template's names are predictable: someone who knows the pid and the
// clock can create them all first. After EXTRACT_DIR_ATTEMPTS of them, up to
// EXTRACT_DIR_RANDOM_ATTEMPTS names get RANDOM_NAME_BYTES of random bits as
// a suffix: "onefile_<pid>_<time>_<16 lowercase hex digits>". The pid and
// the time stay in the name, so that whatever recognises a launcher's tree
// by them (which launcher made it, and whether it still runs) reads either
// form alike.
#define NAME_TEMPLATE EXTRACT_NAME_TEMPLATE
#define PATH_TEMPLATE "%TMPDIR%/" NAME_TEMPLATE
#define EXTRACT_DIR_RANDOM_ATTEMPTS 16
#define RANDOM_NAME_BYTES (RUN_TREE_SUFFIX_DIGITS / 2)
#define PATH_CAPACITY 4096
// Bytes of one fixed argument or one "NAME=VALUE" once {dir} is expanded;
// far below the kernel's own limit for one string (32 pages).
#define OPTION_TEXT_LIMIT 16384
// The longest TMPDIR taken: with "/" and the longest name it fills
// extract_dir exactly.
#define TEMP_DIR_LIMIT (PATH_CAPACITY - 1 - sizeof(extract_name))

static int own_fd = -1;
// The packed file's path, for messages about its contents.
static char own_path[PATH_CAPACITY];
static uint64_t own_size;
static uint64_t own_position;

static char temp_dir[PATH_CAPACITY];
static int temp_fd = -1;
static char extract_name[64];
static char extract_dir[PATH_CAPACITY];
static bool extract_dir_created;
static int extract_fd = -1;

static char entry_path[ENTRY_PATH_CAPACITY];
// The program: the first entry, relative to extract_fd (what is started),
// and in full (what messages name).
static char launch_entry[ENTRY_PATH_CAPACITY];
static char launch_path[PATH_CAPACITY + ENTRY_PATH_CAPACITY];
// The unpacked folder's full path, for the program (DIRECTORY_VARIABLE and
// {dir}) and a script's start.
static char directory_path[PATH_CAPACITY];
// The open entry's size so far, and whether each complete one goes into a
// cache entry's manifest.
static uint64_t entry_size;
static bool recording_cache;

// The caller's umask, for the child (takeFileModes).
static mode_t caller_umask;

// The signals that end the run, handled by the launcher while it runs:
// blocked on every thread and taken with rt_sigtimedwait (takeSignal), so
// that no handler runs in the middle of a step. One that the launcher's
// parent set to be ignored stays ignored and is not among them, for the
// launcher and, through exec, for the child.
static sigset_t run_signals;
static sigset_t original_mask;

// ---------------------------------------------------------------------------
// Ends
// ---------------------------------------------------------------------------

static void reportSystemError(const char *message) {
    int error = errno;
    fprintf(stderr, "%s\n%s\n", message, strerror(error));
    fflush(stderr);
}

// The same for a failure about a path: "Error, failed to <action> '<path>'."
static void reportPathError(const char *action, const char *path) {
    int error = errno;
    fprintf(stderr, "Error, failed to %s '%s'.\n%s\n", action, path, strerror(error));
    fflush(stderr);
}

// A failure on the main thread waits for the writer first: an entry file
// that could not be created comes earlier in the stream than whatever the
// main thread found since, and its outcome (status 2) wins.
static void settleEntryWriter() {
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
[[noreturn]] static void endBySignal(int sig) {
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

static void removeExtractDir() {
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
[[noreturn]] static void endRefused(int status) {
    fflush(stderr);
    removeExtractDir();
    _exit(status);
}

// An entry's file or folder that the writer could not make or fill. A full
// disk or quota removes the partial tree as well: the tree is what keeps
// the disk full, and every retry would add one more. Other failures leave
// it, as the Windows launcher does.
[[noreturn]] static void endOnEntryFailure(EntryFailure failure, const char *path, int error) {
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
static void stopOnSignal() {
    struct timespec no_wait = {0, 0};
    int sig = takeSignal(&run_signals, NULL, &no_wait);
    if (sig > 0) {
        abandonEntryWriter();
        removeExtractDir();
        endBySignal(sig);
    }
}

// ---------------------------------------------------------------------------
// Own file
// ---------------------------------------------------------------------------

void readOwnFile(void *buffer, uint64_t size) {
    unsigned char *target = (unsigned char *)buffer;
    uint64_t read_size = 0;
    while (read_size < size) {
        ssize_t got = pread(own_fd, target + read_size, (size_t)(size - read_size), (off_t)own_position);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        read_size += (uint64_t)got;
        own_position += (uint64_t)got;
    }
    // The stream region ends before the file does, so only a trailer that
    // points past the file's end reads short (or a file cut while it runs).
    PAYLOAD_CHECK(read_size == size, PAYLOAD_BAD_TRAILER, 0);
}

bool ownFilePosition(uint64_t *position) {
    *position = own_position;
    return true;
}

void seekOwnFile(uint64_t position) {
    own_position = position;
}

// An ELF (or Mach-O) image has no certificate table: the trailer is always
// the file's last 8 bytes.
static void locatePayload() {
    locatePayloadBefore(own_size);
}

// The very file that was started, even if the name it was started by has
// been replaced since.
static int openOwnFile() {
    own_fd = openOwnImage(own_path, sizeof(own_path));
    struct stat own;
    if (own_fd < 0 || fstat(own_fd, &own) != 0) {
        reportSystemError("Error, failed to access unpacked executable.");
        return 1;
    }
    own_size = (uint64_t)own.st_size;
    return 0;
}

// ---------------------------------------------------------------------------
// Extraction directory
// ---------------------------------------------------------------------------

[[noreturn]] static void failTemplate() {
    fputs("Error, couldn't runtime expand temporary directory pattern:\n" PATH_TEMPLATE "\n", stderr);
    endAbnormally();
}

// Appends text to the name expanded so far, or fails.
static void placeText(size_t *length, const char *text) {
    size_t text_length = strlen(text);
    if (text_length >= sizeof(extract_name) - *length) {
        failTemplate();
    }
    memcpy(extract_name + *length, text, text_length + 1);
    *length += text_length;
}

// The values of PID and TIME, as on Windows: the process id in decimal, and
// the time in 100-ns units since 1601 (a FILETIME).
static bool placeVariable(size_t *length, const char *name) {
    char number[32];
    if (strcasecmp(name, "PID") == 0) {
        snprintf(number, sizeof(number), "%d", (int)getpid());
    } else if (strcasecmp(name, "TIME") == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        snprintf(number, sizeof(number), "%lld",
                 (long long)now.tv_sec * 10000000LL + now.tv_nsec / 100 + 116444736000000000LL);
    } else {
        return false;
    }
    placeText(length, number);
    return true;
}

static void nameExtractDirectory() {
    const char *source = NAME_TEMPLATE;
    char name[TEMPLATE_NAME_CAPACITY];
    char literal[2] = {0, 0};
    size_t length = 0;
    extract_name[0] = 0;
    for (bool done = false; !done;) {
        switch (nextTemplatePart(&source, &literal[0], name)) {
        case TEMPLATE_END:
            done = true;
            break;
        case TEMPLATE_LITERAL:
            placeText(&length, literal);
            break;
        case TEMPLATE_VARIABLE:
            if (!placeVariable(&length, name)) {
                failTemplate();
            }
            break;
        }
    }
}

// The template's name with random bits appended; false, with errno set,
// when the system gives none.
static bool nameExtractDirectoryRandomly() {
    nameExtractDirectory();
    unsigned char bits[RANDOM_NAME_BYTES];
    if (!fillRandomBits(bits, sizeof(bits))) {
        return false;
    }
    char suffix[2 + 2 * RANDOM_NAME_BYTES] = "_";
    for (size_t i = 0; i < sizeof(bits); i++) {
        snprintf(suffix + 1 + 2 * i, 3, "%02x", bits[i]);
    }
    size_t length = strlen(extract_name);
    placeText(&length, suffix);
    return true;
}

static void placeExtractDirectory() {
    int full = snprintf(extract_dir, sizeof(extract_dir), "%s/%s", temp_dir, extract_name);
    if (full < 0 || (size_t)full >= sizeof(extract_dir)) {
        failTemplate();
    }
}

static void findTempDirectory() {
    // None when the launcher runs set-user-ID or set-group-ID: it must not
    // unpack its program, with its owner's rights, in a directory that the
    // caller chose and controls.
    const char *value = trustedVariable("TMPDIR");
    if (value == NULL || value[0] == 0) {
        value = "/tmp";
    }
    size_t length = strlen(value);
    if (length > TEMP_DIR_LIMIT) {
        fprintf(stderr, "Error, the temporary directory named by TMPDIR is too long: %zu bytes, at most %zu.\n", length,
                (size_t)TEMP_DIR_LIMIT);
        fflush(stderr);
        _exit(1);
    }
    memcpy(temp_dir, value, length + 1);
    // "/tmp/" would give "/tmp//onefile_..."; harmless, but not the name
    // the template shows.
    while (length > 1 && temp_dir[length - 1] == '/') {
        temp_dir[--length] = 0;
    }
}

// A temporary directory in which another user can rename entries could
// have the extraction directory swapped for one of theirs, and the program
// would then find their files beside it. That is anyone who may write there
// (group or others: an ACL entry shows in the group bits too) unless the
// sticky bit keeps them to their own entries, and the directory's owner
// always; root owns the shared ones (/tmp).
static int refuseSharedTempDirectory(const struct stat *temp) {
    const char *reason = NULL;
    if (temp->st_uid != geteuid() && temp->st_uid != 0) {
        reason = "belongs to another user, who";
    } else if ((temp->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (temp->st_mode & S_ISVTX) == 0) {
        reason = "can be written by other users and is not sticky, so they";
    }
    if (reason == NULL) {
        return 0;
    }
    fprintf(stderr,
            "Error, the temporary directory '%s' %s could replace what is unpacked there; set TMPDIR to a "
            "directory of your own.\n",
            temp_dir, reason);
    fflush(stderr);
    return 1;
}

// Only search permission is needed, as for mkdir itself, so that a
// temporary directory that may be written but not listed (mode 1733) works.
static int openTempDirectory() {
    findTempDirectory();
    temp_fd = openSearchableDirectory(AT_FDCWD, temp_dir, true);
    if (temp_fd < 0) {
        reportPathError("open the temporary directory", temp_dir);
        return 1;
    }
    struct stat temp;
    if (fstat(temp_fd, &temp) != 0) {
        reportPathError("examine the temporary directory", temp_dir);
        return 1;
    }
    return refuseSharedTempDirectory(&temp);
}

// A new directory that only the current user can use. The name is
// predictable, so on a shared temporary directory it must also be new: one
// that exists already may belong to someone else.
static int createExtractDirectory() {
    for (int attempt = 1;; attempt++) {
        if (attempt <= EXTRACT_DIR_ATTEMPTS) {
            nameExtractDirectory();
        } else if (!nameExtractDirectoryRandomly()) {
            reportSystemError("Error, failed to get random bits for a new extraction directory name.");
            return 1;
        }
        placeExtractDirectory();
        if (mkdirat(temp_fd, extract_name, 0700) == 0) {
            break;
        }
        if (errno != EEXIST) {
            reportPathError("create the extraction directory", extract_dir);
            return 1;
        }
        if (attempt == EXTRACT_DIR_ATTEMPTS + EXTRACT_DIR_RANDOM_ATTEMPTS) {
            reportSystemError("Error, failed to create a new extraction directory: every name tried exists already.");
            return 1;
        }
        // A new time value gives a new name.
        struct timespec pause = {0, 1000};
        nanosleep(&pause, NULL);
    }
    extract_dir_created = true;
    // By name once more: in a temporary directory accepted above, only the
    // user and root may rename what the user made there.
    extract_fd = openat(temp_fd, extract_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (extract_fd < 0) {
        reportPathError("open the extraction directory", extract_dir);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Entries, for the core
// ---------------------------------------------------------------------------

// The program's full path, for messages: launch_entry in extract_dir.
static void placeLaunchPath() {
    int length = snprintf(launch_path, sizeof(launch_path), "%s/%s", extract_dir, launch_entry);
    if (length < 0 || (size_t)length >= sizeof(launch_path)) {
        endAbnormally();
    }
}

[[noreturn]] static void failEntryName(const char *reason) {
    settleEntryWriter();
    fprintf(stderr, "Error, the payload has an entry whose name %s.\n", reason);
    endRefused(3);
}

void openEntryFile() {
    stopOnSignal();
    switch (entryPathOf(entry_units, entry_path, sizeof(entry_path))) {
    case ENTRY_PATH_OK:
        break;
    case ENTRY_PATH_LEAVES:
        failEntryName("leaves the extraction directory (an absolute path or a '..' component)");
    case ENTRY_PATH_NOT_TEXT:
        failEntryName("is not text (an unpaired UTF-16 surrogate)");
    case ENTRY_PATH_TOO_LONG:
        // Cannot happen within the entry stream's name limit; the bounded
        // buffer policy all the same.
        endAbnormally();
    }
    if (entry_is_program) {
        memcpy(launch_entry, entry_path, sizeof(launch_entry));
        placeLaunchPath();
    }
    entry_size = 0;
    queueEntryOpen(entry_path);
}

unsigned char *entryDataBuffer(size_t *capacity) {
    static unsigned chunks;
    if (++chunks % 8 == 0) {
        stopOnSignal();
    }
    return queueDataBuffer(capacity);
}

void writeEntryData(const unsigned char *data, size_t size) {
    (void)data;
    entry_size += size;
    queueEntryData(size);
}

void closeEntryFile() {
    queueEntryClose(entry_attributes_present ? &entry_attributes : NULL);
    if (recording_cache) {
        recordCacheFile(entry_path, entry_size);
    }
}

KEPT_IN_IMAGE extern const char options_level_text[] = OPTIONS_LEVEL_TEXT_LINUX;

// The payload's symbolic links, once every file is written (a link's
// target may be any of them, and no file is ever written through a link).
// The core has checked that none leaves the folder by its path or target.
static void createLinks() {
    static char link_path[ENTRY_PATH_CAPACITY];
    static char link_target[LINK_TARGET_LIMIT + 1];
    size_t at = 0;
    OptionLink link;
    while (nextOptionLink(&at, &link)) {
        stopOnSignal();
        memcpy(link_path, link.path, link.path_length);
        link_path[link.path_length] = 0;
        memcpy(link_target, link.target, link.target_length);
        link_target[link.target_length] = 0;
        if (createEntryLink(extract_fd, link_path, link_target) != 0) {
            int error = errno;
            fprintf(stderr, "Error, failed to create the link '%s/%s'.\n%s\n", extract_dir, link_path,
                    strerror(error));
            endRefused(2);
        }
    }
}

// ---------------------------------------------------------------------------
// Signals and child
// ---------------------------------------------------------------------------

// Every signal whose default action ends a process and that a process may
// catch: the terminal's and a supervisor's, the timers' and limits' (an
// interval timer and the resource limits survive the exec that started the
// launcher), SIGPIPE, and the system's own (Linux: SIGPOLL, SIGSTKFLT,
// SIGPWR and the real-time ones). The faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS) are not: they mean the launcher itself
// is broken, and a blocked fault kills at once anyway.
static void takeStopRequests() {
    static const int HANDLED[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPIPE};
    static const size_t POSIX_COUNT = sizeof(HANDLED) / sizeof(HANDLED[0]);
    sigemptyset(&run_signals);
    for (size_t i = 0;; i++) {
        int sig = i < POSIX_COUNT ? HANDLED[i] : systemRunSignal(i - POSIX_COUNT);
        if (sig == 0) {
            break;
        }
        if (!signalIgnored(sig)) {
            addSignal(&run_signals, sig);
        }
    }
    // An ignored SIGCHLD would reap the child by itself, and waitpid would
    // never see how it ended.
    signal(SIGCHLD, SIG_DFL);
    sigset_t blocked = run_signals;
    sigaddset(&blocked, SIGCHLD);
    maskSignals(SIG_BLOCK, &blocked, &original_mask);
    guardReservedSignals(&run_signals);
}

// The launcher itself runs with umask 0, so that what it creates has
// exactly the mode it asks for (0700): a umask of 0177 made the extraction
// directory unsearchable, and 0077 or more took the program's execute bit.
// The caller's is kept for the child.
static void takeFileModes() {
    caller_umask = umask(0);
}

// The one line for an exec that failed, naming the cause.
static void reportExecFailure(int error) {
    const char *cause;
    switch (error) {
    case ENOENT:
        cause = "its interpreter or dynamic loader was not found";
        break;
    case ENOEXEC:
        cause = "it is not in a format this system can run";
        break;
    case EACCES: {
        // The hint only where it is the cause: the files' modes are the
        // launcher's own, so noexec is the usual one, but not the only one
        // (a security module, an interpreter that may not be run).
        if (mountedNoExec(extract_fd)) {
            cause = "permission denied; the temporary directory is mounted noexec, set TMPDIR to a directory "
                    "where programs may run";
        } else {
            cause = "permission denied";
        }
        break;
    }
    default:
        cause = "the system refused it";
        break;
    }
    fprintf(stderr, "Error, failed to run the unpacked program '%s': %s (%s).\n", launch_path, cause,
            strerror(error));
    fflush(stderr);
}

// Whether the program is a script ("#!"). Started through a descriptor, a
// script would reach its interpreter as /dev/fd/<n>/<its path>, which Perl
// takes for "the script is descriptor n", and which every interpreter shows
// as its $0: a script is started by its full path instead (startProgram).
static bool programIsScript() {
    int fd = openat(extract_fd, launch_entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The exec meets the same failure and reports it.
        return false;
    }
    char start[2];
    bool script = pread(fd, start, sizeof(start), 0) == (ssize_t)sizeof(start) && start[0] == '#' && start[1] == '!';
    close(fd);
    return script;
}

// The full path of a script (the program when it is one), as its
// interpreter gets it.
static char script_path[PATH_CAPACITY + ENTRY_PATH_CAPACITY];

// A script is started by its path, which the kernel hands to the
// interpreter: that path must lead to the launcher's own tree. What could
// make it lead elsewhere is a rename of the tree or of a folder on its way.
// Inside the tree (mode 0700) only the user can rename anything; the tree
// lies in a temporary directory that the launcher refused unless only the
// user or root can rename entries there (not writable by others, or
// sticky, and owned by the user or root), or in the user's own cache root
// (mode 0700, checked likewise). So only the user and root could move it
// between this check and the exec, and they could change the program
// anyway. The check closes what remains: the unpacked folder's path still
// names the very directory the launcher holds open.
static bool placeScriptPath() {
    struct stat held, named;
    int written = snprintf(script_path, sizeof(script_path), "%s/%s", directory_path, launch_entry);
    if (written < 0 || (size_t)written >= sizeof(script_path)) {
        endAbnormally();
    }
    if (fstat(extract_fd, &held) != 0 || stat(directory_path, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        fprintf(stderr,
                "Error, failed to run the unpacked program '%s': its folder was moved or replaced after it was "
                "unpacked.\n",
                launch_path);
        fflush(stderr);
        return false;
    }
    return true;
}

// Written by the vfork child, which shares the launcher's memory until its
// exec succeeds or it ends: the exec's error, 0 when it ran.
static volatile int exec_error;
// The launcher's pid, for the child to tell whether it has lost its parent.
static pid_t launcher_pid;

// Starts the program with argv, unchanged, in the launcher's process group
// and session, with the caller's signal mask and umask. A program is named
// relative to the extraction directory's descriptor, never by its path: a
// directory renamed meanwhile and replaced by another of that name cannot
// substitute another program. A script is named by its path, checked
// (placeScriptPath). A vfork child, as posix_spawn does it (which cannot
// start relative to a descriptor): the decoder's 128 MiB window is not
// copied. The child ends with the launcher, as the program started
// directly would end with a killed process group or parent's kill: called
// on the main thread, which lives until the launcher ends. Returns the
// child's pid, or -1 after reporting.
static pid_t startProgram(char **argv) {
    bool script = programIsScript();
    if (script && !placeScriptPath()) {
        return -1;
    }
    launcher_pid = getpid();
    exec_error = 0;
    pid_t child = vfork();
    if (child == 0) {
        // Only system calls here, on the launcher's stack and memory: no
        // signal handler is installed that could run in between. Neither
        // call can fail with these arguments; umask cannot fail at all.
        dropReservedSignalGuard();
        maskSignals(SIG_SETMASK, &original_mask, NULL);
        umask(caller_umask);
        if (!endWithParent(launcher_pid)) {
            // The launcher was killed before the request took: end as it
            // would have made the child end.
            _exit(128 + SIGKILL);
        }
        if (script) {
            execve(script_path, argv, environ);
        } else {
            executeAt(extract_fd, launch_entry, argv, environ);
        }
        exec_error = errno;
        _exit(127);
    }
    if (child < 0) {
        reportExecFailure(errno);
        return -1;
    }
    if (exec_error != 0) {
        int error = exec_error;
        // Reaped, so that it does not linger as a zombie; its status says
        // nothing more.
        waitpid(child, NULL, 0);
        reportExecFailure(error);
        return -1;
    }
    return child;
}

// Whether a signal that the launcher received while the child runs is
// passed on. Not when the child has it already: one a terminal sent to the
// whole foreground group (SIGINT and SIGQUIT typed, SIGHUP of a hang-up:
// sent by the kernel), or one the child sent itself. A signal that a
// process sent to the launcher alone reaches nobody else. The signals of the launcher's own interval timers come from
// the kernel too, to the launcher alone: the timers, inherited across the
// exec that started it, were meant for the program. Its own CPU and file
// size limits are not passed on: the program has the same limits itself.
static bool isForwarded(int sig, const siginfo_t *info, pid_t child) {
    if (sentByKernel(info)) {
        return sig == SIGALRM || sig == SIGVTALRM || sig == SIGPROF;
    }
    return info->si_pid != child;
}

// The program's own full path as its argv[0] when the payload gives it
// fixed arguments.
static char program_path[PATH_CAPACITY + ENTRY_PATH_CAPACITY];
// The fixed arguments and variables, expanded: they must live until the
// exec, the variables in the environment itself (putenv).
static char option_texts[OPTIONS_RECORD_LIMIT][OPTION_TEXT_LIMIT + 1];

// extract_dir, made full against the current directory when TMPDIR is
// relative: the program may change its directory before it uses the path.
static bool placeDirectoryPath() {
    size_t length = 0;
    if (extract_dir[0] != '/') {
        if (getcwd(directory_path, sizeof(directory_path)) == NULL) {
            reportSystemError("Error, failed to find the current directory for " DIRECTORY_VARIABLE ".");
            return false;
        }
        length = strlen(directory_path);
        if (length < sizeof(directory_path) - 1 && directory_path[length - 1] != '/') {
            directory_path[length++] = '/';
        }
    }
    int written = snprintf(directory_path + length, sizeof(directory_path) - length, "%s", extract_dir);
    if (written < 0 || (size_t)written >= sizeof(directory_path) - length) {
        fprintf(stderr, "Error, the unpacked folder's full path is longer than %d bytes.\n", PATH_CAPACITY - 1);
        return false;
    }
    return true;
}

// The one line for an option text that its expansion (and, for a list
// variable, the value it is joined to) makes too long.
static void reportTooLong(const char *what, size_t index) {
    fprintf(stderr, "Error, %s %zu of '%s' is longer than %d bytes once {dir} is expanded; nothing was started.\n",
            what, index + 1, own_path, OPTION_TEXT_LIMIT);
    fflush(stderr);
}

// A list variable's "NAME=VALUE" in text (VALUE expanded, value_length
// bytes at text + head) joined to the value that NAME has at this point
// (the caller's, or a variable's of the payload before it), with ':'
// between: VALUE before it for LIST_VARIABLE_PREPEND, after it for
// LIST_VARIABLE_APPEND. An unset or empty one leaves VALUE alone: an empty
// element of a list has a meaning of its own (PATH's current folder).
// false when the whole does not fit OPTION_TEXT_LIMIT.
static bool joinListValue(unsigned mode, char *text, size_t head, size_t value_length) {
    // getenv needs the name alone; the '=' comes back right after.
    text[head - 1] = 0;
    const char *had = getenv(text);
    text[head - 1] = '=';
    size_t had_length = had != NULL ? strlen(had) : 0;
    if (had_length == 0) {
        return true;
    }
    if (had_length >= OPTION_TEXT_LIMIT - head - value_length) {
        return false;
    }
    // The part after the ':' moves (or is copied) into place, then the
    // caller's value goes in front when VALUE is appended.
    bool prepend = mode == LIST_VARIABLE_PREPEND;
    char *value = text + head;
    size_t first_length = prepend ? value_length : had_length;
    memmove(value + first_length + 1, prepend ? had : value, (prepend ? had_length : value_length) + 1);
    if (!prepend) {
        memcpy(value, had, had_length);
    }
    value[first_length] = ':';
    return true;
}

// What the program starts with besides the launcher's own environment:
// DIRECTORY_VARIABLE, BINARY_VARIABLE, then the payload's variables in order; and its argv,
// which is the caller's unchanged unless the payload has fixed arguments:
// then [program's full path, fixed arguments, caller's argv[1]...]. Returns
// that argv, or NULL after one line when an expanded text is too long or the
// system refuses (nothing has been started).
static char **prepareProgramStart(char **argv) {
    if (!placeDirectoryPath()) {
        return NULL;
    }
    if (setenv(DIRECTORY_VARIABLE, directory_path, 1) != 0) {
        reportSystemError("Error, failed to set " DIRECTORY_VARIABLE " for the child.");
        return NULL;
    }
    // own_path is what /proc/self/exe resolves to; when it could not be
    // read it is that name itself, which names another file in the child.
    if (own_path[0] == '/' && strcmp(own_path, "/proc/self/exe") != 0 && setenv(BINARY_VARIABLE, own_path, 1) != 0) {
        reportSystemError("Error, failed to set " BINARY_VARIABLE " for the child.");
        return NULL;
    }
    size_t directory_length = strlen(directory_path);
    size_t used = 0;
    for (size_t i = 0; i < option_variable_count; i++, used++) {
        const OptionText *variable = &option_variables[i];
        char *text = option_texts[used];
        // The name and its '=' as they are, then the value expanded.
        size_t head = variable->name_length + 1;
        memcpy(text, variable->text, head);
        size_t value_length = expandOptionText(variable->text + head, variable->length - head, directory_path,
                                               directory_length, text + head, sizeof(option_texts[used]) - head);
        if (value_length == EXPANSION_TOO_LONG ||
            (variable->list_mode != VARIABLE_REPLACES &&
             !joinListValue(variable->list_mode, text, head, value_length))) {
            reportTooLong("variable", i);
            return NULL;
        }
        if (putenv(text) != 0) {
            reportSystemError("Error, failed to set a variable of the payload for the child.");
            return NULL;
        }
    }
    if (option_argument_count == 0) {
        return argv;
    }

    size_t caller_count = 0;
    while (argv[caller_count] != NULL) {
        caller_count++;
    }
    size_t callers = caller_count > 0 ? caller_count - 1 : 0;
    // As many of the caller's as the kernel passed in, so the array cannot
    // have a fixed size; allocated once, for the exec, and kept.
    static char **child_argv;
    child_argv = (char **)malloc((1 + option_argument_count + callers + 1) * sizeof(char *));
    if (child_argv == NULL) {
        fputs("Error, not enough memory for the program's arguments.\n", stderr);
        return NULL;
    }
    int written = snprintf(program_path, sizeof(program_path), "%s/%s", directory_path, launch_entry);
    if (written < 0 || (size_t)written >= sizeof(program_path)) {
        endAbnormally();
    }
    size_t count = 0;
    child_argv[count++] = program_path;
    for (size_t i = 0; i < option_argument_count; i++, used++) {
        const OptionText *argument = &option_arguments[i];
        if (expandOptionText(argument->text, argument->length, directory_path, directory_length, option_texts[used],
                             sizeof(option_texts[used])) == EXPANSION_TOO_LONG) {
            reportTooLong("fixed argument", i);
            return NULL;
        }
        child_argv[count++] = option_texts[used];
    }
    for (size_t i = 1; i < caller_count; i++) {
        child_argv[count++] = argv[i];
    }
    child_argv[count] = NULL;
    return child_argv;
}

// Starts the program with program_argv (prepareProgramStart's) and waits
// for it, forwarding what is sent to the launcher; returns its wait status,
// or -1 when it could not be started.
static int launchChild(char **program_argv) {
    // After the payload's variables, as on Windows: PARENT_VARIABLE is the
    // launcher's own and no variable of a payload replaces it.
    char parent_id[32];
    snprintf(parent_id, sizeof(parent_id), "%d", (int)getpid());
    if (setenv(PARENT_VARIABLE, parent_id, 1) != 0) {
        reportSystemError("Error, failed to set " PARENT_VARIABLE " for the child.");
        return -1;
    }
    pid_t child = startProgram(program_argv);
    if (child < 0) {
        return -1;
    }

    sigset_t waited = run_signals;
    sigaddset(&waited, SIGCHLD);
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            // Cannot happen for our own child; as Windows: status 1.
            return 1 << 8;
        }
        siginfo_t info;
        int sig = takeSignal(&waited, &info, NULL);
        if (sig <= 0 || sig == SIGCHLD || !isForwarded(sig, &info, child)) {
            continue;
        }
        // Not examined: a child that has just ended has no use for it. A
        // real-time signal's value is not passed on.
        kill(child, sig);
    }
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// Every entry into extract_fd, which exists and is the run's own, then the
// payload's links. The core's reader runs on this thread, the entry files
// are written on the writer's (EntryFiles.h); a signal that came
// meanwhile ends the run here.
static void unpackEntries() {
    startEntryWriter(extract_fd, endOnEntryFailure);
    extractEntries();
    finishEntryWriter();
    createLinks();
    stopOnSignal();
}

// The decoder for an unpack: allocated once, and started on the stream
// again when an unpack into the cache came before (another start published
// first, and its entry is unusable after all).
static void prepareDecoder() {
    if (dctx == NULL) {
        initDecoder();
        return;
    }
    locatePayload();
    restartDecoder();
    readPayloadOptions();
}

// The run's tree from the cache, held until the launcher ends; false when
// the run unpacks afresh instead, as without a cache key. A start that
// finds its entry complete decodes nothing and allocates no decoder.
static bool takeCachedTree() {
    for (int attempt = 0; attempt < 3; attempt++) {
        CacheDir dir;
        CacheStart start = openCache(own_path, cache_key, &dir);
        if (start == CACHE_START_FRESH) {
            return false;
        }
        size_t name_length = strlen(dir.name);
        if (name_length >= sizeof(extract_name) && start == CACHE_START_UNPACK) {
            endAbnormally();
        }
        temp_fd = dir.parent_fd;
        extract_fd = dir.fd;
        memcpy(extract_dir, dir.path, strlen(dir.path) + 1);
        if (start == CACHE_START_REUSE) {
            memcpy(launch_entry, dir.program, strlen(dir.program) + 1);
            placeLaunchPath();
            return true;
        }
        // A working folder: removed like a fresh tree if the run ends
        // before it is published.
        memcpy(extract_name, dir.name, name_length + 1);
        extract_dir_created = true;
        prepareDecoder();
        recording_cache = true;
        unpackEntries();
        requireProgram();
        recording_cache = false;
        switch (publishCacheEntry(&dir)) {
        case CACHE_PUBLISHED:
            extract_dir_created = false;
            memcpy(extract_dir, dir.path, strlen(dir.path) + 1);
            placeLaunchPath();
            return true;
        case CACHE_KEPT_PRIVATE:
            return true;
        case CACHE_FULL:
            // The manifest is part of the unpack: its full disk ends the run
            // as any file's does, with the working folder removed.
            fprintf(stderr, "Error, failed to write '%s/%s': %s.\n", extract_dir, CACHE_MANIFEST_PART_NAME,
                    strerror(dir.error));
            endRefused(2);
        case CACHE_LOST:
            extract_dir_created = false;
            extract_fd = -1;
            launch_path[0] = 0;
            break;
        }
    }
    return false;
}

// The tree goes, then the launcher ends as the child ended: by its signal,
// or with its status; 1 when no child ran.
static int teardownRun(int child_status) {
    removeExtractDir();
    if (child_status < 0) {
        return 1;
    }
    if (WIFSIGNALED(child_status)) {
        endBySignal(WTERMSIG(child_status));
    }
    return WEXITSTATUS(child_status);
}

int main(int argc, char **argv) {
    (void)argc;
    takeStopRequests();
    takeFileModes();
    int status = openOwnFile();
    if (status != 0) {
        return status;
    }
    // Before the directory is made, unlike on Windows: a file without a
    // payload leaves nothing behind.
    locatePayload();
    // The options come before the directory: a payload this launcher cannot
    // run leaves nothing. The decoder's input window alone reads them; its
    // output window waits until the run unpacks (a start from the cache
    // allocates none).
    initInputWindow();
    readPayloadOptions();
    // A payload with a cache key runs from its cache entry where it can
    // (Cache.h), which takes the steps from the temporary directory to
    // the program rule; otherwise it unpacks into a fresh tree.
    if (cache_key == NULL || !takeCachedTree()) {
        // Before the directory: a machine without the memory for the
        // decoder leaves nothing.
        prepareDecoder();
        status = openTempDirectory();
        if (status != 0) {
            return status;
        }
        // Before the run's own directory, unlike on Windows (whose sweep
        // puts trees aside under this run's name, which it must hold
        // first): on a full disk the trees of killed runs may hold the
        // space that the directory itself needs.
        sweepKilledRuns(temp_fd, &run_signals);
        status = createExtractDirectory();
        if (status != 0) {
            return status;
        }
        unpackEntries();
        requireProgram();
    }
    char **program_argv = prepareProgramStart(argv);
    int child_status = program_argv != NULL ? launchChild(program_argv) : -1;
    return teardownRun(child_status);
}
