// The launcher: unpacks the payload appended to its own executable into a
// fresh private directory, runs the first entry with the launcher's own
// command line (or the payload's fixed arguments before the caller's own
// arguments), waits for it, passes its exit code on and removes the
// directory again, also when a console control event arrives.
//
// This is the Windows half around the shared core (core/OnefilePayload.h),
// which holds the payload format, the streaming reader and the entry stream.
// WinMain runs the POSIX half's steps (posix_src/OnefileBootstrapPosix.cpp,
// main) under the same names, in the same order where Windows allows; where
// the order differs, both say why.

#define INTERNAL_CHECK_FILE "static_src\\OnefileBootstrap"

#include "OnefileBootstrap.h"

#include "EntryNameRules.h"
#include "HelpersCache.h"
#include "HelpersInternalCheck.h"
#include "LittleEndian.h"
#include "HelpersPathTemplate.h"
#include "HelpersRemoval.h"
#include "HelpersSafeStrings.h"
#include "OnefileSweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd_errors.h>

wchar_t exe_path[4096];
wchar_t extract_dir[4096];
volatile LONG extract_dir_created;
HANDLE own_file;
wchar_t entry_name[ENTRY_NAME_CAPACITY];
wchar_t entry_path[4096];
unsigned char copy_buffer[PAYLOAD_COPY_CHUNK];
wchar_t launch_path[1024];
HANDLE volatile child_process;
volatile LONG teardown_started;
volatile LONG child_relayed;
DWORD handler_grace_ms = HANDLER_GRACE_MS;

// The launcher's reports have always named this file (the README's table of
// outcomes gives it), also for the checks that now live in the core; the
// line is the core's.
const char *coreCheckFile(const char *core_source) {
    (void)core_source;
    return INTERNAL_CHECK_FILE;
}

static void writeUtf8(const wchar_t *text);

// What the decoder found wrong, in words: this decoder keeps no error
// strings of its own (ZSTD_STRIP_ERROR_STRINGS, about 2 KB).
static const char *decoderFaultWords(size_t decoder_result) {
    switch (ZSTD_getErrorCode(decoder_result)) {
    case ZSTD_error_checksum_wrong:
        return "its content checksum does not match";
    case ZSTD_error_frameParameter_windowTooLarge:
        return "a frame needs a larger window than the launcher gives it";
    default:
        return "its compressed data is corrupt";
    }
}

// One line that says the packed file is damaged and names it, before the
// line of the failed check: that line alone names the launcher's source,
// not the user's file.
static void reportDamage(PayloadFault fault, size_t decoder_result) {
    const char *words = payloadFaultWords(fault);
    fputs("Error, the packed data of '", stderr);
    writeUtf8(exe_path);
    fputs("' is damaged: ", stderr);
    fputs(words != NULL ? words : decoderFaultWords(decoder_result), stderr);
    fputs("; the file is incomplete or was altered.\n", stderr);
}

// Every payload failure is an internal check here, with the condition the
// core names, except a stream region that is used up and a critical option
// this launcher does not read, which have lines of their own, and a name too
// long for entry_name, which ends the run with no message, as an overflow of
// the bounded string helpers does. A damaged payload's line comes first. All
// end the run abnormally, without teardown.
void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *condition, const char *file,
                      int line) {
    if (fault != PAYLOAD_NAME_TOO_LONG && fault != PAYLOAD_NO_PROGRAM && fault != PAYLOAD_UNKNOWN_OPTION &&
        fault != PAYLOAD_NO_MEMORY) {
        reportDamage(fault, decoder_result);
    }
    if (fault == PAYLOAD_CUT_SHORT) {
        fputs("Error, the payload ends before its last entry: the stream region is used up.\n", stderr);
        endAbnormally();
    }
    if (fault == PAYLOAD_NAME_TOO_LONG) {
        endAbnormally();
    }
    if (fault == PAYLOAD_NO_PROGRAM) {
        // As the start of the empty program path has always failed here.
        failInternalCheck("bool_res", file, line);
    }
    if (fault == PAYLOAD_BAD_TRAILER) {
        // A start at 2^31 or above: as the signed distance of the seek to it,
        // which is where this launcher has always found it out.
        failInternalCheck("res != INVALID_SET_FILE_POINTER", file, line);
    }
    if (fault == PAYLOAD_UNKNOWN_OPTION) {
        char report[128];
        _snprintf(report, sizeof(report) - 1,
                  "Error, the payload needs a newer launcher: it holds option 0x%04x, which this one does not read.\n",
                  (unsigned)decoder_result);
        report[sizeof(report) - 1] = 0;
        fputs(report, stderr);
        endAbnormally();
    }
    failInternalCheck(condition, file, line);
}

void reportSystemError(const char *message) {
    DWORD error_code = GetLastError();

    char *text = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, error_code, LANG_USER_DEFAULT, (LPSTR)&text, 0, NULL);

    puts(message);
    if (length != 0 && text != NULL) {
        puts(text);
    }
    if (text != NULL) {
        LocalFree(text);
    }
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Payload location
// ---------------------------------------------------------------------------


// Reads size bytes at offset without the internal checks: a header that
// cannot be read means "no certificate table", not a failed run.
static bool readAt(HANDLE file, uint32_t offset, void *buffer, DWORD size) {
    OVERLAPPED at;
    memset(&at, 0, sizeof(at));
    at.Offset = offset;
    DWORD read_size = 0;
    return ReadFile(file, buffer, size, &read_size, &at) && read_size == size;
}

// The headers are read from the open file rather than through the image
// mapping service: imagehlp.dll is not one of the DLLs Windows always loads
// from its system directory, so importing it would let a planted copy beside
// the launcher (a downloads folder) run in its place.
uint32_t certificateTableOffset(HANDLE file) {
    // PE32+: the NT headers start at e_lfanew (DOS header offset 0x3C).
    enum {
        NT_SIGNATURE = 0,
        NT_SIZE_OF_OPTIONAL_HEADER = 4 + 16,
        NT_OPTIONAL_MAGIC = 24,
        NT_NUMBER_OF_RVA_AND_SIZES = 24 + 108,
        NT_SECURITY_DIRECTORY = 24 + 144,
        NT_HEADERS_NEEDED = NT_SECURITY_DIRECTORY + 8,
        OPTIONAL_HEADER_NEEDED = 144 + 8,
    };

    unsigned char dos_header[64];
    if (!readAt(file, 0, dos_header, sizeof(dos_header)) || dos_header[0] != 'M' || dos_header[1] != 'Z') {
        return 0;
    }
    uint32_t nt_offset = loadLittle32(dos_header + 0x3C);
    if (nt_offset > 0x10000000) {
        return 0;
    }

    unsigned char nt[NT_HEADERS_NEEDED];
    if (!readAt(file, nt_offset, nt, sizeof(nt))) {
        return 0;
    }
    if (memcmp(nt + NT_SIGNATURE, "PE\0\0", 4) != 0 || loadLittle16(nt + NT_OPTIONAL_MAGIC) != 0x20B) {
        return 0;
    }
    if (loadLittle16(nt + NT_SIZE_OF_OPTIONAL_HEADER) < OPTIONAL_HEADER_NEEDED ||
        loadLittle32(nt + NT_NUMBER_OF_RVA_AND_SIZES) <= IMAGE_DIRECTORY_ENTRY_SECURITY) {
        return 0;
    }
    // For this one directory VirtualAddress is a file offset.
    return loadLittle32(nt + NT_SECURITY_DIRECTORY);
}

void readOwnFile(void *buffer, uint64_t size) {
    DWORD read_size = 0;
    BOOL bool_res = ReadFile(own_file, buffer, (DWORD)size, &read_size, NULL);
    INTERNAL_CHECK(bool_res);
    INTERNAL_CHECK(read_size == size);
}

static DWORD currentOwnFilePosition() {
    return SetFilePointer(own_file, 0, NULL, FILE_CURRENT);
}

bool ownFilePosition(uint64_t *position) {
    DWORD current = currentOwnFilePosition();
    if (current == INVALID_SET_FILE_POINTER) {
        return false;
    }
    *position = current;
    return true;
}

void locatePayload() {
    uint32_t off = certificateTableOffset(own_file);

    DWORD res;
    if (off != 0) {
        res = SetFilePointer(own_file, (LONG)(off - 8), NULL, FILE_BEGIN);
    } else {
        res = SetFilePointer(own_file, -8, NULL, FILE_END);
    }
    INTERNAL_CHECK(res != INVALID_SET_FILE_POINTER);

    stream_end = currentOwnFilePosition();
    locatePayloadAtTrailer();
}

// Only the payload start comes here, below PAYLOAD_START_LIMIT: as a signed
// 32-bit distance it cannot fail.
void seekOwnFile(uint64_t position) {
    DWORD res = SetFilePointer(own_file, (LONG)position, NULL, FILE_BEGIN);
    INTERNAL_CHECK(res != INVALID_SET_FILE_POINTER);
}

// ---------------------------------------------------------------------------
// Steps against a teardown
// ---------------------------------------------------------------------------

// The main thread's steps that put something on disk or start the child
// run under run_lock, and a control event's teardown takes it once to mark
// the run as stopping. So a teardown never misses a directory or a child
// made just after it looked, and never pulls the tree from under a step
// that would then fail and print while the process is being ended.
static SRWLOCK run_lock = SRWLOCK_INIT;

// The main thread stops here once a teardown has begun: the default handling
// of the event ends the process. Should it not, this does, after a while.
[[noreturn]] static void parkMainThread() {
    Sleep(HANDLER_GRACE_MS);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    _exit(STATUS_CONTROL_C_EXIT);
}

static void enterStep(HANDLE open_file = INVALID_HANDLE_VALUE) {
    AcquireSRWLockExclusive(&run_lock);
    if (teardown_started) {
        ReleaseSRWLockExclusive(&run_lock);
        // An open file would keep the teardown from removing it.
        if (open_file != INVALID_HANDLE_VALUE) {
            CloseHandle(open_file);
        }
        parkMainThread();
    }
}

static void leaveStep() {
    ReleaseSRWLockExclusive(&run_lock);
}

// ---------------------------------------------------------------------------
// Entry extraction
// ---------------------------------------------------------------------------

// The entry being written; closed before the next one is opened.
static HANDLE entry_file = INVALID_HANDLE_VALUE;
// Its bytes so far, and whether its name and size go into a cache entry's
// manifest once it is complete.
static uint64_t entry_written;
static bool recording_cache;

static void buildEntryPath() {
    boundedCopyW(entry_path, extract_dir, sizeof(entry_path) / sizeof(wchar_t));
    boundedAppendCharW(entry_path, L'\\', sizeof(entry_path) / sizeof(wchar_t));
    boundedAppendW(entry_path, entry_name, sizeof(entry_path) / sizeof(wchar_t));
}

// Why the extraction directory, and the last entry's first parent folder
// that failed, could not be made (0: made, or existed): a file below a
// missing folder fails with ERROR_PATH_NOT_FOUND, which does not say why.
static DWORD extract_dir_error;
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

// Text for the messages of unpacking, which go out as UTF-8, whatever the
// runtime's locale could show.
static void writeUtf8(const wchar_t *text) {
    static char utf8[sizeof(entry_path) / sizeof(wchar_t) * 3];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), NULL, NULL) == 0) {
        utf8[0] = 0;
    }
    fputs(utf8, stderr);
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
[[noreturn]] static void failForFullDisk(const char *what, const char *after_path, DWORD error) {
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
        enterStep();
        fputs("Error, the payload has an entry whose name ", stderr);
        fputs(entryNameProblemReason(name_problem), stderr);
        fputs(": '", stderr);
        writeUtf8(entry_name);
        fputs("'.\n", stderr);
        teardownRun();
    }
    INTERNAL_CHECK(name_problem == ENTRY_NAME_PLAIN);

    enterStep();
    createParentDirectories();
    buildEntryPath();
    if (entry_is_program) {
        boundedCopyW(launch_path, entry_path, sizeof(launch_path) / sizeof(wchar_t));
    }

    entry_file = createEntryFile();
    if (entry_file == INVALID_HANDLE_VALUE) {
        failEntryOpen();
    }
    entry_written = 0;
    leaveStep();
}

unsigned char *entryDataBuffer(size_t *capacity) {
    *capacity = PAYLOAD_COPY_CHUNK;
    return copy_buffer;
}

void writeEntryData(const unsigned char *data, size_t size) {
    enterStep(entry_file);
    // Wine reports a write that fills the disk as a success with fewer
    // bytes, and only the next call fails; Windows writes all of a disk
    // file's data or fails.
    size_t done = 0;
    while (done < size) {
        DWORD written = 0;
        BOOL bool_res = WriteFile(entry_file, data + done, (DWORD)(size - done), &written, NULL);
        if (!bool_res && isDiskFull(GetLastError())) {
            failForFullDisk("write", "': ", GetLastError());
        }
        INTERNAL_CHECK(bool_res);
        INTERNAL_CHECK(written != 0);
        done += written;
    }
    entry_written += size;
    leaveStep();
}

// 100-ns intervals from 1601-01-01 to 1970-01-01.
#define FILETIME_UNIX_EPOCH 116444736000000000ULL

// The packed modification time, on the handle before it is closed. Only the
// time: the mode bits stay unapplied, since a read-only attribute would
// make DeleteFileW refuse the file in the teardown's and the cache's
// removal. The core keeps the time within FILETIME's range.
static void applyEntryTime() {
    uint64_t intervals = (uint64_t)(entry_attributes.seconds * 10000000LL + (int64_t)FILETIME_UNIX_EPOCH) +
                         entry_attributes.nanoseconds / 100;
    FILETIME last_write;
    last_write.dwLowDateTime = (DWORD)intervals;
    last_write.dwHighDateTime = (DWORD)(intervals >> 32);
    // Not examined: a file system that keeps no such time leaves the
    // unpack time, and the file is whole all the same.
    SetFileTime(entry_file, NULL, NULL, &last_write);
}

void closeEntryFile() {
    if (entry_attributes_present) {
        applyEntryTime();
    }
    CloseHandle(entry_file);
    entry_file = INVALID_HANDLE_VALUE;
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

// ---------------------------------------------------------------------------
// Extraction directory
// ---------------------------------------------------------------------------

void nameExtractDirectory() {
    if (!expandPathTemplate(extract_dir, PATH_TEMPLATE, sizeof(extract_dir) / sizeof(wchar_t))) {
        puts("Error, couldn't runtime expand temporary directory pattern:");
        _putws(PATH_TEMPLATE);
        endAbnormally();
    }
}

PSID currentUser() {
    static union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } token_user;
    static bool known;
    if (known) {
        return token_user.user.User.Sid;
    }
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return NULL;
    }
    DWORD token_user_size = 0;
    BOOL bool_res = GetTokenInformation(token, TokenUser, &token_user, sizeof(token_user), &token_user_size);
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    known = bool_res;
    return known ? token_user.user.User.Sid : NULL;
}

// A protected DACL (nothing inherited from the folder it is made in) with
// one entry for the token's user, inherited by everything created below.
SECURITY_ATTRIBUTES *privateDirectoryAttributes() {
    static union {
        ACL acl;
        unsigned char bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } dacl;
    static SECURITY_DESCRIPTOR descriptor;
    static SECURITY_ATTRIBUTES attributes;
    if (attributes.nLength != 0) {
        return &attributes;
    }
    PSID user = currentUser();
    if (user == NULL || !InitializeAcl(&dacl.acl, sizeof(dacl), ACL_REVISION) ||
        !AddAccessAllowedAceEx(&dacl.acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                               user) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, &dacl.acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return NULL;
    }
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    attributes.nLength = sizeof(attributes);
    return &attributes;
}

// A directory only the current user can use (privateDirectoryAttributes).
// The name is predictable, so on a shared temporary directory the directory
// must also be new: one that already exists may belong to someone else.
static int makeExtractDirectory() {
    if (currentUser() == NULL) {
        reportSystemError("Error, failed to query the current user for the private extraction directory.");
        return 1;
    }
    SECURITY_ATTRIBUTES *private_attributes = privateDirectoryAttributes();
    if (private_attributes == NULL) {
        reportSystemError("Error, failed to prepare the private extraction directory.");
        return 1;
    }
    SECURITY_ATTRIBUTES attributes = *private_attributes;

    for (int attempt = 1;; attempt++) {
        BOOL created = CreateDirectoryW(extract_dir, &attributes);
        DWORD error = GetLastError();
        // Any other failure shows when the first file cannot be created.
        // A name that existed is never marked as ours: teardown would
        // remove someone else's directory.
        if (created || error != ERROR_ALREADY_EXISTS) {
            extract_dir_error = created ? 0 : error;
            InterlockedExchange(&extract_dir_created, 1);
            return 0;
        }
        if (attempt == EXTRACT_DIR_ATTEMPTS) {
            SetLastError(error);
            reportSystemError("Error, failed to create a new extraction directory: every name tried exists already.");
            return 1;
        }
        // A new time value gives a new name.
        Sleep(1);
        nameExtractDirectory();
    }
}

// As a step: a control event's teardown then sees the directory either not
// yet made or marked as made.
int createExtractDirectory() {
    enterStep();
    int status = makeExtractDirectory();
    leaveStep();
    return status;
}

// ---------------------------------------------------------------------------
// The program's environment and command line
// ---------------------------------------------------------------------------

wchar_t directory_path[4096];
wchar_t child_command_line[COMMAND_LINE_CAPACITY];
static size_t command_line_length;
static char directory_text[sizeof(directory_path) / sizeof(wchar_t) * 3];
// One option text expanded, in UTF-8 and as units. A text of more UTF-8
// bytes than this has too many units for either limit anyway.
static char option_text[COMMAND_LINE_CAPACITY * 3];
static wchar_t option_units[COMMAND_LINE_CAPACITY];

// Expands text[0..length) after option_text[0..kept) and converts all of
// it into option_units; false when it does not fit.
static bool expandToUnits(const unsigned char *text, size_t length, size_t kept) {
    return expandOptionText(text, length, directory_text, strlen(directory_text), option_text + kept,
                            sizeof(option_text) - kept) != EXPANSION_TOO_LONG &&
           MultiByteToWideChar(CP_UTF8, 0, option_text, -1, option_units, COMMAND_LINE_CAPACITY) != 0;
}

// Out of line: inlined at each of its calls it costs about 300 bytes of the
// size ceiling.
__attribute__((noinline)) static bool appendUnit(wchar_t unit) {
    if (command_line_length + 1 >= COMMAND_LINE_CAPACITY) {
        return false;
    }
    child_command_line[command_line_length++] = unit;
    child_command_line[command_line_length] = 0;
    return true;
}

static bool appendUnits(const wchar_t *units) {
    for (; *units != 0; units++) {
        if (!appendUnit(*units)) {
            return false;
        }
    }
    return true;
}

// One argument as the runtime's parser (MSVCRT, UCRT, CommandLineToArgvW)
// gives it back: in quotes when it is empty or holds a space, a tab or a
// quote; inside them a quote is escaped by a backslash, and backslashes
// count as escapes only before a quote, so those are doubled there and
// before the closing quote.
static bool appendQuotedArgument(const wchar_t *argument) {
    if (argument[0] != 0 && wcspbrk(argument, L" \t\n\v\"") == NULL) {
        return appendUnits(argument);
    }
    if (!appendUnit(L'"')) {
        return false;
    }
    size_t backslashes = 0;
    for (const wchar_t *at = argument;; at++) {
        if (*at == L'\\') {
            backslashes++;
            continue;
        }
        size_t copies = (*at == L'"' || *at == 0) ? 2 * backslashes + (*at == L'"') : backslashes;
        for (; copies != 0; copies--) {
            if (!appendUnit(L'\\')) {
                return false;
            }
        }
        backslashes = 0;
        if (*at == 0) {
            return appendUnit(L'"');
        }
        if (!appendUnit(*at)) {
            return false;
        }
    }
}

// Where the caller's own arguments begin in line: after the program name as
// the runtime reads it (MSVCRT and UCRT alike), where a quote only turns
// quoting on or off and the name ends at the first space or tab outside
// quotes. CommandLineToArgvW would end a quoted name at its closing quote.
static const wchar_t *callerArguments(const wchar_t *line) {
    bool quoted = false;
    for (; *line != 0 && (quoted || (*line != L' ' && *line != L'\t')); line++) {
        if (*line == L'"') {
            quoted = !quoted;
        }
    }
    return line;
}

// A list variable's value joined to the caller's: list_units holds value
// (VALUE expanded) before or after the value that the variable named in
// option_units has at that point (the caller's, or a variable's of the
// payload before it), with ';' between. An unset or empty one leaves value
// alone: an empty element of a list has a meaning of its own (PATH's
// current folder). false when the whole does not fit list_units.
static wchar_t list_units[COMMAND_LINE_CAPACITY];

static bool joinListValue(unsigned mode, const wchar_t *value) {
    size_t length = wcslen(value);
    if (length >= COMMAND_LINE_CAPACITY - 1) {
        return false;
    }
    // The caller's value right after value and ';', or at the start, with
    // room left for ';' and value after it.
    wchar_t *caller = mode == LIST_VARIABLE_PREPEND ? list_units + length + 1 : list_units;
    DWORD room = (DWORD)(COMMAND_LINE_CAPACITY - length - 1);
    DWORD caller_length = GetEnvironmentVariableW(option_units, caller, room);
    if (caller_length >= room) {
        return false;
    }
    // Unset (or not readable, which the program would not see either) or
    // empty: the value alone.
    if (caller_length == 0) {
        memcpy(list_units, value, (length + 1) * sizeof(wchar_t));
    } else if (mode == LIST_VARIABLE_PREPEND) {
        memcpy(list_units, value, length * sizeof(wchar_t));
        list_units[length] = L';';
    } else {
        list_units[caller_length] = L';';
        memcpy(list_units + caller_length + 1, value, (length + 1) * sizeof(wchar_t));
    }
    return true;
}

// The one line for a text too long once expanded; the run's status.
static int reportTooLong(const char *what) {
    fputs("Error, ", stderr);
    fputs(what, stderr);
    fputs(" is longer than 32767 characters once {dir} is expanded; nothing was started.\n", stderr);
    return 1;
}

// The unpacking directory's full path or a variable cannot be set; the
// run's status.
static int reportEnvironmentError() {
    reportSystemError("Error, failed to set the program's environment.");
    return 1;
}

int prepareProgramStart() {
    DWORD length = GetFullPathNameW(extract_dir, sizeof(directory_path) / sizeof(wchar_t), directory_path, NULL);
    if (length == 0 || length >= sizeof(directory_path) / sizeof(wchar_t)) {
        return reportEnvironmentError();
    }
    if (!SetEnvironmentVariableW(L"" DIRECTORY_VARIABLE, directory_path)) {
        return reportEnvironmentError();
    }
    // The packed file's full path, as the own path step found it.
    if (!SetEnvironmentVariableW(L"" BINARY_VARIABLE, exe_path)) {
        return reportEnvironmentError();
    }
    if (option_variable_count == 0 && option_argument_count == 0) {
        return 0;
    }
    // Cannot fail: every unit of a path has a UTF-8 form within 3 bytes.
    WideCharToMultiByte(CP_UTF8, 0, directory_path, -1, directory_text, sizeof(directory_text), NULL, NULL);

    for (size_t i = 0; i < option_variable_count; i++) {
        const OptionText *variable = &option_variables[i];
        // The name and its '=' as they are, then the value expanded; the
        // name has no '=' of its own.
        size_t head = variable->name_length + 1;
        memcpy(option_text, variable->text, head);
        if (!expandToUnits(variable->text + head, variable->length - head, head)) {
            return reportTooLong("a variable of the payload");
        }
        wchar_t *equals = wcschr(option_units, L'=');
        *equals = 0;
        const wchar_t *value = equals + 1;
        if (variable->list_mode != VARIABLE_REPLACES) {
            if (!joinListValue(variable->list_mode, value)) {
                return reportTooLong("a variable of the payload");
            }
            value = list_units;
        }
        if (!SetEnvironmentVariableW(option_units, value)) {
            return reportEnvironmentError();
        }
    }
    if (option_argument_count == 0) {
        return 0;
    }

    // The program's path in the full form of {dir} (the temporary path may
    // end in a separator of its own, which the launch path then repeats). A
    // path holds no quote: its quotes need no escapes.
    bool fits = appendUnit(L'"') && appendUnits(directory_path) && appendUnits(launch_path + wcslen(extract_dir)) &&
                appendUnit(L'"');
    for (size_t i = 0; fits && i < option_argument_count; i++) {
        fits = expandToUnits(option_arguments[i].text, option_arguments[i].length, 0) && appendUnit(L' ') &&
               appendQuotedArgument(option_units);
    }
    // The rest starts with a space or a tab, or is empty.
    if (!fits || !appendUnits(callerArguments(GetCommandLineW()))) {
        return reportTooLong("the program's command line");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Child process and teardown
// ---------------------------------------------------------------------------

// The job that ends the child, and all it starts, when the launcher ends
// without lifting it: killed (TerminateProcess, Task Manager's "End task",
// taskkill /f), the launcher's last handle to the job closes, and the
// system ends every process in it. NULL when there is none.
static HANDLE child_job;

// A job that ends its processes when its last handle closes, and lets them
// start processes outside it (CREATE_BREAKAWAY_FROM_JOB); NULL when the
// system refuses one.
static HANDLE createChildJob() {
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL) {
        return NULL;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        CloseHandle(job);
        return NULL;
    }
    return job;
}

// Once the child has ended, on a normal end or a teardown: what it started
// to outlive it (a server, an updater) survives the launcher's end, as it
// would survive the program's own. Not examined: a limit that stays only
// ends such processes with the launcher.
static void liftChildJob() {
    if (child_job != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof(limits));
        SetInformationJobObject(child_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
}

int launchChild() {
    char parent_id[128];
    _snprintf(parent_id, sizeof(parent_id) - 1, "%d", (int)GetCurrentProcessId());
    parent_id[sizeof(parent_id) - 1] = 0;
    // Not examined: the child merely misses the variable.
    SetEnvironmentVariableA(PARENT_VARIABLE, parent_id);

    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));

    // Started suspended when there is a job, so that nothing the child
    // starts escapes it. A launcher that runs in a job which allows no
    // other (before Windows 8, or one that forbids it) runs its child
    // without: the child is then ended as that job says.
    child_job = createChildJob();
    enterStep();
    BOOL bool_res = CreateProcessW(launch_path, child_command_line[0] != 0 ? child_command_line : GetCommandLineW(),
                                   NULL, NULL, FALSE, CREATE_NEW_PROCESS_GROUP | (child_job != NULL ? CREATE_SUSPENDED : 0),
                                   NULL, NULL, &startup, &process);
    INTERNAL_CHECK(bool_res);
    if (child_job != NULL) {
        if (!AssignProcessToJobObject(child_job, process.hProcess)) {
            CloseHandle(child_job);
            child_job = NULL;
        }
        bool_res = ResumeThread(process.hThread) != (DWORD)-1;
        INTERNAL_CHECK(bool_res);
    }
    CloseHandle(process.hThread);

    // The main thread keeps process.hProcess to itself; teardown gets a
    // duplicate of its own. So each thread closes only its own handle, and
    // no handle is used after its close, whichever thread is done first.
    HANDLE tracked = NULL;
    bool_res = DuplicateHandle(GetCurrentProcess(), process.hProcess, GetCurrentProcess(), &tracked, 0, FALSE,
                               DUPLICATE_SAME_ACCESS);
    INTERNAL_CHECK(bool_res);
    InterlockedExchangePointer((PVOID volatile *)&child_process, tracked);
    leaveStep();

    DWORD status = 0;
    // Not examined: an infinite wait on a valid handle only returns once
    // the child has ended.
    WaitForSingleObject(process.hProcess, INFINITE);
    liftChildJob();
    if (!GetExitCodeProcess(process.hProcess, &status)) {
        status = 1;
    }
    CloseHandle(process.hProcess);

    // Unless a control event's teardown took it already.
    HANDLE untracked = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&child_process, NULL);
    if (untracked != NULL) {
        CloseHandle(untracked);
    }
    return (int)status;
}

// One teardown at a time: a control event that comes while another one's
// teardown waits for the child waits for it too, rather than let the default
// handling end the launcher under it; and the main thread's own teardown
// waits for a control event's, so that it does not end the process while
// the other thread is reporting a failed relay.
static SRWLOCK teardown_lock = SRWLOCK_INIT;

void teardownRun() {
    AcquireSRWLockExclusive(&teardown_lock);
    HANDLE child = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&child_process, NULL);
    if (child != NULL) {
        InterlockedExchange(&child_relayed, 1);
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, GetProcessId(child))) {
            reportSystemError("Failed to send CTRL-C to child process.");
        }
        WaitForSingleObject(child, INFINITE);
        liftChildJob();
        CloseHandle(child);
    }
    if (extract_dir_created) {
        // A cache's working folder is held against removal, by this run too.
        releaseCacheHold();
        removeTree(extract_dir);
    }
    ReleaseSRWLockExclusive(&teardown_lock);
}

BOOL WINAPI onConsoleControl(DWORD control_type) {
    switch (control_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        AcquireSRWLockExclusive(&run_lock);
        InterlockedExchange(&teardown_started, 1);
        ReleaseSRWLockExclusive(&run_lock);

        teardownRun();
        if (child_relayed) {
            // The child has ended, so the main thread is returning its exit
            // code right now. Give it the time to, rather than letting the
            // default handling end the launcher with STATUS_CONTROL_C_EXIT
            // in its place; the default handling still follows if it does
            // not.
            Sleep(handler_grace_ms);
        }
        break;
    default:
        break;
    }
    // The default handling, which ends the launcher, follows.
    return FALSE;
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// The launcher's path; the file itself is opened once the directory exists.
static int findOwnFile() {
    if (GetModuleFileNameW(NULL, exe_path, sizeof(exe_path) / sizeof(wchar_t)) == 0) {
        reportSystemError("Error, failed to locate onefile filename.");
        return 1;
    }
    return 0;
}

static int openOwnFile() {
    own_file = CreateFileW(exe_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (own_file == INVALID_HANDLE_VALUE) {
        reportSystemError("Error, failed to access unpacked executable.");
        return 1;
    }
    return 0;
}

// Console control events, this system's signals: each tears the run down.
static int takeStopRequests() {
    if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
        reportSystemError("Error, failed to register signal handler.");
        return 1;
    }
    return 0;
}

// The fresh directory made before the options were read goes, empty, once
// the cache gives the run its tree.
static bool fresh_dir_dropped;

// The run's tree becomes tree (a full path), removed at the end if made.
static void useTree(const wchar_t *tree, bool made) {
    enterStep();
    if (extract_dir_created && !fresh_dir_dropped) {
        // Not examined: one that stays is an empty tree of this run's name,
        // which a later start sweeps.
        RemoveDirectoryW(extract_dir);
    }
    fresh_dir_dropped = true;
    boundedCopyW(extract_dir, tree, sizeof(extract_dir) / sizeof(wchar_t));
    InterlockedExchange(&extract_dir_created, made ? 1 : 0);
    leaveStep();
}

// The decoder for an unpack: allocated once, and started on the stream
// again when an unpack into the cache came before (another start published
// first, and its entry is unusable after all).
static void prepareDecoder() {
    if (dctx == NULL) {
        initDecoder();
        return;
    }
    locatePayload();
    restartDecoder();
    readPayloadOptions();
}

// The run's tree from the cache, held until the launcher ends; false when
// the run unpacks afresh instead, as without a cache key. A start that
// finds its entry complete decodes nothing and allocates no decoder.
static bool takeCachedTree() {
    static wchar_t tree[sizeof(extract_dir) / sizeof(wchar_t)];
    const size_t capacity = sizeof(tree) / sizeof(wchar_t);
    for (int attempt = 0; attempt < 3; attempt++) {
        CacheStart start = openCache(exe_path, cache_key, tree, launch_path, sizeof(launch_path) / sizeof(wchar_t));
        if (start == CACHE_START_FRESH) {
            return false;
        }
        useTree(tree, start == CACHE_START_UNPACK);
        if (start == CACHE_START_REUSE) {
            return true;
        }
        // A working folder: removed like a fresh tree if the run ends
        // before it is published.
        prepareDecoder();
        recording_cache = true;
        extractEntries();
        requireProgram();
        recording_cache = false;
        size_t work_length = wcslen(tree);
        switch (publishCacheEntry(tree, capacity)) {
        case CACHE_PUBLISHED: {
            // The program's path below the entry; one too long for
            // launch_path ends the run as in a fresh directory.
            static wchar_t program[sizeof(launch_path) / sizeof(wchar_t)];
            boundedCopyW(program, launch_path + work_length, sizeof(program) / sizeof(wchar_t));
            boundedCopyW(launch_path, tree, sizeof(launch_path) / sizeof(wchar_t));
            boundedAppendW(launch_path, program, sizeof(launch_path) / sizeof(wchar_t));
            useTree(tree, false);
            return true;
        }
        case CACHE_KEPT_PRIVATE:
            return true;
        case CACHE_FULL: {
            // The manifest is part of the unpack: its full disk ends the run
            // as any file's does, with the working folder removed.
            DWORD error = GetLastError();
            boundedCopyW(entry_path, tree, sizeof(entry_path) / sizeof(wchar_t));
            boundedAppendNarrowW(entry_path, "\\" CACHE_MANIFEST_NAME ".part", sizeof(entry_path) / sizeof(wchar_t));
            failForFullDisk("write", "': ", error);
        }
        case CACHE_LOST:
            useTree(tree, false);
            launch_path[0] = 0;
            break;
        }
    }
    return false;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_state) {
    // The command line is taken from the platform again for the child.
    (void)instance;
    (void)previous_instance;
    (void)command_line;
    (void)show_state;

    int status = findOwnFile();
    if (status != 0) {
        return status;
    }
    // The temporary directory is the template's %TEMP%: found as the name
    // is expanded, before the stop requests are taken, as this launcher has
    // always done it.
    nameExtractDirectory();
    status = takeStopRequests();
    if (status != 0) {
        return status;
    }
    // Before the payload is located, unlike on POSIX: this launcher's
    // steps, messages and statuses for a payload without options are those
    // it has always had, and it has always made its directory first.
    status = createExtractDirectory();
    if (status != 0) {
        return status;
    }
    // Once the run's own directory exists, and not before: no step before
    // it can then be changed by the sweep, which reports nothing and cannot
    // fail, and the names it puts trees aside under (this run's, with a
    // number) cannot be taken by the directory's own retries. A control
    // event during it tears down this run as at any later step.
    sweepKilledRuns();
    status = openOwnFile();
    if (status != 0) {
        return status;
    }
    locatePayload();
    // The options come before the decoder: the input window alone reads
    // them, and a start from the cache allocates nothing more.
    initInputWindow();
    readPayloadOptions();
    // A payload with a cache key runs from its cache entry where it can
    // (HelpersCache.h); otherwise, or when the cache cannot be used, it
    // unpacks into the fresh directory, made anew if the cache took it.
    if (cache_key == NULL || !takeCachedTree()) {
        if (fresh_dir_dropped) {
            nameExtractDirectory();
            status = createExtractDirectory();
            if (status != 0) {
                return status;
            }
        }
        prepareDecoder();
        // Entry files are written on this thread, each write a step against
        // a teardown: the core's reader is the whole of the unpacking.
        extractEntries();
        requireProgram();
    }
    status = prepareProgramStart();
    if (status == 0) {
        status = launchChild();
    }
    teardownRun();
    return status;
}
