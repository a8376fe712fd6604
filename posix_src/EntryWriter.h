// Entry files written on a thread of their own, so that decoding (the main
// thread) and writing overlap: a single frame decodes on one core only, and
// a launcher that decoded and wrote in turn would take the sum of both.
//
// The main thread queues operations into a ring of fixed slots; the writer
// thread carries them out in order, relative to the extraction directory's
// descriptor. An operation that fails stops the writer: it records what
// failed and why, carries out nothing more, and ends. Only the main thread
// ends the run, at its next queue operation or when it finishes or settles
// the writer, once the thread has ended: so the run's tree is removed on one
// thread, once, with no file of it still being written.
//
// The thread starts only once half the ring is queued. A smaller payload
// (a few files, under 1 MiB) is written by the main thread itself when it
// finishes: starting a thread and waiting for it costs more than writing so
// little, and on a busy machine every wake-up waits for a free CPU
// (bench/README.md has the figures).
#ifndef ONEFILE_POSIX_ENTRY_WRITER_H
#define ONEFILE_POSIX_ENTRY_WRITER_H

#include <stddef.h>

// Slots of the ring, each holding one operation and up to WRITER_SLOT_SIZE
// bytes of data. 16 x 128 KiB: the decoder's output window fits one slot,
// and 2 MiB in .bss cost no file bytes.
#define WRITER_SLOTS 16
#define WRITER_SLOT_SIZE 131072

// Creates the file at path, relative to directory (a relative UTF-8 path,
// as entryPathOf gives it), with its parent directories as needed; an
// existing file of that name is replaced. Returns the open descriptor, or -1
// with errno set: a folder that could not be made gives its own error (out
// of space or inodes: ENOSPC), not the ENOENT of the file below it. What the writer thread does for each entry; a driver that
// creates entry files without the writer thread (the fuzz target) calls it
// directly. Folders that the last path had are taken to exist still.
int createEntryFile(int directory, char *path);

struct EntryAttributes;

// Gives the open entry file fd its packed mode and modification time, after
// its last write (a write sets the time anew). Returns 0, or -1 with errno
// set. What the writer thread does before it closes a file with
// attributes; the fuzz target calls it directly.
int applyEntryAttributes(int fd, const EntryAttributes *attributes);

// Creates the symbolic link at path, relative to directory, holding target;
// its parent folders are made as for files. Each folder on the way is
// opened without following a link, so that a link made before cannot lead
// this one out of the directory. Returns 0, or -1 with errno set (an
// existing name of that path fails: EEXIST).
int createEntryLink(int directory, char *path, const char *target);

// Forgets which folders exist, for a driver that empties the directory and
// unpacks into it again (the fuzz target).
void forgetMadeFolders();

// What a failed operation could not do.
enum EntryFailure {
    ENTRY_FOLDER_NOT_MADE, // a parent folder of the entry
    ENTRY_NOT_OPENED,      // the entry's file
    ENTRY_NOT_WRITTEN,     // the entry's data
};

// Ends the run after a failed operation, on the main thread, the writer
// thread having ended: path is what could not be made or written (relative
// to the directory), error its errno. Never returns.
typedef void (*EntryFailureEnd)(EntryFailure failure, const char *path, int error);

// Prepares the writer for directory_fd. The thread, started later, inherits
// the caller's signal mask; when none can be made, the caller carries out
// every operation itself as it queues them. A failed operation ends the run
// through end_run.
void startEntryWriter(int directory_fd, EntryFailureEnd end_run);

// Queues: create the file at relative_path (parents as needed, an existing
// file replaced).
void queueEntryOpen(const char *relative_path);

// The next slot's data buffer, for queueEntryData; waits for a free slot.
unsigned char *queueDataBuffer(size_t *capacity);

// Queues size bytes, already in the buffer queueDataBuffer gave, for the
// open file.
void queueEntryData(size_t size);

// Queues size bytes for the open file, from data, which must stay as it is
// until drainEntryWriter has returned.
void queueEntryDataAt(const unsigned char *data, size_t size);

// Waits until everything queued has been written (or writes it, when no
// thread runs yet); a failed operation ends the run. The thread goes on.
void drainEntryWriter();

// Queues: close the open file, giving it attributes first unless NULL (the
// payload carries none).
void queueEntryClose(const EntryAttributes *attributes);

// Waits until everything queued has been written (or writes it, when no
// thread runs), then ends the thread; a failed operation ends the run.
void finishEntryWriter();

// Lets the writer finish the operation under way, drops the rest, and ends
// the thread; a failure is not reported (the caller ends the run itself).
void abandonEntryWriter();

// Whether the calling thread is carrying out queued operations: the writer
// thread, or the main thread while it writes them itself.
bool onEntryWriter();

#endif
