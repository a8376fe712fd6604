#include "Cache.h"

#include "Removal.h"
#include "HelpersSafeStrings.h"
#include "Directories.h"

#include <ntsecapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#define CACHE_VARIABLE L"ZALTEN_ONEFILE_CACHE_DIR"

enum {
    // Room after the root for a member's name and a separator: the entry's,
    // a working folder's or one put aside, and the manifest inside them.
    MEMBER_ROOM = CACHE_ENTRY_NAME_CAPACITY + CACHE_MEMBER_NAME_CAPACITY,
};

// Rights that let a holder change a folder or what it holds.
static const DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                  FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                  GENERIC_ALL | MAXIMUM_ALLOWED;
static const DWORD OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

static wchar_t root_path[CACHE_PATH_CAPACITY];
static wchar_t cache_entry_name[CACHE_ENTRY_NAME_CAPACITY];
// The entry's name in UTF-8, as the core's rules for members take names.
static char entry_name_utf8[CACHE_ENTRY_NAME_CAPACITY];
static wchar_t cache_entry_path[CACHE_PATH_CAPACITY];
static wchar_t work_name[CACHE_MEMBER_NAME_CAPACITY];
static wchar_t member_path[CACHE_PATH_CAPACITY];
// The handle by which the run holds its tree (no deletion shared).
static HANDLE volatile hold = INVALID_HANDLE_VALUE;
// A trusted entry whose manifest did not verify: replaced once the new one
// is complete, if it is still the one under the entry's name then.
static bool entry_damaged;
// Whether this start renewed its entry's time, and sweeps the program's
// other versions (recheckVersionsLater).
static bool versions_due;
static BY_HANDLE_FILE_INFORMATION damaged;

static HANDLE volatile manifest_file = INVALID_HANDLE_VALUE;
static ManifestBuffer manifest;
// The system's error when writing the manifest failed, 0 when it did not
// say.
static DWORD manifest_error;

static union {
    SECURITY_DESCRIPTOR descriptor;
    unsigned char bytes[16384];
} security;

static bool isRealDirectoryAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

static bool isRealDirectory(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info) {
    return GetFileInformationByHandle(handle, info) && isRealDirectoryAttributes(info->dwFileAttributes);
}

// Someone who is not the user, the system or its administrators (who may
// do anything anyway), or the creator-owner placeholder (the user, for
// what the user creates).
static bool isOthers(PSID sid, PSID user) {
    return !EqualSid(sid, user) && !IsWellKnownSid(sid, WinLocalSystemSid) &&
           !IsWellKnownSid(sid, WinBuiltinAdministratorsSid) && !IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// The user's own real directory (or the Administrators', who own what an
// elevated run of the user's makes, and may change anything anyway); with
// check_access, also one that nobody else may change: an ACE that lets others write could swap its files for
// theirs, an inheritable one would do so for all that is made below.
static bool isOwnDirectory(HANDLE handle, bool check_access) {
    BY_HANDLE_FILE_INFORMATION info;
    PSID user = currentUser();
    DWORD needed = 0;
    PSID owner = NULL;
    PACL dacl = NULL;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if (user == NULL || !isRealDirectory(handle, &info) ||
        !GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &security,
                                 sizeof(security), &needed) ||
        !GetSecurityDescriptorOwner(&security, &owner, &defaulted) || owner == NULL ||
        (!EqualSid(owner, user) && !IsWellKnownSid(owner, WinBuiltinAdministratorsSid))) {
        return false;
    }
    if (!check_access) {
        return true;
    }
    // No DACL at all lets everyone in.
    if (!GetSecurityDescriptorDacl(&security, &present, &dacl, &defaulted) || !present || dacl == NULL) {
        return false;
    }
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = NULL;
        if (!GetAce(dacl, i, (void **)&ace)) {
            return false;
        }
        if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        // Object and conditional entries are nothing this launcher makes.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            ((ace->Mask & WRITE_RIGHTS) != 0 && isOthers(&ace->SidStart, user))) {
            return false;
        }
    }
    return true;
}

static bool sameFile(const BY_HANDLE_FILE_INFORMATION *a, const BY_HANDLE_FILE_INFORMATION *b) {
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

static long long secondsOf(const FILETIME *time) {
    return (long long)((((uint64_t)time->dwHighDateTime << 32) | time->dwLowDateTime) / 10000000u);
}

static long long now() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return secondsOf(&time);
}

// root_path, a separator and name in member_path; the lengths were checked
// when the root was found.
static const wchar_t *memberPath(const wchar_t *name) {
    boundedCopyW(member_path, root_path, CACHE_PATH_CAPACITY);
    boundedAppendCharW(member_path, L'\\', CACHE_PATH_CAPACITY);
    boundedAppendW(member_path, name, CACHE_PATH_CAPACITY);
    return member_path;
}

bool cacheRandomBits(unsigned char *bits) {
    return RtlGenRandom(bits, CACHE_RANDOM_BYTES);
}

// Renames the folder open on handle (with DELETE access) to name, a member
// of the root, never over something of that name. The new name is given in
// full, as the system's own form of the path: Wine takes a bare name as
// one in the current directory.
static bool renameHeld(HANDLE handle, const wchar_t *name) {
    union {
        FILE_RENAME_INFO info;
        unsigned char bytes[sizeof(FILE_RENAME_INFO) + (CACHE_PATH_CAPACITY + 8) * sizeof(wchar_t)];
    } rename;
    memset(&rename, 0, sizeof(rename));
    const wchar_t *path = memberPath(name);
    wchar_t *to = rename.info.FileName;
    if (wcsncmp(path, L"\\\\?\\", 4) == 0) {
        path += 4;
    } else if (path[0] == L'\\' && path[1] == L'\\') {
        wcscpy(to, L"\\??\\UNC");
        path += 1;
    }
    if (to[0] == 0) {
        wcscpy(to, L"\\??\\");
    }
    wcscat(to, path);
    rename.info.FileNameLength = (DWORD)(wcslen(to) * sizeof(wchar_t));
    return SetFileInformationByHandle(handle, FileRenameInfo, &rename, sizeof(rename));
}

// ---------------------------------------------------------------------------
// Root
// ---------------------------------------------------------------------------

// The root named by the variable must have its parent already; the
// default one, in the user's local application data, is made when missing.
// Made private, as the extraction directory is; an existing one must be
// the user's own and closed to others.
static bool openCacheRoot() {
    DWORD length = GetEnvironmentVariableW(CACHE_VARIABLE, root_path, CACHE_PATH_CAPACITY);
    if (length == 0 || length >= CACHE_PATH_CAPACITY) {
        length = GetEnvironmentVariableW(L"LOCALAPPDATA", root_path, CACHE_PATH_CAPACITY);
        if (length == 0 || length + 8 >= CACHE_PATH_CAPACITY) {
            return false;
        }
        while (length > 3 && root_path[length - 1] == L'\\') {
            root_path[--length] = 0;
        }
        wcscpy(root_path + length, L"\\onefile");
        length += 8;
    }
    // In full: the names of its members are given so to the system.
    static wchar_t named[CACHE_PATH_CAPACITY];
    wcscpy(named, root_path);
    length = GetFullPathNameW(named, CACHE_PATH_CAPACITY, root_path, NULL);
    if (length == 0 || length + MEMBER_ROOM >= CACHE_PATH_CAPACITY) {
        return false;
    }
    while (length > 3 && root_path[length - 1] == L'\\') {
        root_path[--length] = 0;
    }
    SECURITY_ATTRIBUTES *attributes = privateDirectoryAttributes();
    if (attributes == NULL || (!CreateDirectoryW(root_path, attributes) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        return false;
    }
    // A link planted from Unix shows only in the name's attributes under
    // Wine, whose open acts on the link's target.
    if (!isRealDirectoryAttributes(GetFileAttributesW(root_path))) {
        return false;
    }
    HANDLE root = CreateFileW(root_path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, OPEN_FLAGS,
                              NULL);
    if (root == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool trusted = isOwnDirectory(root, true);
    CloseHandle(root);
    return trusted;
}

// ---------------------------------------------------------------------------
// Manifest check
// ---------------------------------------------------------------------------

// Two threads at the most: under Wine a thread costs about 1 MiB and more
// gained nothing measurable (bench/README.md).
enum { CHECK_THREADS = 2 };

struct CheckPart {
    // The entry's path, a separator and the name being checked.
    wchar_t path[CACHE_PATH_CAPACITY];
    // The folder of the file checked last, known to be real directories all
    // the way down: the next file's folder shares most of it (the packer
    // sorts a folder's files together), so that each folder is looked at
    // about once.
    wchar_t folder[CACHE_NAME_LIMIT / 2 + 1];
    size_t folder_length;
    const unsigned char *first; // its first record, checked to be well-formed
    uint32_t count;
    bool complete;
};

static CheckPart check_parts[CHECK_THREADS];
// Units of the entry's path and its separator.
static size_t check_base;

static bool endsFolder(const wchar_t *name, size_t length, size_t at) {
    return at == length || name[at] == L'\\';
}

// Whether the record's name (units, in part->path after check_base) is a
// file of the entry: no empty, "." or ".." part, no drive or stream,
// nothing but real directories on the way, itself a plain file of size
// bytes.
static bool isCompleteFile(CheckPart *part, size_t units, uint64_t size) {
    wchar_t *name = part->path + check_base;
    size_t start = 0;
    size_t folder = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i != units && (name[i] == 0 || name[i] == L':' || name[i] == L'/')) {
            return false;
        }
        if (!endsFolder(name, units, i)) {
            continue;
        }
        size_t length = i - start;
        if (length == 0 || (name[start] == L'.' && (length == 1 || (length == 2 && name[start + 1] == L'.')))) {
            return false;
        }
        folder = i != units ? i : folder;
        start = i + 1;
    }
    // The levels that this file's folder shares with the one checked last.
    size_t shared = 0;
    while (shared < part->folder_length && shared < folder && part->folder[shared] == name[shared]) {
        shared++;
    }
    while (shared != 0 &&
           !(endsFolder(part->folder, part->folder_length, shared) && endsFolder(name, folder, shared))) {
        shared--;
    }
    part->folder_length = 0;
    for (size_t i = shared + 1; i <= folder; i++) {
        if (!endsFolder(name, folder, i)) {
            continue;
        }
        name[i] = 0;
        bool real = isRealDirectoryAttributes(GetFileAttributesW(part->path));
        name[i] = L'\\';
        if (!real) {
            return false;
        }
    }
    memcpy(part->folder, name, folder * sizeof(wchar_t));
    part->folder_length = folder;
    WIN32_FILE_ATTRIBUTE_DATA file;
    return GetFileAttributesExW(part->path, GetFileExInfoStandard, &file) &&
           (file.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
           (((uint64_t)file.nFileSizeHigh << 32) | file.nFileSizeLow) == size;
}

static DWORD WINAPI checkPart(void *argument) {
    CheckPart *part = (CheckPart *)argument;
    boundedCopyW(part->path, cache_entry_path, CACHE_PATH_CAPACITY);
    boundedAppendCharW(part->path, L'\\', CACHE_PATH_CAPACITY);
    part->folder_length = 0;
    part->complete = true;
    const unsigned char *at = part->first;
    for (uint32_t i = 0; i < part->count && part->complete; i++) {
        uint64_t size = 0;
        const unsigned char *name = NULL;
        size_t length = 0;
        at = nextManifestRecord(at, &size, &name, &length);
        memcpy(part->path + check_base, name, length);
        part->path[check_base + length / sizeof(wchar_t)] = 0;
        part->complete = isCompleteFile(part, length / sizeof(wchar_t), size);
    }
    return 0;
}

// Checks every record of the entry's manifest against its files; the
// first one, the program, goes into program (capacity units) as a full
// path.
static bool verifyManifest(wchar_t *program, size_t capacity) {
    check_base = wcslen(cache_entry_path) + 1;
    boundedCopyW(member_path, cache_entry_path, CACHE_PATH_CAPACITY);
    boundedAppendNarrowW(member_path, "\\" CACHE_MANIFEST_NAME, CACHE_PATH_CAPACITY);
    HANDLE file = CreateFileW(member_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    unsigned char *map = NULL;
    DWORD size = 0;
    DWORD read = 0;
    if (GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        info.nFileSizeHigh == 0 && info.nFileSizeLow >= CACHE_MANIFEST_HEADER_SIZE &&
        info.nFileSizeLow <= CACHE_MANIFEST_SIZE_LIMIT) {
        size = info.nFileSizeLow;
        map = (unsigned char *)VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    bool whole = map != NULL && ReadFile(file, map, size, &read, NULL) && read == size;
    CloseHandle(file);
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // Each name a whole number of units that fits a path below the entry,
    // the program's in program too.
    ManifestParts split;
    whole = whole &&
            splitManifest(map, size, sizeof(wchar_t), (CACHE_PATH_CAPACITY - check_base - 1) * sizeof(wchar_t),
                          CHECK_THREADS, (long)system.dwNumberOfProcessors, &split) &&
            check_base + split.program_length / sizeof(wchar_t) < capacity;
    if (whole) {
        size_t units = split.program_length / sizeof(wchar_t);
        boundedCopyW(program, cache_entry_path, capacity);
        program[check_base - 1] = L'\\';
        memcpy(program + check_base, split.program_name, split.program_length);
        program[check_base + units] = 0;
        int parts = split.parts;
        HANDLE threads[CHECK_THREADS];
        for (int k = 0; k < parts; k++) {
            CheckPart *part = &check_parts[k];
            part->first = split.first[k];
            part->count = split.count[k];
            // The first part on this thread, and one that gets no thread.
            threads[k] = k == 0 ? NULL
                                : CreateThread(NULL, 65536, checkPart, part, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        }
        for (int k = 0; k < parts; k++) {
            if (threads[k] == NULL) {
                checkPart(&check_parts[k]);
            } else {
                WaitForSingleObject(threads[k], INFINITE);
                CloseHandle(threads[k]);
            }
            whole = whole && check_parts[k].complete;
        }
    }
    if (map != NULL) {
        VirtualFree(map, 0, MEM_RELEASE);
    }
    return whole;
}

// ---------------------------------------------------------------------------
// Removal of what no run holds
// ---------------------------------------------------------------------------

// Removes the member name of the root, found with attributes, if it is the
// user's own real directory and no run holds it (and, with expired_only,
// it was not started for CACHE_ENTRY_MAX_AGE): opened for deletion sharing
// nothing, so that no start can take it meanwhile, and put aside under a
// new name on that handle, where no start looks for it, before the removal.
// No maker's process is asked after: a working folder whose maker runs is
// held by it, and a killed one's handle went with it.
// Returns false only when a run holds it.
static bool removeUnheld(const wchar_t *name, DWORD attributes, bool expired_only) {
    if (!isRealDirectoryAttributes(attributes)) {
        return true;
    }
    HANDLE member = CreateFileW(memberPath(name), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, NULL,
                                OPEN_EXISTING, OPEN_FLAGS, NULL);
    if (member == INVALID_HANDLE_VALUE) {
        return GetLastError() != ERROR_SHARING_VIOLATION;
    }
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t aside[CACHE_MEMBER_NAME_CAPACITY];
    bool removable = isOwnDirectory(member, false) && GetFileInformationByHandle(member, &info) &&
                     (!expired_only || cacheEntryExpired(secondsOf(&info.ftLastWriteTime), now()));
    if (removable && wcsncmp(name, L"" CACHE_ASIDE_PREFIX, wcslen(L"" CACHE_ASIDE_PREFIX)) == 0) {
        boundedCopyW(aside, name, CACHE_MEMBER_NAME_CAPACITY);
    } else if (removable) {
        removable = asideName(aside) && renameHeld(member, aside);
    }
    CloseHandle(member);
    if (removable) {
        // Its outcome is not examined: what stays is met again by the next
        // sweep.
        removeTree(memberPath(aside));
    }
    return true;
}

static WIN32_FIND_DATAW found;

// A first start sweeps what was left over before it unpacks (on a full
// disk that may be the very space it needs), and the program's other
// versions once it has published its own. A tidy-up only: nothing it meets
// fails the run. Returns false when another version of the program stayed
// because a run holds it (recheckVersionsLater).
static bool sweepCache(CacheSweepScope scope) {
    bool versions_gone = true;
    HANDLE search = FindFirstFileExW(memberPath(L"*"), FindExInfoBasic, &found, FindExSearchLimitToDirectories, NULL, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return versions_gone;
    }
    // Leftovers are taken CACHE_LEFTOVER_REMOVALS at a time; more wait for
    // the next first start or daily sweep.
    int leftovers = 0;
    do {
        char name[CACHE_ENTRY_NAME_CAPACITY + 64];
        long long pid = 0;
        if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof(name), NULL, NULL) == 0) {
            continue;
        }
        CacheSweepTake take = cacheSweepTake(classifyCacheMember(name, entry_name_utf8, &pid), scope);
        if (take == CACHE_TAKE_NOTHING || (take == CACHE_TAKE_LEFTOVER && leftovers++ >= CACHE_LEFTOVER_REMOVALS)) {
            continue;
        }
        if (!removeUnheld(found.cFileName, found.dwFileAttributes, take == CACHE_TAKE_EXPIRED) &&
            take == CACHE_TAKE_VERSION) {
            versions_gone = false;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return versions_gone;
}

// A version that a run still held when it was swept goes at a later start
// of this entry, once nothing holds it: this entry's time is set back
// so far that the next start renews it, and a start that renews its
// entry's time also sweeps the other versions (openCache). One listing of
// the root per start while the old run lasts, else once per
// CACHE_TOUCH_INTERVAL.
static void recheckVersionsLater() {
    ULARGE_INTEGER units;
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    units.LowPart = time.dwLowDateTime;
    units.HighPart = time.dwHighDateTime;
    units.QuadPart -= (ULONGLONG)CACHE_TOUCH_INTERVAL * 10000000ULL;
    time.dwLowDateTime = units.LowPart;
    time.dwHighDateTime = units.HighPart;
    // Not examined: a time that stays only waits for the next renewal.
    SetFileTime(hold, NULL, NULL, &time);
}

// Whether a daily sweep is due; if so the mark is renewed first, so that
// starts at the same moment do not all sweep.
static bool takeDailySweep() {
    WIN32_FILE_ATTRIBUTE_DATA mark;
    const wchar_t *path = memberPath(L"" CACHE_SWEEP_MARK);
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &mark) &&
        !cacheSweepDue(secondsOf(&mark.ftLastWriteTime), now())) {
        return false;
    }
    HANDLE file = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    // Not examined: a mark that keeps its old time only makes the next
    // start sweep again.
    SetFileTime(file, NULL, NULL, &time);
    CloseHandle(file);
    return true;
}

// ---------------------------------------------------------------------------
// Lookup and working folder
// ---------------------------------------------------------------------------

static void closeShared(HANDLE volatile *handle) {
    HANDLE held = (HANDLE)InterlockedExchangePointer((PVOID volatile *)handle, INVALID_HANDLE_VALUE);
    if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
    }
}

// With the manifest being written, which shares nothing either.
void releaseCacheHold() {
    closeShared(&manifest_file);
    closeShared(&hold);
}

// The hold of a run from an entry: no deletion shared, and none asked for,
// which every other hold of the entry would conflict with.
static HANDLE openHold(const wchar_t *path, DWORD share) {
    return CreateFileW(path, FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share,
                       NULL, OPEN_EXISTING, OPEN_FLAGS, NULL);
}

static CacheStart makeWorkingFolder(wchar_t *tree, size_t capacity) {
    sweepCache(CACHE_SWEEP_LEFT_OVER);
    SECURITY_ATTRIBUTES *attributes = privateDirectoryAttributes();
    if (attributes == NULL || !workFolderName(work_name, (unsigned long)GetCurrentProcessId()) ||
        !CreateDirectoryW(memberPath(work_name), attributes)) {
        return CACHE_START_FRESH;
    }
    hold = CreateFileW(member_path, DELETE | FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, OPEN_FLAGS, NULL);
    if (hold == INVALID_HANDLE_VALUE || wcslen(member_path) >= capacity) {
        releaseCacheHold();
        // What stays holds nothing and is swept as a leftover.
        removeTree(member_path);
        return CACHE_START_FRESH;
    }
    wcscpy(tree, member_path);
    boundedAppendNarrowW(member_path, "\\" CACHE_MANIFEST_PART_NAME, CACHE_PATH_CAPACITY);
    // Shared with no one: an entry of the payload's of that name cannot
    // truncate it.
    manifest_file = CreateFileW(member_path, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    startManifest(&manifest, manifest_file == INVALID_HANDLE_VALUE);
    manifest_error = manifest.failed ? GetLastError() : 0;
    return CACHE_START_UNPACK;
}

// The entry under cache_entry_name, held and checked: REUSE, or the working
// folder that will replace or create it.
static CacheStart lookUpEntry(wchar_t *tree, wchar_t *program, size_t capacity) {
    for (int attempt = 0; attempt < CACHE_LOOKUP_ATTEMPTS; attempt++) {
        DWORD attributes = GetFileAttributesW(cache_entry_path);
        DWORD error = GetLastError();
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return error == ERROR_FILE_NOT_FOUND ? makeWorkingFolder(tree, capacity) : CACHE_START_FRESH;
        }
        if (!isRealDirectoryAttributes(attributes)) {
            return CACHE_START_FRESH;
        }
        hold = openHold(cache_entry_path, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (hold == INVALID_HANDLE_VALUE) {
            // A removal has it for a moment; then it is gone.
            if (GetLastError() == ERROR_SHARING_VIOLATION) {
                Sleep(1);
                continue;
            }
            return GetLastError() == ERROR_FILE_NOT_FOUND ? makeWorkingFolder(tree, capacity) : CACHE_START_FRESH;
        }
        if (!isOwnDirectory(hold, true)) {
            releaseCacheHold();
            return CACHE_START_FRESH;
        }
        BY_HANDLE_FILE_INFORMATION info;
        GetFileInformationByHandle(hold, &info);
        if (verifyManifest(program, capacity)) {
            if (cacheTouchDue(secondsOf(&info.ftLastWriteTime), now())) {
                FILETIME time;
                GetSystemTimeAsFileTime(&time);
                // Not examined: an entry whose time stays old is at worst
                // unpacked again after its age is up.
                SetFileTime(hold, NULL, NULL, &time);
                versions_due = true;
            }
            wcscpy(tree, cache_entry_path);
            return CACHE_START_REUSE;
        }
        entry_damaged = true;
        damaged = info;
        releaseCacheHold();
        return makeWorkingFolder(tree, capacity);
    }
    return CACHE_START_FRESH;
}

CacheStart openCache(const wchar_t *own_path, const char *key, wchar_t *tree, wchar_t *program, size_t capacity) {
    if (root_path[0] == 0 && !openCacheRoot()) {
        root_path[0] = 0;
        return CACHE_START_FRESH;
    }
    // The entry's name by the core's rule, which takes UTF-8: the packed
    // file's own name, without its folder (a name of up to 255 units).
    const wchar_t *base = wcsrchr(own_path, L'\\');
    base = base == NULL ? own_path : base + 1;
    char program_name[256 * 3 + 1];
    int length = WideCharToMultiByte(CP_UTF8, 0, base, -1, program_name, sizeof(program_name), NULL, NULL);
    if (length <= 1 ||
        (cacheEntryName(program_name, (size_t)length - 1, key, entry_name_utf8),
         MultiByteToWideChar(CP_UTF8, 0, entry_name_utf8, -1, cache_entry_name, CACHE_ENTRY_NAME_CAPACITY) == 0)) {
        return CACHE_START_FRESH;
    }
    boundedCopyW(cache_entry_path, memberPath(cache_entry_name), CACHE_PATH_CAPACITY);
    entry_damaged = false;
    versions_due = false;
    CacheStart start = lookUpEntry(tree, program, capacity);
    if (start == CACHE_START_REUSE && (takeDailySweep() ? !sweepCache(CACHE_SWEEP_DAILY)
                                                        : versions_due && !sweepCache(CACHE_SWEEP_VERSIONS))) {
        recheckVersionsLater();
    }
    return start;
}

// ---------------------------------------------------------------------------
// Manifest writing and publication
// ---------------------------------------------------------------------------

static void writeManifestAt(const unsigned char *data, size_t size, OVERLAPPED *at) {
    size_t done = 0;
    while (!manifest.failed && done < size) {
        DWORD written = 0;
        bool wrote = WriteFile(manifest_file, data + done, (DWORD)(size - done), &written, at);
        manifest.failed = !wrote || written == 0;
        // Wine reports a write that fills the disk as one of fewer bytes,
        // and the next one, of nothing, as a success.
        manifest_error = !wrote ? GetLastError() : written == 0 ? ERROR_DISK_FULL : 0;
        done += written;
    }
}

static void writeManifest(const unsigned char *data, size_t size) {
    writeManifestAt(data, size, NULL);
}

void recordCacheFile(const wchar_t *relative_name, uint64_t size) {
    // The units as they are: little-endian on this system.
    addManifestRecord(&manifest, relative_name, wcslen(relative_name) * sizeof(wchar_t), size, writeManifest);
}

// The manifest complete under its name; false when it could not be
// written, or when the payload itself holds a file of the manifest's name.
static bool finishManifest(const wchar_t *tree) {
    if (manifest_file == INVALID_HANDLE_VALUE) {
        return false;
    }
    writeManifest(manifest.bytes, manifest.used);
    unsigned char header[CACHE_MANIFEST_HEADER_SIZE];
    putManifestHeader(header, manifest.count);
    OVERLAPPED at;
    memset(&at, 0, sizeof(at));
    writeManifestAt(header, sizeof(header), &at);
    // A close that fails leaves a manifest that may be short: not
    // published.
    bool closed = CloseHandle(manifest_file);
    if (!closed && !manifest.failed) {
        manifest_error = GetLastError();
    }
    bool written = closed && !manifest.failed && manifest.count != 0;
    manifest_file = INVALID_HANDLE_VALUE;
    static wchar_t manifest_path[CACHE_PATH_CAPACITY];
    boundedCopyW(member_path, tree, CACHE_PATH_CAPACITY);
    boundedAppendNarrowW(member_path, "\\" CACHE_MANIFEST_PART_NAME, CACHE_PATH_CAPACITY);
    boundedCopyW(manifest_path, tree, CACHE_PATH_CAPACITY);
    boundedAppendNarrowW(manifest_path, "\\" CACHE_MANIFEST_NAME, CACHE_PATH_CAPACITY);
    return written && MoveFileExW(member_path, manifest_path, 0);
}

// The damaged entry that the new one replaces, put aside if it is still
// the one under the entry's name and no run holds it; "" when there is none.
static void setDamagedAside(wchar_t *aside) {
    aside[0] = 0;
    if (!entry_damaged) {
        return;
    }
    HANDLE entry = CreateFileW(cache_entry_path, DELETE | FILE_READ_ATTRIBUTES, 0, NULL, OPEN_EXISTING, OPEN_FLAGS, NULL);
    if (entry == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(entry, &info) || !sameFile(&info, &damaged) ||
        !asideName(aside) || !renameHeld(entry, aside)) {
        aside[0] = 0;
    }
    CloseHandle(entry);
}

CachePublish publishCacheEntry(wchar_t *tree, size_t capacity) {
    if (!finishManifest(tree)) {
        if (manifest_error == ERROR_DISK_FULL || manifest_error == ERROR_HANDLE_DISK_FULL) {
            SetLastError(manifest_error);
            return CACHE_FULL;
        }
        return CACHE_KEPT_PRIVATE;
    }
    wchar_t aside[CACHE_MEMBER_NAME_CAPACITY];
    setDamagedAside(aside);
    bool published = renameHeld(hold, cache_entry_name);
    DWORD error = GetLastError();
    if (aside[0] != 0) {
        removeTree(memberPath(aside));
    }
    if (!published) {
        // A damaged entry that a run still holds stays; this run keeps its
        // own tree to itself.
        if (entry_damaged || (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)) {
            return CACHE_KEPT_PRIVATE;
        }
        releaseCacheHold();
        // What stays holds nothing and is swept as a leftover.
        removeTree(tree);
        return CACHE_LOST;
    }
    // The working folder's handle asked for deletion, so that every other
    // start would find the entry in use: it gives way to an entry's hold,
    // through one that shares deletion for the moment, so that the entry is
    // held throughout.
    HANDLE bridge = openHold(cache_entry_path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    closeShared(&hold);
    hold = openHold(cache_entry_path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (bridge != INVALID_HANDLE_VALUE) {
        CloseHandle(bridge);
    }
    // Fits: openCache made sure of it.
    boundedCopyW(tree, cache_entry_path, capacity);
    if (!sweepCache(takeDailySweep() ? CACHE_SWEEP_DAILY : CACHE_SWEEP_VERSIONS)) {
        recheckVersionsLater();
    }
    return CACHE_PUBLISHED;
}
