// Entry files written and closed on a thread of their own. Under Wine a
// tree of many small files is bound by the calls per file, not by the
// decoding: the main thread goes on creating the files in the stream's
// order (a later entry may replace an earlier one or name it as a folder,
// and an open that fails must leave exactly the files before it), and this
// thread writes their data, gives them their time and closes them.
//
// The main thread queues operations into a ring of fixed slots; the writer
// carries them out in order. A write that fails stops the writer: it
// records why, carries out nothing more, closes its file and ends. Only the
// main thread reports it, once the thread has ended, at its next wait for
// the ring; so a full disk ends the run with the line and the status it
// has always had, and the tree goes with no file of it still open.
//
// A teardown (teardownRun, on the main thread or a control event's) first
// abandons the writer: the operation under way is finished, the rest
// dropped, every file the ring still holds is closed and the thread ends,
// so that no open handle keeps a file of the tree from being removed.
#ifndef ONEFILE_WINDOWS_ENTRY_WRITER_H
#define ONEFILE_WINDOWS_ENTRY_WRITER_H

#include <windows.h>

#include <stddef.h>

// 16 slots of 64 KiB: 1 MiB of zero-filled storage, which costs no file
// bytes. A piece of a frame that fits a slot is copied into one, so that a
// frame's buffer goes back to the frame threads without waiting.
#define WRITER_SLOTS 16
#define WRITER_SLOT_SIZE 65536

// What a failed write ran into: for a full disk no condition and the
// system's error; otherwise the internal check's condition and line.
struct WriteFailure {
    const char *condition;
    int line;
    DWORD error;
};

// Writes size bytes at data to file, on either thread (EntryFiles.cpp);
// false with failure filled in.
bool writeWhole(HANDLE file, const unsigned char *data, size_t size, WriteFailure *failure);

// Gives file time as its last write time (unless NULL) and closes it.
void closeEntryHandle(HANDLE file, const FILETIME *time);

// Ends the run for failure, the file at entry_path, inside a step: the
// full disk's line and status 2, or the internal check.
[[noreturn]] void failEntryWrite(const WriteFailure *failure);

// Starts the thread; false when none can be made (the files are then
// written on the main thread, as before).
bool startEntryWriter();

// Queues: the entry file file, created by the main thread and handed over
// (the writer closes it), whose full path is path.
void queueEntryOpen(HANDLE file, const wchar_t *path);

// The next slot's data buffer, for queueEntryData; waits for a free slot.
unsigned char *queueDataBuffer(size_t *capacity);

// Queues size bytes, already in the buffer queueDataBuffer gave, for the
// open file.
void queueEntryData(size_t size);

// Queues size bytes for the open file from data, which stays as it is
// until settleEntryWriter has returned.
void queueEntryDataAt(const unsigned char *data, size_t size);

// Queues: close the open file, with time as its last write time unless
// NULL.
void queueEntryClose(const FILETIME *time);

// Wait until every data queued by queueEntryDataAt, or everything queued,
// has been written; a failed write ends the run.
void settleEntryWriter();
void drainEntryWriter();

// Drains the writer, then ends the thread.
void finishEntryWriter();

// On any thread: lets the writer finish the operation under way, drops the
// rest, closes every file the ring holds and waits for the thread's end; a
// failure is not reported. Nothing when no thread was started.
void abandonEntryWriter();

#endif
