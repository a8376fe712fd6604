// The child: the signals that end the run, its environment and arguments,
// its start and the wait for it.

#define INTERNAL_CHECK_FILE "posix_src/Child"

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
// Signals and child
// ---------------------------------------------------------------------------

// Every signal whose default action ends a process and that a process may
// catch: the terminal's and a supervisor's, the timers' and limits' (an
// interval timer and the resource limits survive the exec that started the
// launcher), SIGPIPE, and the system's own (Linux: SIGPOLL, SIGSTKFLT,
// SIGPWR and the real-time ones). The faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS) are not: they mean the launcher itself
// is broken, and a blocked fault kills at once anyway.
void takeStopRequests() {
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
void takeFileModes() {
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
char **prepareProgramStart(char **argv) {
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
int launchChild(char **program_argv) {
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
