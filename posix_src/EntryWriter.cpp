#define INTERNAL_CHECK_FILE "posix_src/EntryWriter"

#include "EntryWriter.h"

#include "InternalCheck.h"
#include "PayloadReader.h"
#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum SlotKind { SLOT_OPEN, SLOT_DATA, SLOT_DATA_AT, SLOT_CLOSE };

struct Slot {
    SlotKind kind;
    size_t size;
    // For SLOT_DATA_AT: the data, in memory of the caller's.
    const unsigned char *source;
    // The data, or for SLOT_OPEN the terminated relative path.
    unsigned char data[WRITER_SLOT_SIZE];
};

static Slot slots[WRITER_SLOTS];
static const size_t WAKE_BATCH = WRITER_SLOTS / 2;

// Guarded by ring_lock: the slots in use run from tail to head, count of
// them. A side that has to wait says so, and the other one wakes it only
// once half the ring is there for it (filled slots for the writer, free ones
// for the decoder): waking it for every slot cost two futex calls per slot,
// about 16,000 for a tree of 2,000 files, most of the hand-over's time.
// Finishing and abandoning wake the writer at once.
static pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t slot_freed = PTHREAD_COND_INITIALIZER;
static pthread_cond_t slot_filled = PTHREAD_COND_INITIALIZER;
static size_t head;
static size_t tail;
static size_t count;
static bool producer_waiting;
static bool consumer_waiting;
static bool finishing;
static bool abandoned;
// An operation failed: the writer has stopped, and what it recorded below
// is the main thread's to report once the thread has ended.
static bool failed;
static EntryFailure failure;
static int failure_error;
// The relative path of what failed: an entry, or the folder part of one.
static char failure_path[WRITER_SLOT_SIZE];
static EntryFailureEnd end_run;

static pthread_t writer_thread;
static bool writer_started;
// pthread_create failed once: the caller writes everything itself.
static bool no_writer_thread;
// The caller is carrying out queued operations itself (no thread yet).
static bool writing_inline;
static int directory_fd = -1;
static int open_fd = -1;
// The open entry's path, for a write that fails after its slot was reused.
static char open_path[WRITER_SLOT_SIZE];
// The folder part of the last entry's path, whose folders all exist: the
// packer writes a folder's files one after the other, so most entries need
// no mkdirat at all.
static char made_parent[WRITER_SLOT_SIZE];
// The first folder of the last path that mkdirat could not make (its length
// within that path) and why; 0 when every one was made or existed.
static size_t unmade_folder_length;
static int unmade_folder_error;
// The last createEntryFile failed because of that folder.
static bool folder_blamed;

static void createParentDirectories(int directory, char *path) {
    unmade_folder_length = 0;
    unmade_folder_error = 0;
    char *last_separator = strrchr(path, '/');
    if (last_separator == NULL || last_separator == path) {
        return;
    }
    size_t parent_length = (size_t)(last_separator - path);
    // The longest leading folder of this path that the last one made too.
    size_t made = 0;
    for (size_t i = 0; i <= parent_length; i++) {
        // path and made_parent agree on their first i bytes here.
        if (i > 0 && path[i] == '/' && (made_parent[i] == 0 || made_parent[i] == '/')) {
            made = i;
        }
        if (i == parent_length || made_parent[i] != path[i]) {
            break;
        }
    }
    if (made == parent_length) {
        return;
    }
    for (char *p = path + made + 1; p <= last_separator; p++) {
        if (*p == '/') {
            *p = 0;
            // An existing directory is the normal case; one that cannot be
            // made shows when the file below it cannot be created, and is
            // then named with its own error (a full disk, no inodes left).
            if (mkdirat(directory, path, 0700) != 0 && errno != EEXIST && unmade_folder_error == 0) {
                unmade_folder_length = (size_t)(p - path);
                unmade_folder_error = errno;
            }
            *p = '/';
        }
    }
    if (unmade_folder_error != 0) {
        // Tried again by the next entry below it.
        made_parent[0] = 0;
        return;
    }
    memcpy(made_parent, path, parent_length);
    made_parent[parent_length] = 0;
}

int createEntryFile(int directory, char *path) {
    createParentDirectories(directory, path);
    // Mode 0700: the payload carries no mode bits, the directory is private,
    // and the program's own helper programs must be able to run. Exactly
    // 0700 whatever the caller's umask: the launcher unpacks with umask 0.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(directory, path, flags, 0700);
    if (fd < 0 && errno == EEXIST) {
        // A duplicate name replaces the earlier file, as on Windows; what
        // unlinkat cannot remove (a directory) then fails the open.
        unlinkat(directory, path, 0);
        fd = openat(directory, path, flags, 0700);
    }
    folder_blamed = fd < 0 && errno == ENOENT && unmade_folder_error != 0;
    if (folder_blamed) {
        errno = unmade_folder_error;
    }
    return fd;
}

int applyEntryAttributes(int fd, const EntryAttributes *attributes) {
    // The launcher runs with umask 0, and fchmod ignores it anyway: the
    // file gets exactly the packed bits. The core has ruled out every bit
    // beyond the permissions. A file without the owner's write bit can
    // still be removed: that takes the folder's, which stays 0700.
    if (fchmod(fd, (mode_t)attributes->mode) != 0) {
        return -1;
    }
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {(time_t)attributes->seconds, (long)attributes->nanoseconds},
    };
    return futimens(fd, times);
}

int createEntryLink(int directory, char *path, const char *target) {
    int parent = directory;
    char *name = path;
    for (char *slash; (slash = strchr(name, '/')) != NULL; name = slash + 1) {
        *slash = 0;
        // An existing folder is the normal case; one that cannot be made
        // shows when it cannot be opened.
        mkdirat(parent, name, 0700);
        int next = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        *slash = '/';
        if (parent != directory) {
            close(parent); // read-only: nothing to lose
        }
        if (next < 0) {
            errno = error;
            return -1;
        }
        parent = next;
    }
    int result = symlinkat(target, parent, name);
    int error = errno;
    if (parent != directory) {
        close(parent); // read-only: nothing to lose
    }
    errno = error;
    return result;
}

void forgetMadeFolders() {
    made_parent[0] = 0;
}

// Records a failed operation; the caller then stops carrying out any.
static void recordFailure(EntryFailure what, const char *path, size_t length, int error) {
    failure = what;
    failure_error = error;
    memcpy(failure_path, path, length);
    failure_path[length] = 0;
}

static bool openEntry(char *path) {
    open_fd = createEntryFile(directory_fd, path);
    if (open_fd < 0) {
        int error = errno;
        if (folder_blamed) {
            recordFailure(ENTRY_FOLDER_NOT_MADE, path, unmade_folder_length, error);
        } else {
            recordFailure(ENTRY_NOT_OPENED, path, strlen(path), error);
        }
        return false;
    }
    memcpy(open_path, path, strlen(path) + 1);
    return true;
}

static bool writeEntry(const unsigned char *data, size_t size) {
    while (size != 0) {
        ssize_t written = write(open_fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            recordFailure(ENTRY_NOT_WRITTEN, open_path, strlen(open_path), errno);
            return false;
        }
        // A regular file takes at least one byte or fails (a full disk
        // gives a short count first, then ENOSPC).
        INTERNAL_CHECK(written > 0);
        data += written;
        size -= (size_t)written;
    }
    return true;
}

// False when the operation failed, recorded.
static bool carryOut(Slot *slot) {
    switch (slot->kind) {
    case SLOT_OPEN:
        return openEntry((char *)slot->data);
    case SLOT_DATA:
        return writeEntry(slot->data, slot->size);
    case SLOT_DATA_AT:
        return writeEntry(slot->source, slot->size);
    case SLOT_CLOSE:
        // Not examined: a file system that keeps no modes or times of this
        // precision (vfat, some FUSE ones) refuses or rounds them, and the
        // file is still whole and usable, as it was before attributes.
        if (slot->size != 0) {
            EntryAttributes attributes;
            memcpy(&attributes, slot->data, sizeof(attributes));
            (void)applyEntryAttributes(open_fd, &attributes);
        }
        // Not examined: close reports errors of a file system that writes
        // back later (NFS), which the launcher could not mend anyway.
        close(open_fd);
        open_fd = -1;
        break;
    }
    return true;
}

static void *runEntryWriter(void *) {
    holdReservedSignals();
    for (;;) {
        pthread_mutex_lock(&ring_lock);
        while (count == 0 && !finishing && !abandoned) {
            consumer_waiting = true;
            pthread_cond_wait(&slot_filled, &ring_lock);
            consumer_waiting = false;
        }
        if (abandoned || count == 0) {
            pthread_mutex_unlock(&ring_lock);
            break;
        }
        Slot *slot = &slots[tail];
        pthread_mutex_unlock(&ring_lock);

        if (!carryOut(slot)) {
            // The main thread may be waiting for a free slot: it wakes,
            // sees the failure, and ends the run once this thread has.
            pthread_mutex_lock(&ring_lock);
            failed = true;
            pthread_cond_signal(&slot_freed);
            pthread_mutex_unlock(&ring_lock);
            break;
        }

        pthread_mutex_lock(&ring_lock);
        tail = (tail + 1) % WRITER_SLOTS;
        count--;
        if (producer_waiting && count <= WRITER_SLOTS - WAKE_BATCH) {
            pthread_cond_signal(&slot_freed);
        }
        pthread_mutex_unlock(&ring_lock);
    }
    if (open_fd >= 0) {
        close(open_fd);
        open_fd = -1;
    }
    return NULL;
}

void startEntryWriter(int directory, EntryFailureEnd end) {
    directory_fd = directory;
    end_run = end;
}

// The main thread's end of a run whose writer failed: the thread, if one
// ran, has ended or is ending by itself, and is joined first.
[[noreturn]] static void endOnFailure() {
    if (writer_started) {
        pthread_join(writer_thread, NULL);
        writer_started = false;
    }
    if (open_fd >= 0) {
        close(open_fd);
        open_fd = -1;
    }
    end_run(failure, failure_path, failure_error);
    // end_run does not return.
    _exit(2);
}

// Called only while no writer thread runs: the ring is the caller's alone.
static void carryOutQueued() {
    writing_inline = true;
    while (count != 0) {
        bool done = carryOut(&slots[tail]);
        tail = (tail + 1) % WRITER_SLOTS;
        count--;
        if (!done) {
            failed = true;
            count = 0;
            writing_inline = false;
            endOnFailure();
        }
    }
    writing_inline = false;
}

static void startWriterThread() {
    // The thread inherits the caller's signal mask: the run signals stay
    // blocked on it (the C library's reserved ones once it holds them again).
    if (startThread(&writer_thread, runEntryWriter, NULL) == 0) {
        writer_started = true;
    } else {
        // Not fatal: the same files, written without the overlap.
        no_writer_thread = true;
    }
}

static Slot *freeSlot() {
    pthread_mutex_lock(&ring_lock);
    while (count == WRITER_SLOTS && !failed) {
        producer_waiting = true;
        pthread_cond_wait(&slot_freed, &ring_lock);
        producer_waiting = false;
    }
    bool writer_failed = failed;
    Slot *slot = &slots[head];
    pthread_mutex_unlock(&ring_lock);
    if (writer_failed) {
        endOnFailure();
    }
    return slot;
}

static void publish(Slot *slot, SlotKind kind, size_t size) {
    slot->kind = kind;
    slot->size = size;
    pthread_mutex_lock(&ring_lock);
    head = (head + 1) % WRITER_SLOTS;
    count++;
    if (consumer_waiting && count >= WAKE_BATCH) {
        pthread_cond_signal(&slot_filled);
    }
    pthread_mutex_unlock(&ring_lock);
    if (!writer_started && count >= WAKE_BATCH) {
        if (!no_writer_thread) {
            startWriterThread();
        }
        if (!writer_started) {
            carryOutQueued();
        }
    }
}

void queueEntryOpen(const char *relative_path) {
    Slot *slot = freeSlot();
    size_t length = strlen(relative_path);
    INTERNAL_CHECK(length < WRITER_SLOT_SIZE);
    memcpy(slot->data, relative_path, length + 1);
    publish(slot, SLOT_OPEN, length);
}

unsigned char *queueDataBuffer(size_t *capacity) {
    *capacity = WRITER_SLOT_SIZE;
    return freeSlot()->data;
}

void queueEntryData(size_t size) {
    publish(&slots[head], SLOT_DATA, size);
}

void queueEntryDataAt(const unsigned char *data, size_t size) {
    Slot *slot = freeSlot();
    slot->source = data;
    publish(slot, SLOT_DATA_AT, size);
}

void drainEntryWriter() {
    if (!writer_started) {
        if (!writing_inline) {
            carryOutQueued();
        }
        return;
    }
    pthread_mutex_lock(&ring_lock);
    // The writer may be waiting for a batch that will not come now.
    if (consumer_waiting) {
        pthread_cond_signal(&slot_filled);
    }
    while (count != 0 && !failed) {
        producer_waiting = true;
        pthread_cond_wait(&slot_freed, &ring_lock);
        producer_waiting = false;
    }
    bool writer_failed = failed;
    pthread_mutex_unlock(&ring_lock);
    if (writer_failed) {
        endOnFailure();
    }
}

void queueEntryClose(const EntryAttributes *attributes) {
    Slot *slot = freeSlot();
    size_t size = 0;
    if (attributes != NULL) {
        memcpy(slot->data, attributes, sizeof(*attributes));
        size = sizeof(*attributes);
    }
    publish(slot, SLOT_CLOSE, size);
}

static void endEntryWriter(bool drop_the_rest) {
    if (!writer_started) {
        // A failure inside carryOutQueued ends the process from there; it
        // must not carry out the same operations again.
        if (writing_inline) {
            return;
        }
        if (!drop_the_rest) {
            carryOutQueued();
        }
        count = 0;
        if (open_fd >= 0) {
            close(open_fd);
            open_fd = -1;
        }
        return;
    }
    pthread_mutex_lock(&ring_lock);
    if (drop_the_rest) {
        abandoned = true;
    } else {
        finishing = true;
    }
    pthread_cond_signal(&slot_filled);
    pthread_mutex_unlock(&ring_lock);
    pthread_join(writer_thread, NULL);
    writer_started = false;
    // The thread has ended: failed is no longer written.
    if (failed && !drop_the_rest) {
        endOnFailure();
    }
}

void finishEntryWriter() {
    endEntryWriter(false);
}

void abandonEntryWriter() {
    endEntryWriter(true);
}

bool onEntryWriter() {
    if (writing_inline) {
        return true;
    }
    return writer_started && pthread_equal(pthread_self(), writer_thread);
}
