// The writer thread and its ring (EntryWriter.h).

#define INTERNAL_CHECK_FILE BOOTSTRAP_CHECK_FILE

#include "RunState.h"

#include "EntryWriter.h"
#include "HelpersSafeStrings.h"

#include <string.h>

enum SlotKind : unsigned char { SLOT_OPEN, SLOT_DATA, SLOT_CLOSE };

struct Slot {
    SlotKind kind;
    bool timed;
    DWORD size;
    // SLOT_OPEN: the file handed over; SLOT_DATA: the bytes (data, or a
    // frame's); SLOT_CLOSE: the time, if timed.
    HANDLE file;
    const unsigned char *source;
    FILETIME time;
    // The data, or for SLOT_OPEN the terminated full path.
    unsigned char data[WRITER_SLOT_SIZE];
};

static Slot slots[WRITER_SLOTS];

// Guarded by ring_lock: the main thread has queued slots so far, the
// writer carried out carried of them, in order. A side that waits says so,
// and the other wakes it only once half the ring is there for it (filled
// slots for the writer, free ones for the main thread) or what it waits
// for is done: a wake for every slot would cost two calls per slot.
static SRWLOCK ring_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE ring_changed = CONDITION_VARIABLE_INIT;
static size_t queued;
static size_t carried;
// The slots up to the last one whose bytes are a frame's.
static size_t in_place_end;
static bool writer_waiting;
// The main thread waits, to be woken once at most wake_room slots are left.
static bool main_waiting;
static size_t wake_room;
static bool abandoned;
// The thread carries out nothing more: abandoned, or failed with failure
// recorded, which the main thread reports once the thread has ended.
static bool ended;
static bool failed;
static WriteFailure failure;

static HANDLE writer_thread;
// The file being written, and its path for a failure's line.
static HANDLE open_file = INVALID_HANDLE_VALUE;
static wchar_t open_path[sizeof(entry_path) / sizeof(wchar_t)];

static bool carryOut(Slot *slot) {
    switch (slot->kind) {
    case SLOT_OPEN:
        open_file = slot->file;
        boundedCopyW(open_path, (const wchar_t *)slot->data, sizeof(open_path) / sizeof(wchar_t));
        return true;
    case SLOT_DATA:
        return writeWhole(open_file, slot->source, slot->size, &failure);
    default:
        closeEntryHandle(open_file, slot->timed ? &slot->time : NULL);
        open_file = INVALID_HANDLE_VALUE;
        return true;
    }
}

static DWORD WINAPI runEntryWriter(LPVOID) {
    AcquireSRWLockExclusive(&ring_lock);
    for (;;) {
        while (carried == queued && !abandoned) {
            writer_waiting = true;
            SleepConditionVariableSRW(&ring_changed, &ring_lock, INFINITE, 0);
            writer_waiting = false;
        }
        if (abandoned) {
            break;
        }
        Slot *slot = &slots[carried % WRITER_SLOTS];
        ReleaseSRWLockExclusive(&ring_lock);
        bool done = carryOut(slot);
        AcquireSRWLockExclusive(&ring_lock);
        if (!done) {
            failed = true;
            break;
        }
        carried++;
        if (main_waiting && queued - carried <= wake_room) {
            WakeAllConditionVariable(&ring_changed);
        }
    }
    if (open_file != INVALID_HANDLE_VALUE) {
        CloseHandle(open_file);
    }
    ended = true;
    WakeAllConditionVariable(&ring_changed);
    ReleaseSRWLockExclusive(&ring_lock);
    return 0;
}

bool startEntryWriter() {
    // The thread needs little stack: file calls only.
    writer_thread = CreateThread(NULL, 65536, runEntryWriter, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    return writer_thread != NULL;
}

// Once the thread has ended: the files it was handed and never took.
static void closeLeftFiles() {
    AcquireSRWLockExclusive(&ring_lock);
    for (; carried != queued; carried++) {
        Slot *slot = &slots[carried % WRITER_SLOTS];
        if (slot->kind == SLOT_OPEN) {
            CloseHandle(slot->file);
        }
    }
    ReleaseSRWLockExclusive(&ring_lock);
}

void abandonEntryWriter() {
    if (writer_thread == NULL) {
        return;
    }
    AcquireSRWLockExclusive(&ring_lock);
    abandoned = true;
    WakeAllConditionVariable(&ring_changed);
    ReleaseSRWLockExclusive(&ring_lock);
    WaitForSingleObject(writer_thread, INFINITE);
    closeLeftFiles();
}

// The main thread's end once the writer has stopped: a teardown abandoned
// it (the step parks the main thread), or a write failed, which ends the
// run in the step as it did when the main thread wrote.
[[noreturn]] static void endOnWriterStop() {
    WaitForSingleObject(writer_thread, INFINITE);
    closeLeftFiles();
    enterStep();
    boundedCopyW(entry_path, open_path, sizeof(entry_path) / sizeof(wchar_t));
    failEntryWrite(&failure);
}

// Waits, on the main thread and outside a step, until at most room slots
// are queued and not carried out, woken once at most woken_at are.
static void waitCarried(size_t room, size_t woken_at) {
    AcquireSRWLockExclusive(&ring_lock);
    // The writer may wait for a batch that will not come soon: the main
    // thread settles or drains, and may wait for the next frame next.
    if (writer_waiting && queued != carried && room != WRITER_SLOTS - 1) {
        WakeAllConditionVariable(&ring_changed);
    }
    while (queued - carried > room && !ended) {
        wake_room = woken_at;
        main_waiting = true;
        SleepConditionVariableSRW(&ring_changed, &ring_lock, INFINITE, 0);
        main_waiting = false;
    }
    bool stopped = ended;
    ReleaseSRWLockExclusive(&ring_lock);
    if (stopped) {
        endOnWriterStop();
    }
}

static void publish(SlotKind kind, size_t size) {
    Slot *slot = &slots[queued % WRITER_SLOTS];
    slot->kind = kind;
    slot->size = (DWORD)size;
    AcquireSRWLockExclusive(&ring_lock);
    queued++;
    if (writer_waiting && queued - carried >= WRITER_SLOTS / 2) {
        WakeAllConditionVariable(&ring_changed);
    }
    ReleaseSRWLockExclusive(&ring_lock);
}

unsigned char *queueDataBuffer(size_t *capacity) {
    waitCarried(WRITER_SLOTS - 1, WRITER_SLOTS / 2);
    *capacity = WRITER_SLOT_SIZE;
    Slot *slot = &slots[queued % WRITER_SLOTS];
    slot->source = slot->data;
    return slot->data;
}

// Inside a step, after queueDataBuffer: a free slot waits, and this does
// not, as a failure found here would have to take the step again.
void queueEntryOpen(HANDLE file, const wchar_t *path) {
    Slot *slot = &slots[queued % WRITER_SLOTS];
    slot->file = file;
    boundedCopyW((wchar_t *)slot->data, path, WRITER_SLOT_SIZE / sizeof(wchar_t));
    publish(SLOT_OPEN, 0);
}

void queueEntryData(size_t size) {
    publish(SLOT_DATA, size);
}

void queueEntryDataAt(const unsigned char *data, size_t size) {
    size_t capacity;
    queueDataBuffer(&capacity);
    slots[queued % WRITER_SLOTS].source = data;
    publish(SLOT_DATA, size);
    in_place_end = queued;
}

void queueEntryClose(const FILETIME *time) {
    size_t capacity;
    Slot *slot = (Slot *)(queueDataBuffer(&capacity) - offsetof(Slot, data));
    slot->timed = time != NULL;
    if (time != NULL) {
        slot->time = *time;
    }
    publish(SLOT_CLOSE, 0);
}

void settleEntryWriter() {
    waitCarried(queued - in_place_end, queued - in_place_end);
}

void drainEntryWriter() {
    waitCarried(0, 0);
}

void finishEntryWriter() {
    drainEntryWriter();
    abandonEntryWriter();
}
