// The launcher's own file: its path, its handle, and where the payload
// lies in it (in front of a certificate table when the file is signed).

#define INTERNAL_CHECK_FILE BOOTSTRAP_CHECK_FILE

#include "RunState.h"

#include "EntryNameRules.h"
#include "Cache.h"
#include "Directories.h"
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
// Own file and payload location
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

// On a handle opened for synchronous reads, a read at an offset moves the
// file's position too: the core seeks before it reads through readOwnFile
// again.
bool readOwnFileAt(void *buffer, size_t size, uint64_t position) {
    unsigned char *target = (unsigned char *)buffer;
    size_t read_size = 0;
    while (read_size < size) {
        OVERLAPPED at;
        memset(&at, 0, sizeof(at));
        at.Offset = (DWORD)(position + read_size);
        at.OffsetHigh = (DWORD)((position + read_size) >> 32);
        DWORD got = 0;
        size_t left = size - read_size;
        DWORD want = left < 0x40000000u ? (DWORD)left : 0x40000000u;
        if (!ReadFile(own_file, target + read_size, want, &got, &at) || got == 0) {
            return false;
        }
        read_size += got;
    }
    return true;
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

// The payload start comes here, below PAYLOAD_START_LIMIT, and the first
// byte of a frame that is decoded again after its thread failed on it.
void seekOwnFile(uint64_t position) {
    LARGE_INTEGER distance;
    distance.QuadPart = (LONGLONG)position;
    BOOL res = SetFilePointerEx(own_file, distance, NULL, FILE_BEGIN);
    INTERNAL_CHECK(res);
}

// The launcher's path; the file itself is opened once the directory exists.
int findOwnFile() {
    if (GetModuleFileNameW(NULL, exe_path, sizeof(exe_path) / sizeof(wchar_t)) == 0) {
        reportSystemError("Error, failed to locate onefile filename.");
        return 1;
    }
    return 0;
}

int openOwnFile() {
    own_file = CreateFileW(exe_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (own_file == INVALID_HANDLE_VALUE) {
        reportSystemError("Error, failed to access unpacked executable.");
        return 1;
    }
    return 0;
}
