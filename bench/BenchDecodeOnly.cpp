// onefile-decode-only: the launcher's payload reader without the files.
//
// Opens a packed exe the way the launcher opens itself, locates the payload,
// sets up the decoder and walks the whole entry stream through the
// launcher's own takePayloadBytes, with the launcher's request sizes (one
// name unit at a time, the 8-byte size, the entry's attributes when the
// payload has them, data in PAYLOAD_COPY_CHUNK pieces),
// but creates nothing. So the time it reports is the launcher's run minus
// the directories, files, child and removal.
//
//   onefile-decode-only.exe PACKED.exe
//
// Report on standard output, one key=value per line:
//   entries=<entries before the end marker>
//   bytes=<entry stream bytes: names, sizes, attributes, data and the end
//          marker>
//   seconds=<from opening PACKED.exe to the end marker>
//   rate=<entry stream MB/s, 10^6 bytes>
// Exit status 0; 64 for a usage error, 65 when PACKED.exe cannot be opened.
// A broken payload ends the run as it ends the launcher (status 3).
#include "RunState.h"

#include <windows.h>

#include <shellapi.h>
#include <stdio.h>

namespace {

unsigned char unit_buffer[2];
unsigned char size_buffer[8];
unsigned char attributes_buffer[ENTRY_ATTRIBUTES_SIZE];

double secondsSince(const LARGE_INTEGER &start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)(now.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
}

// Returns the name's length in units; 0 is the end marker.
uint64_t skipName() {
    uint64_t units = 0;
    for (;;) {
        takePayloadBytes(unit_buffer, sizeof(unit_buffer));
        if (unit_buffer[0] == 0 && unit_buffer[1] == 0) {
            return units;
        }
        units++;
    }
}

}  // namespace

int main() {
    int argc;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 2) {
        fputs("usage: onefile-decode-only.exe PACKED.exe\n", stderr);
        return 64;
    }

    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);

    own_file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (own_file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "onefile-decode-only: cannot open the packed file (error %lu)\n",
                (unsigned long)GetLastError());
        return 65;
    }
    locatePayload();
    initDecoder();
    readPayloadOptions();

    uint64_t entries = 0;
    uint64_t bytes = 0;
    for (;;) {
        uint64_t units = skipName();
        bytes += 2 * (units + 1);
        if (units == 0) {
            break;
        }
        takePayloadBytes(size_buffer, sizeof(size_buffer));
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--) {
            size = size << 8 | size_buffer[i];
        }
        bytes += sizeof(size_buffer) + size;
        if (entry_attributes_present) {
            takePayloadBytes(attributes_buffer, sizeof(attributes_buffer));
            bytes += sizeof(attributes_buffer);
        }
        while (size != 0) {
            uint64_t n = size < PAYLOAD_COPY_CHUNK ? size : PAYLOAD_COPY_CHUNK;
            takePayloadBytes(copy_buffer, n);
            size -= n;
        }
        entries++;
    }

    double seconds = secondsSince(start);
    printf("entries=%llu\nbytes=%llu\nseconds=%.6f\nrate=%.1f\n", (unsigned long long)entries,
           (unsigned long long)bytes, seconds, seconds > 0 ? (double)bytes / seconds / 1e6 : 0.0);
    return 0;
}
