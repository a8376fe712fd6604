// The entries' files below the extraction directory, written as the core's
// entry stream hands them over (core/PlatformHalf.h), with the reasons a
// file could not be made.

#define INTERNAL_CHECK_FILE BOOTSTRAP_CHECK_FILE

#include "RunState.h"

#include "EntryNameRules.h"
#include "Cache.h"
#include "Directories.h"
#include "EntryWriter.h"
#include "InternalCheck.h"
#include "LittleEndian.h"
#include "HelpersPathTemplate.h"
#include "Removal.h"
#include "HelpersSafeStrings.h"
#include "Sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd_errors.h>

// ---------------------------------------------------------------------------
// Entry extraction
// ---------------------------------------------------------------------------

// The entry being written on this thread; closed before the next one is
// opened. Once the writer thread runs, each file goes to it as soon as it
// is created.
static HANDLE entry_file = INVALID_HANDLE_VALUE;
// The writer thread starts with the WRITER_START_ENTRY-th entry: a payload
// of a few files is written here, as starting a thread and waiting for it
// would cost more than it saves.
#define WRITER_START_ENTRY 8
static size_t entries_opened;
static bool writer_running;
// Its bytes so far, and whether its name and size go into a cache entry's
// manifest once it is complete.
static uint64_t entry_written;
bool recording_cache;

static void buildEntryPath() {
    boundedCopyW(entry_path, extract_dir, sizeof(entry_path) / sizeof(wchar_t));
    boundedAppendCharW(entry_path, L'\\', sizeof(entry_path) / sizeof(wchar_t));
    boundedAppendW(entry_path, entry_name, sizeof(entry_path) / sizeof(wchar_t));
}

// Why the extraction directory, and the last entry's first parent folder
// that failed, could not be made (0: made, or existed): a file below a
// missing folder fails with ERROR_PATH_NOT_FOUND, which does not say why.
DWORD extract_dir_error;
static DWORD unmade_folder_error;

static void createParentDirectories() {
    unmade_folder_error = 0;
    for (wchar_t *w = entry_name; *w != 0; w++) {
        if (*w == L'\\') {
            *w = 0;
            buildEntryPath();
            *w = L'\\';
            // An existing directory is the normal case; one that cannot be
            // made shows when the file below it cannot be created.
            if (!CreateDirectoryW(entry_path, NULL) && GetLastError() != ERROR_ALREADY_EXISTS &&
                unmade_folder_error == 0) {
                unmade_folder_error = GetLastError();
            }
        }
    }
}

// No room left on the volume or in the user's quota.
static bool isDiskFull(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// The system's text for error as the end of a line: its own final period
// and line break dropped, one period put back.
static void writeSystemReason(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error,
                                  LANG_USER_DEFAULT, text, sizeof(text), NULL);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        length--;
    }
    if (length == 0) {
        // No text for it: the number still tells.
        _snprintf(text, sizeof(text) - 1, "system error %lu", (unsigned long)error);
        text[sizeof(text) - 1] = 0;
    } else {
        text[length] = 0;
    }
    fputs(text, stderr);
    fputs(".\n", stderr);
}

// A full disk while unpacking: "Error, failed to <what> '<entry>': <the
// system's reason>.", status 2. Called inside a step, so no control event's
// teardown runs meanwhile; the tree goes, since it is what keeps the disk
// full and no program has started from it.
[[noreturn]] void failForFullDisk(const char *what, const char *after_path, DWORD error) {
    fputs("Error, failed to ", stderr);
    fputs(what, stderr);
    fputs(" '", stderr);
    writeUtf8(entry_path);
    fputs(after_path, stderr);
    writeSystemReason(error);
    fflush(stderr);
    if (entry_file != INVALID_HANDLE_VALUE) {
        CloseHandle(entry_file);
        entry_file = INVALID_HANDLE_VALUE;
    }
    teardownRun();
    exit(2);
}

// Whether the temporary folder that holds extract_dir is missing; its path
// is left in folder.
static bool isTempFolderMissing(wchar_t *folder, size_t capacity) {
    boundedCopyW(folder, extract_dir, capacity);
    wchar_t *last_separator = wcsrchr(folder, L'\\');
    if (last_separator == NULL) {
        return false;
    }
    *last_separator = 0;
    // The template puts a separator after GetTempPathW's own final one.
    size_t length = wcslen(folder);
    while (length > 3 && folder[length - 1] == L'\\') {
        folder[--length] = 0;
    }
    if (GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

[[noreturn]] static void failEntryOpen() {
    DWORD error = GetLastError();
    // The files before this one as they would be without the writer
    // thread: complete, or a failure of theirs first.
    if (writer_running) {
        leaveStep();
        drainEntryWriter();
        enterStep();
    }
    if (error == ERROR_PATH_NOT_FOUND && isDiskFull(extract_dir_error)) {
        error = extract_dir_error;
    } else if (error == ERROR_PATH_NOT_FOUND && isDiskFull(unmade_folder_error)) {
        error = unmade_folder_error;
    }
    if (isDiskFull(error)) {
        failForFullDisk("open", "' for writing: ", error);
    }
    fputs("Error, failed to open '", stderr);
    writeUtf8(entry_path);
    static wchar_t temp_folder[sizeof(extract_dir) / sizeof(wchar_t)];
    if (extract_dir_error != 0 && isTempFolderMissing(temp_folder, sizeof(temp_folder) / sizeof(wchar_t))) {
        fputs("' for writing: the temporary folder '", stderr);
        writeUtf8(temp_folder);
        fputs("' does not exist.\n", stderr);
    } else {
        fputs("' for writing.", stderr);
    }
    fflush(stderr);
    exit(2);
}

// An empty file of that name, whether it existed or not. A new file is made
// with CREATE_NEW first: for CREATE_ALWAYS Wine truncates the file it
// opened, and ext4 then writes each such file out when it is closed (its
// heuristic for files replaced by truncation), which costs about 30% of the
// unpacking and more than half of the removal of a large tree. A name that
// exists (a duplicate entry) is truncated as before.
static HANDLE createEntryFile() {
    HANDLE target = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_NEW, 0, NULL);
    if (target == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        // The earlier file of that name is complete and closed first, as
        // it would be without the writer thread.
        if (writer_running) {
            leaveStep();
            drainEntryWriter();
            enterStep();
        }
        target = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
    }
    return target;
}

void openEntryFile() {
    // The core's units become the wide name that the path helpers take;
    // both are 16 bits on Windows.
    for (size_t i = 0; i < ENTRY_NAME_CAPACITY; i++) {
        entry_name[i] = (wchar_t)entry_units[i];
        if (entry_units[i] == 0) {
            break;
        }
    }

    // Before any of its folders: Win32 resolves ".." in the full path, so
    // such a name would be written outside the tree; with it go the names
    // that Windows would make otherwise, or read as a device or a stream
    // (EntryNameRules.h). A damaged payload's end, with a line that names
    // the entry before the failed check, and the tree made so far goes, as
    // nothing of this file is to run.
    EntryNameProblem name_problem = entryNameProblem(entry_units, ENTRY_NAMES_WINDOWS);
    if (name_problem != ENTRY_NAME_PLAIN) {
        finishEntryFiles();
        enterStep();
        fputs("Error, the payload has an entry whose name ", stderr);
        fputs(entryNameProblemReason(name_problem), stderr);
        fputs(": '", stderr);
        writeUtf8(entry_name);
        fputs("'.\n", stderr);
        teardownRun();
    }
    INTERNAL_CHECK(name_problem == ENTRY_NAME_PLAIN);

    // A free slot for the file, waited for outside the step.
    if (writer_running) {
        size_t capacity;
        queueDataBuffer(&capacity);
    }
    enterStep();
    // In the step: a control event's teardown sees the thread it has to
    // abandon.
    if (!writer_running && ++entries_opened == WRITER_START_ENTRY) {
        writer_running = startEntryWriter();
    }
    createParentDirectories();
    buildEntryPath();
    if (entry_is_program) {
        boundedCopyW(launch_path, entry_path, sizeof(launch_path) / sizeof(wchar_t));
    }

    entry_file = createEntryFile();
    if (entry_file == INVALID_HANDLE_VALUE) {
        failEntryOpen();
    }
    if (writer_running) {
        queueEntryOpen(entry_file, entry_path);
        entry_file = INVALID_HANDLE_VALUE;
    }
    entry_written = 0;
    leaveStep();
}

unsigned char *entryDataBuffer(size_t *capacity) {
    if (writer_running) {
        return queueDataBuffer(capacity);
    }
    *capacity = PAYLOAD_COPY_CHUNK;
    return copy_buffer;
}

bool writeWhole(HANDLE file, const unsigned char *data, size_t size, WriteFailure *failure) {
    // Wine reports a write that fills the disk as a success with fewer
    // bytes, and only the next call fails; Windows writes all of a disk
    // file's data or fails.
    size_t done = 0;
    while (done < size) {
        DWORD written = 0;
        if (!WriteFile(file, data + done, (DWORD)(size - done), &written, NULL)) {
            DWORD error = GetLastError();
            *failure = {isDiskFull(error) ? NULL : "bool_res", __LINE__, error};
            return false;
        }
        if (written == 0) {
            *failure = {"written != 0", __LINE__, 0};
            return false;
        }
        done += written;
    }
    return true;
}

void failEntryWrite(const WriteFailure *failure) {
    if (failure->condition == NULL) {
        failForFullDisk("write", "': ", failure->error);
    }
    failInternalCheck(failure->condition, INTERNAL_CHECK_FILE, failure->line);
}

void writeEntryData(const unsigned char *data, size_t size) {
    entry_written += size;
    if (writer_running) {
        queueEntryData(size);
        return;
    }
    enterStep(entry_file);
    WriteFailure failure;
    if (!writeWhole(entry_file, data, size, &failure)) {
        failEntryWrite(&failure);
    }
    leaveStep();
}

// Straight from the frame's buffer, up to 1 MiB a call, written before this
// returns. Only a payload with a frame table comes here: a payload without
// one keeps its 32 KiB chunks through copy_buffer. Under Wine every write
// costs a call into its server: 256 MiB in 32 KiB chunks took 304 ms, in
// 1 MiB ones 216 ms.
// For the writer thread, a piece that fits a slot is copied into one, so
// that the frame's buffer is not waited for; a larger one is written from
// the buffer, and settleEntryData waits for it.
void writeEntryDataInPlace(const unsigned char *data, size_t size) {
    if (writer_running && size <= WRITER_SLOT_SIZE) {
        size_t capacity;
        memcpy(queueDataBuffer(&capacity), data, size);
        writeEntryData(data, size);
    } else if (writer_running) {
        entry_written += size;
        queueEntryDataAt(data, size);
    } else {
        writeEntryData(data, size);
    }
}

void settleEntryData() {
    if (writer_running) {
        settleEntryWriter();
    }
}

void finishEntryFiles() {
    if (writer_running) {
        finishEntryWriter();
        writer_running = false;
    }
}

// 100-ns intervals from 1601-01-01 to 1970-01-01.
#define FILETIME_UNIX_EPOCH 116444736000000000ULL

// The packed modification time, on the handle before it is closed. Only the
// time: the mode bits stay unapplied, since a read-only attribute would
// make DeleteFileW refuse the file in the teardown's and the cache's
// removal. The core keeps the time within FILETIME's range.
void closeEntryHandle(HANDLE file, const FILETIME *time) {
    // Not examined: a file system that keeps no such time leaves the
    // unpack time, and the file is whole all the same.
    if (time != NULL) {
        SetFileTime(file, NULL, NULL, time);
    }
    CloseHandle(file);
}

void closeEntryFile() {
    uint64_t intervals = (uint64_t)(entry_attributes.seconds * 10000000LL + (int64_t)FILETIME_UNIX_EPOCH) +
                         entry_attributes.nanoseconds / 100;
    FILETIME last_write;
    last_write.dwLowDateTime = (DWORD)intervals;
    last_write.dwHighDateTime = (DWORD)(intervals >> 32);
    const FILETIME *time = entry_attributes_present ? &last_write : NULL;
    if (writer_running) {
        queueEntryClose(time);
    } else {
        closeEntryHandle(entry_file, time);
        entry_file = INVALID_HANDLE_VALUE;
    }
    if (recording_cache) {
        recordCacheFile(entry_name, entry_written);
    }
}

KEPT_IN_IMAGE extern const char options_level_text[] = OPTIONS_LEVEL_TEXT_WINDOWS;

// Links are a Linux tree's: the packer writes them for Linux programs only,
// and a payload that has them is refused here as needing another launcher.
bool checkLinksRecord(const unsigned char *value, size_t length) {
    (void)value;
    (void)length;
    return false;
}
