#define _GNU_SOURCE
/* The child that the Linux launcher tests pack: it reports what it was
 * given and then does what its environment asks, since its argv is what
 * the tests examine.
 *
 *   ONEFILE_PROBE_REPORT  file to write the report to: one "key hex" line
 *                         per item (arg, parent, cwd, exe, pid, pgid,
 *                         sid, uid, euid, umask in octal, blocked and
 *                         ignored: the signal numbers of the mask and of
 *                         the ignored dispositions it started with,
 *                         comma-separated, and env: every "NAME=VALUE" of
 *                         the environment, in order)
 *   ONEFILE_PROBE_WAIT    1: after the report, create REPORT.ready and wait
 *                         for signals; SIGTERM, SIGHUP, SIGUSR1, SIGUSR2
 *                         are noted in REPORT.signals; SIGTERM then ends
 *                         the wait
 *   ONEFILE_PROBE_CATCH   signal numbers, comma-separated: noted as well
 *                         while waiting, instead of their default action
 *   ONEFILE_PROBE_HOLD    1: leave a grandchild behind that keeps the
 *                         unpacked program and its folder open for 30 s;
 *                         its pid is reported as "holder"
 *   ONEFILE_PROBE_STAT    1: a "stat" line for every file and folder
 *                         below the probe's folder, in the report:
 *                         "<relative path> <mode in octal> <mtime s>
 *                         <mtime ns>", hex-encoded as the other lines
 *   ONEFILE_PROBE_SIGNAL  n: end by signal n (default action)
 *   ONEFILE_PROBE_EXIT    n: the exit status (default 0)
 *
 * Trees for the launcher to remove, made in the probe's folder after the
 * report, and then REPORT.made created:
 *   ONEFILE_PROBE_DEPTH   n: a chain of n nested folders "d", each holding
 *                         a file "f"
 *   ONEFILE_PROBE_FILES   n: n files in a folder "wide"
 *   ONEFILE_PROBE_LINKS   folder outside: in the probe's folder and at
 *                         every level of the chain, symlinks "to_folder" and
 *                         "to_file" (FOLDER/kept.txt) and a hard link "hard"
 *                         to FOLDER/kept.txt
 *   ONEFILE_PROBE_FANOUT  n: in the probe's folder and at every level of
 *                         the chain, n folders "w<i>", each holding a file
 *                         "f", the links (with LINKS) and a folder "s" with
 *                         a file "f"
 *   ONEFILE_PROBE_BIND    folder outside: bind-mounted on a new folder "mnt"
 *                         at the bottom of the chain (or in the probe's
 *                         folder), and left mounted
 */
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

static FILE *report;
static char signals_path[4096];
static volatile sig_atomic_t terminated;

static void hexLine(const char *key, const char *value) {
    fprintf(report, "%s ", key);
    for (const unsigned char *p = (const unsigned char *)value; *p != 0; p++) {
        fprintf(report, "%02x", *p);
    }
    fputc('\n', report);
}

static void numberLine(const char *key, long value) {
    char text[32];
    snprintf(text, sizeof(text), "%ld", value);
    hexLine(key, text);
}

static void noteSignal(int sig) {
    int fd = open(signals_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        char line[16];
        int length = snprintf(line, sizeof(line), "%d\n", sig);
        if (write(fd, line, (size_t)length) < 0) {
            /* nothing to do about it in a handler */
        }
        close(fd);
    }
    if (sig == SIGTERM) {
        terminated = 1;
    }
}

static void hold(const char *exe) {
    pid_t holder = fork();
    if (holder != 0) {
        numberLine("holder", holder);
        return;
    }
    int file = open(exe, O_RDONLY);
    char folder[4096];
    snprintf(folder, sizeof(folder), "%s", exe);
    char *slash = strrchr(folder, '/');
    if (slash != NULL) {
        *slash = 0;
    }
    int directory = open(folder, O_RDONLY | O_DIRECTORY);
    if (chdir(folder) != 0) {
        _exit(1);
    }
    /* Out of the launcher's wait and off the test's pipes: the test ends
     * this one itself. */
    setsid();
    int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, 0);
    dup2(nothing, 1);
    dup2(nothing, 2);
    sleep(30);
    (void)file;
    (void)directory;
    _exit(0);
}

static void fail(const char *what) {
    fprintf(stderr, "probe: %s: %s\n", what, strerror(errno));
    exit(98);
}

static void makeFile(int folder, const char *name) {
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) {
        fail("create a file");
    }
}

static void makeLinks(int folder, const char *outside) {
    char target[4096];
    snprintf(target, sizeof(target), "%s/kept.txt", outside);
    if (symlinkat(outside, folder, "to_folder") != 0 || symlinkat(target, folder, "to_file") != 0 ||
        linkat(AT_FDCWD, target, folder, "hard", 0) != 0) {
        fail("make the links");
    }
}

static void makeFanout(int folder, long count, const char *links) {
    for (long i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof(name), "w%ld", i);
        if (mkdirat(folder, name, 0700) != 0) {
            fail("create a fanout folder");
        }
        int wide = openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (wide < 0 || mkdirat(wide, "s", 0700) != 0) {
            fail("fill a fanout folder");
        }
        int sub = openat(wide, "s", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) {
            fail("open a fanout folder");
        }
        makeFile(wide, "f");
        makeFile(sub, "f");
        if (links != NULL) {
            makeLinks(wide, links);
        }
        close(sub);
        close(wide);
    }
}

/* Relative to descriptors all the way: the chain is far longer than
 * PATH_MAX. */
/* The probe's own file: /proc/self/exe, else the file that maps its code.
 * qemu-user answers /proc/self/exe from the path the program was started
 * by, which it cannot resolve when that is /proc/self/fd/<n>/<name> and the
 * exec closed n (the launcher's start without execveat); the mapped file is
 * the kernel's own record of the same file. */
static ssize_t ownPath(char *path, size_t capacity) {
    ssize_t length = readlink("/proc/self/exe", path, capacity - 1);
    if (length > 0) {
        path[length] = 0;
        return length;
    }
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) {
        return -1;
    }
    uintptr_t code = (uintptr_t)&ownPath;
    char line[4096 + 128];
    length = -1;
    while (length < 0 && fgets(line, sizeof(line), maps) != NULL) {
        unsigned long start, end;
        int name_at = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &name_at) >= 2 && name_at > 0 &&
            code >= start && code < end && line[name_at] == '/') {
            line[strcspn(line, "\n")] = 0;
            length = (ssize_t)snprintf(path, capacity, "%s", line + name_at);
        }
    }
    fclose(maps);
    return length;
}

static void makeTrees(const char *exe) {
    const char *depth_text = getenv("ONEFILE_PROBE_DEPTH");
    const char *files_text = getenv("ONEFILE_PROBE_FILES");
    const char *links = getenv("ONEFILE_PROBE_LINKS");
    const char *bind = getenv("ONEFILE_PROBE_BIND");
    const char *fanout_text = getenv("ONEFILE_PROBE_FANOUT");
    long fanout = fanout_text != NULL ? atol(fanout_text) : 0;
    char folder_path[4096];
    snprintf(folder_path, sizeof(folder_path), "%s", exe);
    char *slash = strrchr(folder_path, '/');
    if (slash != NULL) {
        *slash = 0;
    }
    int folder = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        fail("open the folder");
    }
    if (files_text != NULL) {
        long files = atol(files_text);
        if (mkdirat(folder, "wide", 0700) != 0) {
            fail("create the wide folder");
        }
        int wide = openat(folder, "wide", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (wide < 0) {
            fail("open the wide folder");
        }
        for (long i = 0; i < files; i++) {
            char name[32];
            snprintf(name, sizeof(name), "%ld", i);
            makeFile(wide, name);
        }
        close(wide);
    }
    if (links != NULL) {
        makeLinks(folder, links);
    }
    makeFanout(folder, fanout, links);
    int level = dup(folder);
    long depth = depth_text != NULL ? atol(depth_text) : 0;
    for (long i = 0; i < depth; i++) {
        if (mkdirat(level, "d", 0700) != 0) {
            fail("create a level of the chain");
        }
        int next = openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            fail("open a level of the chain");
        }
        close(level);
        level = next;
        makeFile(level, "f");
        if (links != NULL) {
            makeLinks(level, links);
        }
        makeFanout(level, fanout, links);
    }
    if (bind != NULL) {
        char point[64];
        if (mkdirat(level, "mnt", 0700) != 0) {
            fail("create the mount point");
        }
        snprintf(point, sizeof(point), "/proc/self/fd/%d/mnt", level);
        if (mount(bind, point, NULL, MS_BIND, NULL) != 0) {
            fail("bind-mount");
        }
    }
    close(level);
    close(folder);
}

// The signals it started with blocked and ignored, before it installs any
// handler of its own.
static void signalLines(void) {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, NULL, &blocked);
    char masked[1024] = "";
    char ignored[1024] = "";
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction action;
        char number[16];
        snprintf(number, sizeof(number), "%d", sig);
        if (sigismember(&blocked, sig) == 1) {
            strcat(masked, masked[0] != 0 ? "," : "");
            strcat(masked, number);
        }
        if (sigaction(sig, NULL, &action) == 0 && action.sa_handler == SIG_IGN) {
            strcat(ignored, ignored[0] != 0 ? "," : "");
            strcat(ignored, number);
        }
    }
    hexLine("blocked", masked);
    hexLine("ignored", ignored);
}

static size_t stat_prefix;

static int statLine(const char *path, const struct stat *st, int type, struct FTW *where) {
    (void)type;
    if (where->level == 0) {
        return 0;
    }
    char line[4200];
    snprintf(line, sizeof(line), "%s %o %lld %ld", path + stat_prefix, (unsigned)(st->st_mode & 07777),
             (long long)st->st_mtim.tv_sec, (long)st->st_mtim.tv_nsec);
    hexLine("stat", line);
    return 0;
}

// Every file and folder below the probe's own, without following links.
static void statTree(const char *exe) {
    char folder[4096];
    snprintf(folder, sizeof(folder), "%s", exe);
    char *slash = strrchr(folder, '/');
    if (slash == NULL) {
        return;
    }
    *slash = 0;
    stat_prefix = strlen(folder) + 1;
    nftw(folder, statLine, 16, FTW_PHYS);
}

int main(int argc, char **argv) {
    const char *report_path = getenv("ONEFILE_PROBE_REPORT");
    const char *exit_text = getenv("ONEFILE_PROBE_EXIT");
    const char *signal_text = getenv("ONEFILE_PROBE_SIGNAL");
    const char *wait_text = getenv("ONEFILE_PROBE_WAIT");
    const char *hold_text = getenv("ONEFILE_PROBE_HOLD");
    int status = exit_text != NULL ? atoi(exit_text) : 0;

    if (report_path != NULL) {
        report = fopen(report_path, "w");
        if (report == NULL) {
            return 99;
        }
        for (int i = 0; i < argc; i++) {
            hexLine("arg", argv[i]);
        }
        const char *parent = getenv("ZALTEN_ONEFILE_PARENT");
        if (parent != NULL) {
            hexLine("parent", parent);
        }
        char text[4096];
        if (getcwd(text, sizeof(text)) != NULL) {
            hexLine("cwd", text);
        }
        ssize_t length = ownPath(text, sizeof(text));
        if (length > 0) {
            hexLine("exe", text);
            if (hold_text != NULL && strcmp(hold_text, "1") == 0) {
                fflush(report);
                hold(text);
            }
        }
        const char *stat_text = getenv("ONEFILE_PROBE_STAT");
        if (length > 0 && stat_text != NULL && strcmp(stat_text, "1") == 0) {
            statTree(text);
        }
        numberLine("pid", (long)getpid());
        for (char **variable = environ; *variable != NULL; variable++) {
            hexLine("env", *variable);
        }
        numberLine("pgid", (long)getpgrp());
        numberLine("sid", (long)getsid(0));
        numberLine("uid", (long)getuid());
        numberLine("euid", (long)geteuid());
        mode_t mask = umask(0);
        umask(mask);
        char mask_text[8];
        snprintf(mask_text, sizeof(mask_text), "%03o", (unsigned)mask);
        hexLine("umask", mask_text);
        signalLines();
        fclose(report);
        if (length > 0) {
            makeTrees(text);
            char made[4096];
            snprintf(made, sizeof(made), "%s.made", report_path);
            int fd = open(made, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    if (wait_text != NULL && strcmp(wait_text, "1") == 0 && report_path != NULL) {
        snprintf(signals_path, sizeof(signals_path), "%s.signals", report_path);
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = noteSignal;
        sigaction(SIGTERM, &action, NULL);
        sigaction(SIGHUP, &action, NULL);
        sigaction(SIGUSR1, &action, NULL);
        sigaction(SIGUSR2, &action, NULL);
        const char *catch_text = getenv("ONEFILE_PROBE_CATCH");
        for (const char *at = catch_text; at != NULL && *at != 0;) {
            char *end;
            long sig = strtol(at, &end, 10);
            if (end == at) {
                return 98;
            }
            sigaction((int)sig, &action, NULL);
            at = *end == ',' ? end + 1 : end;
        }
        char ready[4096];
        snprintf(ready, sizeof(ready), "%s.ready", report_path);
        int fd = open(ready, O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) {
            close(fd);
        }
        while (!terminated) {
            pause();
        }
    }

    if (signal_text != NULL) {
        int sig = atoi(signal_text);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return status;
}
