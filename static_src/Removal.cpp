// Removal of a tree without following links and without leaving it: the
// run's own extraction directory at its end, and the trees of killed runs
// that the sweep puts aside.

#include "Removal.h"

#include <string.h>

// Paths are handled in the \\?\ form, which has no MAX_PATH limit but is
// taken literally by the system. So the path is first made full the way the
// system would read it in its Win32 form: "." and ".." resolved, and the two
// separators in a row that the directory template puts after the temporary
// path folded into one. The removal may run on two threads at once, so each
// run has its own buffer.
//
// A tree with folders is removed on REMOVAL_THREADS threads (the caller and
// helpers started at its first subfolder): each takes a queued folder,
// removes its files and queues its subfolders, and the thread that settles
// a folder's last subfolder removes the folder. Under Wine every file's
// removal is several wineserver round trips, and the client's side of them
// runs in parallel: corpus A (2,000 files in 300 folders) took 637 ms on one
// thread, 384 on two, 315 on four and as long on eight, and its whole run
// 1.56 s instead of 1.21 (bench/README.md). Each helper costs about 1 MiB
// of working set under Wine while it runs. A tree of files alone, as a
// small payload's, starts no thread.
enum { REMOVAL_CAPACITY = 32768, REMOVAL_MAX_DEPTH = 4096, REMOVAL_THREADS = 4 };

static size_t setRemovalRoot(wchar_t *buffer, const wchar_t *path) {
    static const wchar_t LOCAL_PREFIX[] = L"\\\\?\\";
    static const wchar_t UNC_PREFIX[] = L"\\\\?\\UNC";
    const size_t room = REMOVAL_CAPACITY - (sizeof(UNC_PREFIX) / sizeof(wchar_t));

    wchar_t *full = buffer + sizeof(UNC_PREFIX) / sizeof(wchar_t);
    DWORD length = GetFullPathNameW(path, (DWORD)room, full, NULL);
    if (length == 0 || length >= room) {
        return 0;
    }
    while (length > 3 && full[length - 1] == L'\\') {
        full[--length] = 0;
    }

    const wchar_t *prefix;
    const wchar_t *rest = full;
    if (full[0] == L'\\' && full[1] == L'\\') {
        if (full[2] == L'?' || full[2] == L'.') {
            // A device path already: used as it is.
            prefix = L"";
        } else {
            // \\server\share becomes \\?\UNC\server\share.
            prefix = UNC_PREFIX;
            rest = full + 1;
        }
    } else {
        prefix = LOCAL_PREFIX;
    }
    size_t prefix_length = wcslen(prefix);
    size_t rest_length = wcslen(rest);
    memmove(buffer + prefix_length, rest, (rest_length + 1) * sizeof(wchar_t));
    memcpy(buffer, prefix, prefix_length * sizeof(wchar_t));
    return prefix_length + rest_length;
}

static bool isDotName(const wchar_t *name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// A folder queued to be emptied, its path its names up from the root's.
struct RemovalFolder {
    RemovalFolder *parent; // NULL for the root
    RemovalFolder *next;   // in the queue
    // Its own listing, and each subfolder not yet settled.
    volatile LONG pending;
    int depth;
    // Its full path's length; the name is the last part of it.
    size_t length;
    wchar_t name[1];
};

// One thread of a removal: the path being worked on, in the \\?\ form
// (the root's, then the names below it), and what the caller's (lead) holds
// for all of them: the root's path as the system reports it for an open
// handle, the limit, and the queue of folders.
struct Removal {
    Removal *lead;
    wchar_t path[REMOVAL_CAPACITY];
    size_t root_length;
    wchar_t root_final[REMOVAL_CAPACITY];
    size_t root_final_length;
    wchar_t final[REMOVAL_CAPACITY];
    WIN32_FIND_DATAW found;
    // Something could not go because it is in use; worth another pass.
    volatile bool busy;
    // The time limit, if any: limit_ms after the tick count since.
    bool limited;
    DWORD since;
    DWORD limit_ms;
    volatile bool stopped;
    // Guarded by lock: the folders queued, and those queued or being
    // worked on; the helpers of this pass.
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    RemovalFolder *queue;
    size_t unsettled;
    int helpers;
    HANDLE helper[REMOVAL_THREADS - 1];
};

static bool pastLimit(Removal *removal) {
    removal = removal->lead;
    if (removal->limited && !removal->stopped && GetTickCount() - removal->since >= removal->limit_ms) {
        removal->stopped = true;
    }
    return removal->stopped;
}

static bool isGone() {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

static void noteFailure(Removal *removal) {
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION) {
        removal->lead->busy = true;
    }
}

static size_t finalPathOf(HANDLE handle, wchar_t *buffer) {
    DWORD length = GetFinalPathNameByHandleW(handle, buffer, REMOVAL_CAPACITY, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return length < REMOVAL_CAPACITY ? length : 0;
}

// Whether handle is the entry at removal->path itself, not what a link
// there points to: its final path is the root's final path followed by the
// same names. Wine opens the target of a link made on the Unix side even
// with FILE_FLAG_OPEN_REPARSE_POINT, and shows a link to a file as a plain
// file; the final path is the only sign of it there.
static bool isOwnEntry(Removal *removal, HANDLE handle) {
    size_t length = finalPathOf(handle, removal->final);
    size_t suffix_length = wcslen(removal->path + removal->root_length);
    const Removal *lead = removal->lead;
    if (length == 0 || length != lead->root_final_length + suffix_length) {
        return false;
    }
    return CompareStringOrdinal(removal->final, (int)lead->root_final_length, lead->root_final,
                                (int)lead->root_final_length, TRUE) == CSTR_EQUAL &&
           CompareStringOrdinal(removal->final + lead->root_final_length, (int)suffix_length,
                                removal->path + removal->root_length, (int)suffix_length, TRUE) == CSTR_EQUAL;
}

// A link to a file that Wine will not let go of by its name: a file of our
// own is renamed over it, which replaces the link and not its target, and
// then deleted.
static void replaceForeignLink(Removal *removal) {
    size_t length = wcslen(removal->path);
    static const wchar_t SUFFIX[] = L".onefile-removal";
    if (length + sizeof(SUFFIX) / sizeof(wchar_t) >= REMOVAL_CAPACITY) {
        return;
    }
    memcpy(removal->final, removal->path, length * sizeof(wchar_t));
    memcpy(removal->final + length, SUFFIX, sizeof(SUFFIX));
    HANDLE stand_in = CreateFileW(removal->final, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    if (stand_in == INVALID_HANDLE_VALUE) {
        return;
    }
    CloseHandle(stand_in);
    if (MoveFileExW(removal->final, removal->path, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(removal->path);
    } else {
        DeleteFileW(removal->final);
    }
}

// Removes what removal->path names when it is not a real directory: a file,
// or a link (to a file or a directory) without what it points to. Deleting
// through an open handle lets the entry be checked first.
static void removeEntry(Removal *removal, DWORD attributes) {
    HANDLE handle = CreateFileW(removal->path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        if (!isGone()) {
            noteFailure(removal);
        }
        return;
    }
    if (!isOwnEntry(removal, handle)) {
        CloseHandle(handle);
        // A link to a directory that is not ours stays: every way to
        // remove it there reaches its target.
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            replaceForeignLink(removal);
        }
        return;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        // Zero times leave the times as they are; FILE_ATTRIBUTE_NORMAL is
        // valid only alone.
        const DWORD settable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        FILE_BASIC_INFO basic;
        memset(&basic, 0, sizeof(basic));
        basic.FileAttributes = attributes & settable;
        if (basic.FileAttributes == 0) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic));
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition))) {
        noteFailure(removal);
    }
    CloseHandle(handle);
}

static void removeDirectoryTree(Removal *removal, size_t length, int depth);
static bool queueFolder(Removal *removal, RemovalFolder *parent, size_t length, size_t name_length);

// Empties the real directory removal->path[0..length): its files go, its
// real subfolders are queued below folder, or removed here when folder is
// NULL or no memory is left. Entries that vanish meanwhile (another
// removal's) count as removed.
static void emptyDirectory(Removal *removal, size_t length, int depth, RemovalFolder *folder) {
    wchar_t *path = removal->path;
    if (depth < REMOVAL_MAX_DEPTH && length + 3 < REMOVAL_CAPACITY && !pastLimit(removal)) {
        path[length] = L'\\';
        path[length + 1] = L'*';
        path[length + 2] = 0;
        HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &removal->found, FindExSearchNameMatch, NULL,
                                         FIND_FIRST_EX_LARGE_FETCH);
        path[length] = 0;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const wchar_t *name = removal->found.cFileName;
                if (isDotName(name)) {
                    continue;
                }
                if (pastLimit(removal)) {
                    break;
                }
                size_t name_length = wcslen(name);
                if (length + 1 + name_length + 3 >= REMOVAL_CAPACITY) {
                    continue;
                }
                path[length] = L'\\';
                memcpy(path + length + 1, name, (name_length + 1) * sizeof(wchar_t));
                DWORD attributes = removal->found.dwFileAttributes;
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    if (folder == NULL || !queueFolder(removal, folder, length + 1 + name_length, name_length)) {
                        removeDirectoryTree(removal, length + 1 + name_length, depth + 1);
                    }
                } else {
                    removeEntry(removal, attributes);
                }
                path[length] = 0;
            } while (FindNextFileW(search, &removal->found));
            FindClose(search);
        }
    }
}

// Removes the directory once emptied; stopped, what is left of it is not
// empty.
static void removeEmptied(Removal *removal) {
    if (!removal->lead->stopped && !RemoveDirectoryW(removal->path) && !isGone()) {
        noteFailure(removal);
    }
}

// Removes the real directory removal->path[0..length) and everything below
// it on this thread.
static void removeDirectoryTree(Removal *removal, size_t length, int depth) {
    emptyDirectory(removal, length, depth, NULL);
    removeEmptied(removal);
}

// Puts folder's full path into removal->path; returns its length.
static size_t folderPath(Removal *removal, const RemovalFolder *folder) {
    wchar_t *path = removal->path;
    path[folder->length] = 0;
    for (const RemovalFolder *part = folder; part->parent != NULL; part = part->parent) {
        size_t start = part->parent->length;
        path[start] = L'\\';
        memcpy(path + start + 1, part->name, (part->length - start - 1) * sizeof(wchar_t));
    }
    return folder->length;
}

// One thing less inside folder: the last one removes it, which is one
// thing less inside its parent.
static void settleFolder(Removal *removal, RemovalFolder *folder) {
    Removal *lead = removal->lead;
    while (folder != NULL && InterlockedDecrement(&folder->pending) == 0) {
        RemovalFolder *parent = folder->parent;
        folderPath(removal, folder);
        removeEmptied(removal);
        HeapFree(GetProcessHeap(), 0, folder);
        AcquireSRWLockExclusive(&lead->lock);
        if (--lead->unsettled == 0) {
            WakeAllConditionVariable(&lead->changed);
        }
        ReleaseSRWLockExclusive(&lead->lock);
        folder = parent;
    }
}

// Empties queued folders until every one is settled.
static void takeFolders(Removal *removal) {
    Removal *lead = removal->lead;
    AcquireSRWLockExclusive(&lead->lock);
    for (;;) {
        while (lead->queue == NULL && lead->unsettled != 0) {
            SleepConditionVariableSRW(&lead->changed, &lead->lock, INFINITE, 0);
        }
        RemovalFolder *folder = lead->queue;
        if (folder == NULL) {
            break;
        }
        lead->queue = folder->next;
        ReleaseSRWLockExclusive(&lead->lock);
        emptyDirectory(removal, folderPath(removal, folder), folder->depth, folder);
        settleFolder(removal, folder);
        AcquireSRWLockExclusive(&lead->lock);
    }
    ReleaseSRWLockExclusive(&lead->lock);
}

static DWORD WINAPI runHelper(void *helper) {
    takeFolders((Removal *)helper);
    HeapFree(GetProcessHeap(), 0, helper);
    return 0;
}

// The helpers, each with a buffer of its own: as many as can be had, none
// being no failure (the caller's thread does it all).
static void startHelpers(Removal *lead) {
    while (lead->helpers < REMOVAL_THREADS - 1) {
        Removal *helper = (Removal *)HeapAlloc(GetProcessHeap(), 0, sizeof(Removal));
        if (helper == NULL) {
            return;
        }
        helper->lead = lead;
        helper->root_length = lead->root_length;
        memcpy(helper->path, lead->path, lead->root_length * sizeof(wchar_t));
        HANDLE thread = CreateThread(NULL, 0, runHelper, helper, 0, NULL);
        if (thread == NULL) {
            HeapFree(GetProcessHeap(), 0, helper);
            return;
        }
        lead->helper[lead->helpers++] = thread;
    }
}

// Queues the real directory removal->path[0..length), whose name is its last
// name_length units, below parent; false when there is no memory for it.
// The first one starts the helpers.
static bool queueFolder(Removal *removal, RemovalFolder *parent, size_t length, size_t name_length) {
    RemovalFolder *folder =
        (RemovalFolder *)HeapAlloc(GetProcessHeap(), 0, sizeof(RemovalFolder) + name_length * sizeof(wchar_t));
    if (folder == NULL) {
        return false;
    }
    folder->parent = parent;
    folder->pending = 1;
    folder->depth = parent->depth + 1;
    folder->length = length;
    memcpy(folder->name, removal->path + length - name_length, name_length * sizeof(wchar_t));
    InterlockedIncrement(&parent->pending);
    Removal *lead = removal->lead;
    AcquireSRWLockExclusive(&lead->lock);
    folder->next = lead->queue;
    lead->queue = folder;
    lead->unsettled++;
    WakeConditionVariable(&lead->changed);
    ReleaseSRWLockExclusive(&lead->lock);
    // Only the caller's thread starts them, once a pass.
    if (removal == lead && lead->helpers == 0) {
        startHelpers(lead);
    }
    return true;
}

// One pass over the tree at removal->path[0..root_length), on the caller's
// thread and the helpers; they have ended when it returns.
static void removePass(Removal *removal) {
    RemovalFolder *root = (RemovalFolder *)HeapAlloc(GetProcessHeap(), 0, sizeof(RemovalFolder));
    if (root == NULL) {
        removeDirectoryTree(removal, removal->root_length, 0);
        return;
    }
    root->parent = NULL;
    root->next = NULL;
    root->pending = 1;
    root->depth = 0;
    root->length = removal->root_length;
    removal->queue = root;
    removal->unsettled = 1;
    removal->helpers = 0;
    takeFolders(removal);
    if (removal->helpers > 0) {
        WaitForMultipleObjects((DWORD)removal->helpers, removal->helper, TRUE, INFINITE);
    }
    for (int i = 0; i < removal->helpers; i++) {
        CloseHandle(removal->helper[i]);
    }
}

static bool removeTreeOf(const wchar_t *path, bool limited, DWORD since, DWORD limit_ms) {
    // About 200 KB: on the heap, since the removal also runs on the console
    // control handler's thread. Without it nothing is removed.
    Removal *removal = (Removal *)HeapAlloc(GetProcessHeap(), 0, sizeof(Removal));
    if (removal == NULL) {
        return false;
    }
    removal->lead = removal;
    removal->lock = SRWLOCK_INIT;
    removal->changed = CONDITION_VARIABLE_INIT;
    removal->limited = limited;
    removal->since = since;
    removal->limit_ms = limit_ms;
    removal->stopped = false;
    removal->root_length = setRemovalRoot(removal->path, path);
    DWORD attributes =
        removal->root_length == 0 ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(removal->path);
    HANDLE root = INVALID_HANDLE_VALUE;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        root = CreateFileW(removal->path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    }
    if (root != INVALID_HANDLE_VALUE) {
        removal->root_final_length = finalPathOf(root, removal->root_final);
        CloseHandle(root);
    }
    // The root must be a real directory to be entered: a link in its place
    // is left alone.
    if (root != INVALID_HANDLE_VALUE && removal->root_final_length != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Files still in use (the child's exe can stay locked for a moment
        // after the child ended) make a pass fail; passes are repeated with
        // growing pauses, for a bounded time, as long as something was busy.
        DWORD started = GetTickCount();
        DWORD pause = 10;
        for (;;) {
            removal->busy = false;
            removePass(removal);
            removal->path[removal->root_length] = 0;
            if (GetFileAttributesW(removal->path) == INVALID_FILE_ATTRIBUTES || !removal->busy ||
                GetTickCount() - started >= REMOVAL_RETRY_MS || pastLimit(removal)) {
                break;
            }
            // A pause never goes past the time limit.
            DWORD wait = pause;
            if (limited) {
                DWORD elapsed = GetTickCount() - since;
                DWORD left = elapsed < limit_ms ? limit_ms - elapsed : 0;
                wait = left < wait ? left : wait;
            }
            Sleep(wait);
            if (pause < 250) {
                pause *= 2;
            }
        }
    }
    bool stopped = removal->stopped;
    HeapFree(GetProcessHeap(), 0, removal);
    return stopped;
}

void removeTree(const wchar_t *path) {
    removeTreeOf(path, false, 0, 0);
}

bool removeTreeWithin(const wchar_t *path, DWORD since, DWORD limit_ms) {
    return removeTreeOf(path, true, since, limit_ms);
}
