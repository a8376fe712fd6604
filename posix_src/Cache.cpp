#include "Cache.h"

#include "CacheRules.h"
#include "Directories.h"
#include "Platform.h"
#include "Removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define CACHE_VARIABLE "ZALTEN_ONEFILE_CACHE_DIR"

static char root_path[CACHE_PATH_CAPACITY];
static int root_fd = -1;
static char entry_name[CACHE_ENTRY_NAME_CAPACITY];
// The flocked descriptor of the tree the run holds.
static int lock_fd = -1;
// A trusted entry whose manifest did not verify: replaced once the new one
// is complete, if it is still the one under the entry's name then.
static bool entry_damaged;
// Whether this start renewed its entry's time, and sweeps the program's
// other versions (recheckVersionsLater).
static bool versions_due;
static dev_t damaged_dev;
static ino_t damaged_ino;

static int manifest_fd = -1;
static ManifestBuffer manifest;
// The system's error when writing the manifest failed, 0 when it did not
// say (a write of nothing, a name of the payload's that clashes).
static int manifest_error;

// Only the user's own, and nobody else may change it: a group or others
// with write permission could swap its files for theirs.
static bool isTrusted(const struct stat *st) {
    return st->st_uid == geteuid() && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

static bool sameFile(const struct stat *a, const struct stat *b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool cacheRandomBits(unsigned char *bits) {
    return fillRandomBits(bits, CACHE_RANDOM_BYTES);
}

static bool joinPath(char *path, const char *folder, const char *name) {
    size_t folder_length = strlen(folder);
    size_t name_length = strlen(name);
    if (folder_length + 1 + name_length >= CACHE_PATH_CAPACITY) {
        return false;
    }
    memcpy(path, folder, folder_length);
    path[folder_length] = '/';
    memcpy(path + folder_length + 1, name, name_length + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Root
// ---------------------------------------------------------------------------

// The root's path, and whether its parent folder is one the launcher makes
// when missing (~/.cache, $XDG_CACHE_HOME): a root named by the variable
// must have its parent already. A set-user-ID launcher gets none of them
// (trustedVariable), and so no cache.
static bool findRootPath(bool *make_parent) {
    const char *value = trustedVariable(CACHE_VARIABLE);
    const char *suffix = "";
    *make_parent = false;
    if (value == NULL || value[0] == 0) {
        *make_parent = true;
        value = trustedVariable("XDG_CACHE_HOME");
        suffix = "/onefile";
        // The XDG rules: a relative path is to be ignored.
        if (value == NULL || value[0] != '/') {
            value = trustedVariable("HOME");
            suffix = "/.cache/onefile";
            if (value == NULL || value[0] != '/') {
                return false;
            }
        }
    }
    int length = snprintf(root_path, sizeof(root_path), "%s%s", value, suffix);
    if (length <= 0 || length >= (int)sizeof(root_path)) {
        return false;
    }
    while (length > 1 && root_path[length - 1] == '/') {
        root_path[--length] = 0;
    }
    return true;
}

// The parent is the user's own environment and opened as it is named; the
// root itself, which the launcher makes and checks, never through a link.
static bool openCacheRoot() {
    bool make_parent = false;
    if (!findRootPath(&make_parent)) {
        return false;
    }
    char parent[CACHE_PATH_CAPACITY];
    char *slash = strrchr(root_path, '/');
    const char *last = slash == NULL ? root_path : slash + 1;
    if (slash == NULL) {
        strcpy(parent, ".");
    } else if (slash == root_path) {
        strcpy(parent, "/");
    } else {
        memcpy(parent, root_path, (size_t)(slash - root_path));
        parent[slash - root_path] = 0;
    }
    if (last[0] == 0 || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        return false;
    }
    int parent_fd = openSearchableDirectory(AT_FDCWD, parent, true);
    if (parent_fd < 0 && errno == ENOENT && make_parent) {
        // One level only (~/.cache): the home folder itself must exist.
        if (mkdir(parent, 0700) != 0 && errno != EEXIST) {
            return false;
        }
        parent_fd = openSearchableDirectory(AT_FDCWD, parent, true);
    }
    if (parent_fd < 0) {
        return false;
    }
    // Exactly 0700: the launcher runs with umask 0.
    if (mkdirat(parent_fd, last, 0700) != 0 && errno != EEXIST) {
        close(parent_fd);
        return false;
    }
    root_fd = openat(parent_fd, last, DIRECTORY_FLAGS);
    close(parent_fd);
    // A root on a noexec mount can hold files but never run them: as
    // unusable as any other root, so the run unpacks afresh.
    struct stat root;
    if (root_fd < 0 || fstat(root_fd, &root) != 0 || !isTrusted(&root) || mountedNoExec(root_fd)) {
        if (root_fd >= 0) {
            close(root_fd);
            root_fd = -1;
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Manifest check
// ---------------------------------------------------------------------------

// The folders of the file checked last, each open for search only and
// without a link, level by level: the next file's folder shares most of them
// (the packer sorts a folder's files and subfolders together), so that
// checking opens about one folder per folder of the tree rather than every
// level of every file's path (bench/README.md). Deeper levels than
// CHECK_DEPTH are opened for each file.
#define CHECK_DEPTH 64
struct FolderChain {
    char path[CACHE_PATH_CAPACITY];
    // fds[i] is the folder that ends at ends[i] in path (levels 0 to
    // levels - 1); deep_fd one below CHECK_DEPTH levels.
    int fds[CHECK_DEPTH];
    size_t ends[CHECK_DEPTH];
    int levels;
    int deep_fd;
};

static void closeChainFrom(FolderChain *chain, int level) {
    while (chain->levels > level) {
        close(chain->fds[--chain->levels]);
    }
    if (chain->deep_fd >= 0) {
        close(chain->deep_fd);
        chain->deep_fd = -1;
    }
}

// The folder part of path (length bytes) inside the entry entry_fd: -1 when
// any of its levels is not a real directory.
static int openChainFolder(FolderChain *chain, int entry_fd, const char *path, size_t length) {
    if (length >= sizeof(chain->path)) {
        return -1;
    }
    // The levels that the folder checked last has too.
    int kept = 0;
    while (kept < chain->levels) {
        size_t end = chain->ends[kept];
        if (end > length || memcmp(chain->path, path, end) != 0 || (end < length && path[end] != '/')) {
            break;
        }
        kept++;
    }
    closeChainFrom(chain, kept);
    if (kept != 0 && chain->ends[kept - 1] == length) {
        return chain->fds[kept - 1];
    }
    memcpy(chain->path, path, length);
    chain->path[length] = 0;
    int at = kept == 0 ? entry_fd : chain->fds[kept - 1];
    size_t start = kept == 0 ? 0 : chain->ends[kept - 1] + 1;
    while (start <= length) {
        char *next = strchr(chain->path + start, '/');
        size_t end = next == NULL ? length : (size_t)(next - chain->path);
        chain->path[end] = 0;
        int fd = openSearchableDirectory(at, chain->path + start, false);
        if (end != length) {
            chain->path[end] = '/';
        }
        if (chain->deep_fd >= 0 && at == chain->deep_fd) {
            close(chain->deep_fd);
            chain->deep_fd = -1;
        }
        if (fd < 0) {
            closeChainFrom(chain, 0);
            return -1;
        }
        if (chain->levels < CHECK_DEPTH) {
            chain->fds[chain->levels] = fd;
            chain->ends[chain->levels] = end;
            chain->levels++;
        } else {
            chain->deep_fd = fd;
        }
        at = fd;
        start = end + 1;
    }
    return at;
}

// Whether name (a relative path, terminated) inside entry_fd is a regular
// file of size bytes, reached without a link, that its owner may read (and,
// for the program, execute): the launcher makes every file 0700, so a file
// without those bits was changed since, and an entry of such files would
// fail every start until it is unpacked again.
static bool isCompleteFile(FolderChain *chain, int entry_fd, const char *name, uint64_t size, bool program) {
    const char *slash = strrchr(name, '/');
    int folder_fd = entry_fd;
    if (slash != NULL) {
        folder_fd = openChainFolder(chain, entry_fd, name, (size_t)(slash - name));
        if (folder_fd < 0) {
            return false;
        }
    }
    struct stat file;
    return fstatat(folder_fd, slash == NULL ? name : slash + 1, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(file.st_mode) && (uint64_t)file.st_size == size && (file.st_mode & S_IRUSR) != 0 &&
           (!program || (file.st_mode & S_IXUSR) != 0);
}

// Up to eight threads, no more than there are CPUs (bench/README.md has
// the figures).
#define CHECK_THREADS 8

struct CheckPart {
    FolderChain chain;
    int entry_fd;
    const unsigned char *first; // its first record, checked to be well-formed
    uint32_t count;
    bool holds_program; // its first record is the manifest's first, the program
    bool complete;
    pthread_t thread;
    bool threaded;
};

static CheckPart check_parts[CHECK_THREADS];

static void *checkPart(void *argument) {
    holdReservedSignals();
    CheckPart *part = (CheckPart *)argument;
    part->chain.levels = 0;
    part->chain.deep_fd = -1;
    part->complete = true;
    const unsigned char *at = part->first;
    char path[CACHE_NAME_LIMIT + 1];
    for (uint32_t i = 0; i < part->count && part->complete; i++) {
        uint64_t size = 0;
        const unsigned char *name = NULL;
        size_t length = 0;
        at = nextManifestRecord(at, &size, &name, &length);
        memcpy(path, name, length);
        path[length] = 0;
        part->complete = isCompleteFile(&part->chain, part->entry_fd, path, size, part->holds_program && i == 0);
    }
    closeChainFrom(&part->chain, 0);
    return NULL;
}

// Checks every record of the entry's manifest against its files; the first
// one, the program, goes into program.
static bool verifyManifest(int entry_fd, char *program) {
    int fd = openat(entry_fd, CACHE_MANIFEST_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat file;
    void *map = MAP_FAILED;
    if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_size >= CACHE_MANIFEST_HEADER_SIZE &&
        file.st_size <= CACHE_MANIFEST_SIZE_LIMIT) {
        map = mmap(NULL, (size_t)file.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) {
        return false;
    }
    size_t size = (size_t)file.st_size;
    ManifestParts split;
    bool whole = splitManifest((const unsigned char *)map, size, 1, CACHE_NAME_LIMIT, CHECK_THREADS,
                               sysconf(_SC_NPROCESSORS_ONLN), &split);
    if (whole) {
        memcpy(program, split.program_name, split.program_length);
        program[split.program_length] = 0;
        int parts = split.parts;
        for (int k = 0; k < parts; k++) {
            CheckPart *part = &check_parts[k];
            part->entry_fd = entry_fd;
            part->holds_program = k == 0;
            part->first = split.first[k];
            part->count = split.count[k];
            // The first part on this thread; one that gets no thread too.
            part->threaded = k != 0 && startThread(&part->thread, checkPart, part) == 0;
        }
        for (int k = 0; k < parts; k++) {
            CheckPart *part = &check_parts[k];
            if (part->threaded) {
                pthread_join(part->thread, NULL);
            } else {
                checkPart(part);
            }
            whole = whole && part->complete;
        }
    }
    munmap(map, size);
    return whole;
}

// ---------------------------------------------------------------------------
// Removal of what no run holds
// ---------------------------------------------------------------------------

// Removes the member name of the root if it is the user's own real
// directory and no run holds it (and, with expired_only, it was not started
// for CACHE_ENTRY_MAX_AGE). A start that opened it meanwhile waits for the
// lock and then finds its name gone.
// Returns whether it tried the removal; *held (may be NULL) is set when a
// run holds it.
static bool removeUnheld(const char *name, bool expired_only, long long now, bool *held) {
    int fd = openat(root_fd, name, DIRECTORY_FLAGS);
    struct stat closed;
    if (fd < 0 && errno == EACCES && fstatat(root_fd, name, &closed, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(closed.st_mode) && closed.st_uid == geteuid() &&
        fchmodat(root_fd, name, (closed.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
        // The user's own, made unreadable: the owner may open it up (the
        // removal does the same inside), never through a link.
        fd = openat(root_fd, name, DIRECTORY_FLAGS);
    }
    if (fd < 0) {
        return false;
    }
    bool tried = false;
    struct stat opened;
    struct stat named;
    if (fstat(fd, &opened) == 0 && opened.st_uid == geteuid() &&
        (!expired_only || cacheEntryExpired(opened.st_mtime, now))) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (held != NULL) {
                *held = true;
            }
        } else if (fstatat(root_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(&opened, &named)) {
            // Its outcome is not examined: what stays is an entry that no
            // longer verifies, or a leftover that the next sweep meets again.
            removeOwnedTree(root_fd, name, NULL);
            tried = true;
        }
    }
    close(fd);
    return tried;
}

// A working folder is left over when its maker is gone (a kill during the
// first unpack); after a day its pid may belong to another process, and
// the lock alone decides.
static bool isLeftOver(long long pid, const char *name, long long now) {
    if (pid == (long long)getpid()) {
        return false;
    }
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    struct stat work;
    return fstatat(root_fd, name, &work, AT_SYMLINK_NOFOLLOW) == 0 && cacheSweepDue(work.st_mtime, now);
}

// A first start sweeps what was left over before it unpacks (on a full
// disk that may be the very space it needs), and the program's other
// versions once it has published its own. Listing errors end the sweep:
// it is a tidy-up only. Returns false when another version of the program
// stayed because a run holds it (recheckVersionsLater).
static bool sweepCache(CacheSweepScope scope) {
    bool versions_gone = true;
    DIR *listing = openListing(root_fd, ".");
    if (listing == NULL) {
        return versions_gone;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Leftovers are removed CACHE_LEFTOVER_REMOVALS at a time; more wait
    // for the next first start or daily sweep.
    int leftovers = 0;
    for (;;) {
        struct dirent *found = readdir(listing);
        if (found == NULL) {
            break;
        }
        long long pid = 0;
        CacheMember member = classifyCacheMember(found->d_name, entry_name, &pid);
        switch (cacheSweepTake(member, scope)) {
        case CACHE_TAKE_VERSION: {
            bool held = false;
            removeUnheld(found->d_name, false, now.tv_sec, &held);
            versions_gone = versions_gone && !held;
            break;
        }
        case CACHE_TAKE_LEFTOVER:
            if (leftovers < CACHE_LEFTOVER_REMOVALS &&
                (member != CACHE_MEMBER_WORK || isLeftOver(pid, found->d_name, now.tv_sec)) &&
                removeUnheld(found->d_name, false, now.tv_sec, NULL)) {
                leftovers++;
            }
            break;
        case CACHE_TAKE_EXPIRED:
            removeUnheld(found->d_name, true, now.tv_sec, NULL);
            break;
        case CACHE_TAKE_NOTHING:
            break;
        }
    }
    closedir(listing);
    return versions_gone;
}

// A version that a run still held when it was swept goes at a later start
// of this entry, once nothing holds it: the entry's time is set back so far
// that the next start renews it, and a start that renews its entry's time
// also sweeps the other versions (openCache). One listing of the root per
// start while the old run lasts, else once per CACHE_TOUCH_INTERVAL.
static void recheckVersionsLater(int entry_fd) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - CACHE_TOUCH_INTERVAL, 0}};
    // Not examined: a time that stays only waits for the next renewal.
    futimens(entry_fd, times);
}

// Whether a daily sweep is due; if so the mark is renewed first, so that
// starts at the same moment do not all sweep.
static bool takeDailySweep() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct stat mark;
    if (fstatat(root_fd, CACHE_SWEEP_MARK, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
        !cacheSweepDue(mark.st_mtime, now.tv_sec)) {
        return false;
    }
    int fd = openat(root_fd, CACHE_SWEEP_MARK, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Not examined: a mark that keeps its old time only makes the next
    // start sweep again.
    futimens(fd, NULL);
    close(fd);
    return true;
}

// ---------------------------------------------------------------------------
// Lookup and working folder
// ---------------------------------------------------------------------------

// A second descriptor of the held tree, for the run: its own open file, so
// that a script's interpreter, which inherits the run's descriptor, never
// shares the lock.
static bool openRunDescriptor(CacheDir *dir) {
    dir->fd = openat(lock_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir->fd >= 0;
}

static void releaseHeld() {
    if (lock_fd >= 0) {
        close(lock_fd);
        lock_fd = -1;
    }
}

static CacheStart makeWorkingFolder(CacheDir *dir) {
    sweepCache(CACHE_SWEEP_LEFT_OVER);
    if (!workFolderName(dir->name, (unsigned long)getpid()) || mkdirat(root_fd, dir->name, 0700) != 0) {
        return CACHE_START_FRESH;
    }
    lock_fd = openat(root_fd, dir->name, DIRECTORY_FLAGS);
    if (lock_fd < 0 || flock(lock_fd, LOCK_SH) != 0 || !joinPath(dir->path, root_path, dir->name) ||
        !openRunDescriptor(dir)) {
        releaseHeld();
        // What stays holds no lock and is swept as a leftover.
        removeOwnedTree(root_fd, dir->name, NULL);
        return CACHE_START_FRESH;
    }
    manifest_fd = openat(dir->fd, CACHE_MANIFEST_PART_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    startManifest(&manifest, manifest_fd < 0);
    manifest_error = manifest.failed ? errno : 0;
    dir->parent_fd = root_fd;
    return CACHE_START_UNPACK;
}

// The entry under entry_name, held and checked: REUSE, or the working
// folder that will replace or create it.
static CacheStart lookUpEntry(CacheDir *dir) {
    for (int attempt = 0; attempt < CACHE_LOOKUP_ATTEMPTS; attempt++) {
        int fd = openat(root_fd, entry_name, DIRECTORY_FLAGS);
        if (fd < 0) {
            return errno == ENOENT ? makeWorkingFolder(dir) : CACHE_START_FRESH;
        }
        struct stat entry;
        if (fstat(fd, &entry) != 0 || !isTrusted(&entry) || flock(fd, LOCK_SH) != 0) {
            close(fd);
            return CACHE_START_FRESH;
        }
        // Removed or replaced while the lock was awaited: look again.
        struct stat named;
        if (fstatat(root_fd, entry_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(&entry, &named)) {
            close(fd);
            continue;
        }
        lock_fd = fd;
        if (verifyManifest(fd, dir->program)) {
            if (!joinPath(dir->path, root_path, entry_name) || !openRunDescriptor(dir)) {
                releaseHeld();
                return CACHE_START_FRESH;
            }
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            if (cacheTouchDue(entry.st_mtime, now.tv_sec)) {
                // Not examined: an entry whose time stays old is at worst
                // unpacked again after its age is up.
                futimens(fd, NULL);
                versions_due = true;
            }
            strcpy(dir->name, entry_name);
            dir->parent_fd = root_fd;
            return CACHE_START_REUSE;
        }
        entry_damaged = true;
        damaged_dev = entry.st_dev;
        damaged_ino = entry.st_ino;
        releaseHeld();
        return makeWorkingFolder(dir);
    }
    return CACHE_START_FRESH;
}

CacheStart openCache(const char *own_path, const char *key, CacheDir *dir) {
    if (root_fd < 0 && !openCacheRoot()) {
        return CACHE_START_FRESH;
    }
    const char *base = strrchr(own_path, '/');
    base = base == NULL ? own_path : base + 1;
    cacheEntryName(base, strlen(base), key, entry_name);
    entry_damaged = false;
    char entry_path[CACHE_PATH_CAPACITY];
    if (!joinPath(entry_path, root_path, entry_name)) {
        return CACHE_START_FRESH;
    }
    versions_due = false;
    CacheStart start = lookUpEntry(dir);
    if (start == CACHE_START_REUSE && (takeDailySweep() ? !sweepCache(CACHE_SWEEP_DAILY)
                                                        : versions_due && !sweepCache(CACHE_SWEEP_VERSIONS))) {
        recheckVersionsLater(lock_fd);
    }
    return start;
}

// ---------------------------------------------------------------------------
// Manifest writing and publication
// ---------------------------------------------------------------------------

static void writeManifest(const unsigned char *data, size_t size) {
    size_t at = 0;
    while (!manifest.failed && at < size) {
        ssize_t written = write(manifest_fd, data + at, size - at);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        manifest.failed = written <= 0;
        // A write of nothing says no more than that the disk took nothing.
        manifest_error = written < 0 ? errno : written == 0 ? ENOSPC : 0;
        at += written > 0 ? (size_t)written : 0;
    }
}

void recordCacheFile(const char *relative_path, uint64_t size) {
    addManifestRecord(&manifest, relative_path, strlen(relative_path), size, writeManifest);
}

// The manifest complete under its name; false when it could not be
// written, or when the payload itself holds a file of the manifest's name.
static bool finishManifest(CacheDir *dir) {
    if (manifest_fd < 0) {
        return false;
    }
    writeManifest(manifest.bytes, manifest.used);
    manifest.used = 0;
    unsigned char header[CACHE_MANIFEST_HEADER_SIZE];
    putManifestHeader(header, manifest.count);
    bool written = !manifest.failed && manifest.count != 0;
    if (written) {
        ssize_t put = pwrite(manifest_fd, header, sizeof(header), 0);
        written = put == (ssize_t)sizeof(header);
        manifest_error = put < 0 ? errno : written ? 0 : ENOSPC;
    }
    struct stat own;
    struct stat named;
    struct stat clash;
    written = written && fstat(manifest_fd, &own) == 0 &&
              fstatat(dir->fd, CACHE_MANIFEST_PART_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(&own, &named) &&
              fstatat(dir->fd, CACHE_MANIFEST_NAME, &clash, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    // A close that fails (a full disk noticed late) leaves a manifest that
    // may be short: not published.
    if (close(manifest_fd) != 0 && written) {
        written = false;
        manifest_error = errno;
    }
    manifest_fd = -1;
    return written && renameat(dir->fd, CACHE_MANIFEST_PART_NAME, dir->fd, CACHE_MANIFEST_NAME) == 0;
}

static int renameNoReplace(const char *from, const char *to) {
    return renameWithoutReplacing(root_fd, from, to);
}

// The damaged entry that the new one replaces, renamed aside if it is
// still the one under the entry's name; "" when there is none.
static void setDamagedAside(char *aside) {
    aside[0] = 0;
    struct stat named;
    if (!entry_damaged || fstatat(root_fd, entry_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != damaged_dev || named.st_ino != damaged_ino) {
        return;
    }
    if (!asideName(aside) || renameNoReplace(entry_name, aside) != 0) {
        aside[0] = 0;
    }
}

CachePublish publishCacheEntry(CacheDir *dir) {
    if (!finishManifest(dir)) {
        dir->error = manifest_error;
        return manifest_error == ENOSPC || manifest_error == EDQUOT ? CACHE_FULL : CACHE_KEPT_PRIVATE;
    }
    char aside[CACHE_MEMBER_NAME_CAPACITY];
    setDamagedAside(aside);
    if (renameNoReplace(dir->name, entry_name) != 0) {
        if (errno != EEXIST) {
            return CACHE_KEPT_PRIVATE;
        }
        close(dir->fd);
        dir->fd = -1;
        releaseHeld();
        // What stays holds no lock and is swept as a leftover.
        removeOwnedTree(root_fd, dir->name, NULL);
        return CACHE_LOST;
    }
    strcpy(dir->name, entry_name);
    // Fits: openCache made sure of it.
    joinPath(dir->path, root_path, entry_name);
    if (aside[0] != 0) {
        removeUnheld(aside, false, 0, NULL);
    }
    if (!sweepCache(takeDailySweep() ? CACHE_SWEEP_DAILY : CACHE_SWEEP_VERSIONS)) {
        recheckVersionsLater(lock_fd);
    }
    return CACHE_PUBLISHED;
}
