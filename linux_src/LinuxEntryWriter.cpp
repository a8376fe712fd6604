#define INTERNAL_CHECK_FILE "linux_src/LinuxEntryWriter"

#include "LinuxEntryWriter.h"

#include "HelpersInternalCheck.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum SlotKind { SLOT_OPEN, SLOT_DATA, SLOT_CLOSE };

struct Slot {
    SlotKind kind;
    size_t size;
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

static pthread_t writer_thread;
static bool writer_started;
// pthread_create failed once: the caller writes everything itself.
static bool no_writer_thread;
// The caller is carrying out queued operations itself (no thread yet).
static bool writing_inline;
static int directory_fd = -1;
static const char *directory_path;
static int open_fd = -1;
// The folder part of the last entry's path, whose folders all exist: the
// packer writes a folder's files one after the other, so most entries need
// no mkdirat at all.
static char made_parent[WRITER_SLOT_SIZE];

[[noreturn]] static void failEntryOpen(const char *relative_path) {
    fprintf(stderr, "Error, failed to open '%s/%s' for writing.\n", directory_path, relative_path);
    fflush(stderr);
    _exit(2);
}

static void createParentDirectories(int directory, char *path) {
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
            // made shows when the file below it cannot be created.
            mkdirat(directory, path, 0700);
            *p = '/';
        }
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
    return fd;
}

void forgetMadeFolders() {
    made_parent[0] = 0;
}

static void openEntry(char *path) {
    open_fd = createEntryFile(directory_fd, path);
    if (open_fd < 0) {
        failEntryOpen(path);
    }
}

static void writeEntry(const unsigned char *data, size_t size) {
    while (size != 0) {
        ssize_t written = write(open_fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        INTERNAL_CHECK(written > 0);
        data += written;
        size -= (size_t)written;
    }
}

static void carryOut(Slot *slot) {
    switch (slot->kind) {
    case SLOT_OPEN:
        openEntry((char *)slot->data);
        break;
    case SLOT_DATA:
        writeEntry(slot->data, slot->size);
        break;
    case SLOT_CLOSE:
        // Not examined: close reports errors of a file system that writes
        // back later (NFS), which the launcher could not mend anyway.
        close(open_fd);
        open_fd = -1;
        break;
    }
}

static void *runEntryWriter(void *) {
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

        carryOut(slot);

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

void startEntryWriter(int directory, const char *path) {
    directory_fd = directory;
    directory_path = path;
}

// Called only while no writer thread runs: the ring is the caller's alone.
static void carryOutQueued() {
    writing_inline = true;
    while (count != 0) {
        carryOut(&slots[tail]);
        tail = (tail + 1) % WRITER_SLOTS;
        count--;
    }
    writing_inline = false;
}

static void startWriterThread() {
    // The thread inherits the caller's signal mask: the run signals stay
    // blocked on it.
    if (pthread_create(&writer_thread, NULL, runEntryWriter, NULL) == 0) {
        writer_started = true;
    } else {
        // Not fatal: the same files, written without the overlap.
        no_writer_thread = true;
    }
}

static Slot *freeSlot() {
    pthread_mutex_lock(&ring_lock);
    while (count == WRITER_SLOTS) {
        producer_waiting = true;
        pthread_cond_wait(&slot_freed, &ring_lock);
        producer_waiting = false;
    }
    Slot *slot = &slots[head];
    pthread_mutex_unlock(&ring_lock);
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

void queueEntryClose() {
    publish(freeSlot(), SLOT_CLOSE, 0);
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
