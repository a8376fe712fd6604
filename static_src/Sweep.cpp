#include "Sweep.h"

#include "HelpersSafeStrings.h"
#include "Directories.h"
#include "Removal.h"
#include "RunTreeName.h"

#include <stdio.h>
#include <string.h>
#include <tlhelp32.h>

// A few trees per start, as on Linux, within the time limit, which holds
// inside a removal too (its retries of files in use included): the rest of
// a tree too large for one start (thousands of files, at some hundred
// microseconds each under Wine) stays under the name it was put aside
// under, which later starts sweep once this run has ended.
enum { SWEEP_MAX_TREES = 4, SWEEP_TIME_LIMIT_MS = 1000, SWEEP_PATH_CAPACITY = 4096 };

static wchar_t sweep_listed[SWEEP_PATH_CAPACITY];
static wchar_t sweep_tree[SWEEP_PATH_CAPACITY];
static wchar_t sweep_aside[SWEEP_PATH_CAPACITY];
static wchar_t sweep_image[SWEEP_PATH_CAPACITY];
static WIN32_FIND_DATAW sweep_found;

// Gone: no process has the id, it has ended (a handle somewhere keeps it),
// or it started after the tree was named and so took the id over. A process
// that cannot be opened for another reason (another user's) is not gone.
static bool launcherGone(uint32_t pid, uint64_t time) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (process == NULL) {
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    FILETIME created, ended, kernel, user;
    bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (!gone && GetProcessTimes(process, &created, &ended, &kernel, &user)) {
        gone = (((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime) > time;
    }
    CloseHandle(process);
    return gone;
}

static bool ownedBy(const wchar_t *path, PSID user) {
    union {
        SECURITY_DESCRIPTOR descriptor;
        unsigned char bytes[sizeof(SECURITY_DESCRIPTOR) + SECURITY_MAX_SID_SIZE + 64];
    } security;
    DWORD needed = 0;
    PSID owner = NULL;
    BOOL defaulted = FALSE;
    return GetFileSecurityW(path, OWNER_SECURITY_INFORMATION, &security, sizeof(security), &needed) &&
           GetSecurityDescriptorOwner(&security, &owner, &defaulted) && owner != NULL && EqualSid(owner, user);
}

// Whether a running process's image lies below the tree, whose full path
// is in sweep_tree (length units). The only proof under Wine, where the
// rename below succeeds regardless; on Windows the rename would refuse
// such a tree anyway.
static bool imageInside(size_t length) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool inside = false;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !inside; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == NULL) {
            // Not examined: a process this user may not open (the system's,
            // another user's) cannot run from a tree of this user's.
            continue;
        }
        DWORD image_length = SWEEP_PATH_CAPACITY;
        if (QueryFullProcessImageNameW(process, 0, sweep_image, &image_length) && image_length > length &&
            sweep_image[length] == L'\\' &&
            CompareStringOrdinal(sweep_image, (int)length, sweep_tree, (int)length, TRUE) == CSTR_EQUAL) {
            inside = true;
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return inside;
}

// The tree named by sweep_found in the folder of folder_length units at
// the start of sweep_listed, renamed aside to a name of this run's (its pid
// and time, and a number), which a later start sweeps should this run be
// killed before the removal is done or stopped at the time limit; then
// removed.
static bool sweepTree(const wchar_t *extract_dir, size_t folder_length, PSID user, unsigned number, DWORD started) {
    uint32_t pid = 0;
    uint64_t time = 0;
    char suffix[2 + RUN_TREE_SUFFIX_DIGITS + 1];
    DWORD attributes = sweep_found.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !parseRunTreeName(sweep_found.cFileName, &pid, &time) || !launcherGone(pid, time)) {
        return false;
    }
    // The bounded string helpers end the run on a result that does not
    // fit; the sweep must not, so the lengths are checked first.
    if (folder_length + wcslen(sweep_found.cFileName) >= SWEEP_PATH_CAPACITY ||
        wcslen(extract_dir) + sizeof(suffix) >= SWEEP_PATH_CAPACITY) {
        return false;
    }
    sweep_listed[folder_length] = 0;
    boundedAppendW(sweep_listed, sweep_found.cFileName, SWEEP_PATH_CAPACITY);
    // The full form, as process images are given: the template's two
    // separators after the temporary path folded into one.
    DWORD length = GetFullPathNameW(sweep_listed, SWEEP_PATH_CAPACITY, sweep_tree, NULL);
    if (length == 0 || length >= SWEEP_PATH_CAPACITY || !ownedBy(sweep_tree, user) || imageInside(length)) {
        return false;
    }
    _snprintf(suffix, sizeof(suffix) - 1, "_%016x", number);
    suffix[sizeof(suffix) - 1] = 0;
    boundedCopyW(sweep_aside, extract_dir, SWEEP_PATH_CAPACITY);
    boundedAppendNarrowW(sweep_aside, suffix, SWEEP_PATH_CAPACITY);
    if (!MoveFileExW(sweep_tree, sweep_aside, 0)) {
        return false;
    }
    removeTreeWithin(sweep_aside, started, SWEEP_TIME_LIMIT_MS);
    return true;
}

void sweepKilledRuns(const wchar_t *extract_dir) {
    DWORD started = GetTickCount();
    PSID user = currentUser();
    if (user == NULL) {
        return;
    }

    // The folder is extract_dir's, with the separator: the template puts
    // the run's name last.
    boundedCopyW(sweep_listed, extract_dir, SWEEP_PATH_CAPACITY);
    wchar_t *last = wcsrchr(sweep_listed, L'\\');
    if (last == NULL) {
        return;
    }
    size_t folder_length = (size_t)(last + 1 - sweep_listed);
    sweep_listed[folder_length] = 0;
    boundedAppendNarrowW(sweep_listed, RUN_TREE_PREFIX "*", SWEEP_PATH_CAPACITY);
    HANDLE search = FindFirstFileExW(sweep_listed, FindExInfoBasic, &sweep_found, FindExSearchLimitToDirectories, NULL,
                                     0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    unsigned swept = 0;
    do {
        if (sweepTree(extract_dir, folder_length, user, swept + 1, started)) {
            swept++;
        }
    } while (swept < SWEEP_MAX_TREES && GetTickCount() - started < SWEEP_TIME_LIMIT_MS &&
             FindNextFileW(search, &sweep_found));
    FindClose(search);
}
