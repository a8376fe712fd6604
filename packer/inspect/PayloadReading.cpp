// The core's platform operations for the packer (core/PlatformHalf.h,
// core/InternalCheck.h): the own file is the inspected file, entries
// go to the caller's handler, and every end of a run throws.

#define INTERNAL_CHECK_FILE "packer/inspect/PayloadReading"

#include "inspect/PayloadReading.h"

#include "Unicode.h"

#include "EntryNameRules.h"
#include "EntryPath.h"
#include "FrameThreads.h"
#include "InternalCheck.h"
#include "CacheRules.h"
#include "PayloadReader.h"
#include "PlatformHalf.h"
#include "Unpack.h"
#include "PayloadLinks.h"

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The run in progress: the core calls back into it.
InputFile *own_file;
uint64_t own_position;
EntryHandler *entry_handler;
std::string file_name;
std::string entry_path_text;
// Whether the names follow the Windows launcher's rules too (a Windows payload).
bool windows_names = false;

constexpr size_t DATA_CAPACITY = 128 * 1024;
unsigned char data_buffer[DATA_CAPACITY];

// The launchers' words for each fault (the core's); the decoder's own name
// for its errors.
const char *faultReason(PayloadFault fault, size_t decoder_result) {
    const char *words = payloadFaultWords(fault);
    return words != nullptr ? words : ZSTD_getErrorName(decoder_result);
}

[[noreturn]] void failEntryName(const char *reason) {
    throw PayloadDamage(std::string("the payload of ") + file_name + " has an entry whose name " + reason,
                        EXIT_DAMAGED);
}

std::string textOf(const unsigned char *text, size_t length) { return std::string(text, text + length); }

} // namespace

// ---------------------------------------------------------------------------
// Ends of a run
// ---------------------------------------------------------------------------

const char *coreCheckFile(const char *core_source) { return core_source; }

void failInternalCheck(const char *condition, const char *file, int line) {
    throw PackError("internal check failed: " + std::string(condition) + ", file " + file + ", line " +
                    std::to_string(line));
}

void endAbnormally() { throw PackError("internal check failed: a bounded buffer overflowed"); }

void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *, const char *, int) {
    if (fault == PAYLOAD_NO_MEMORY)
        throw PackError("not enough memory to read " + file_name + ": " +
                        (decoder_result != 0 ? ZSTD_getErrorName(decoder_result)
                                             : "the decoder's buffers cannot be allocated"));
    if (fault == PAYLOAD_NO_PROGRAM)
        throw PayloadDamage("the payload of " + file_name + " holds no program to run: its entry stream is empty",
                            EXIT_DAMAGED);
    if (fault == PAYLOAD_UNKNOWN_OPTION) {
        char kind[8];
        std::snprintf(kind, sizeof kind, "0x%04x", static_cast<unsigned>(decoder_result));
        throw PayloadDamage(file_name + " needs a newer onefile-pack: its payload holds option " + kind +
                                ", which this one does not read",
                            EXIT_DAMAGED);
    }
    throw PayloadDamage("the packed data of " + file_name + " is damaged: " + faultReason(fault, decoder_result) +
                            "; the file is incomplete or was altered",
                        EXIT_DAMAGED);
}

// ---------------------------------------------------------------------------
// Own file
// ---------------------------------------------------------------------------

// A read past the file's end is a trailer that points outside it, as the
// Linux launcher's reads find it.
void readOwnFile(void *buffer, uint64_t size) {
    const uint64_t file_size = own_file->size();
    PAYLOAD_CHECK(own_position <= file_size && size <= file_size - own_position, PAYLOAD_BAD_TRAILER, 0);
    if (size != 0)
        own_file->readAt(own_position, buffer, static_cast<size_t>(size));
    own_position += size;
}

// The frame threads' reads, one at a time: the file reads at its own
// position.
bool readOwnFileAt(void *buffer, size_t size, uint64_t position) {
    static std::mutex reads;
    std::lock_guard<std::mutex> hold(reads);
    if (position > own_file->size() || size > own_file->size() - position)
        return false;
    try {
        own_file->readAt(position, buffer, size);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

size_t processorCount() {
    const unsigned count = std::thread::hardware_concurrency();
    return count != 0 ? count : 1;
}

bool ownFilePosition(uint64_t *position) {
    *position = own_position;
    return true;
}

void seekOwnFile(uint64_t position) { own_position = position; }

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

void openEntryFile() {
    static char path[ENTRY_PATH_CAPACITY];
    // A Windows payload's names first pass the Windows launcher's rules.
    if (windows_names) {
        const EntryNameProblem problem = entryNameProblem(entry_units, ENTRY_NAMES_WINDOWS);
        if (problem != ENTRY_NAME_PLAIN)
            failEntryName(entryNameProblemReason(problem));
    }
    const EntryPathResult result = entryPathOf(entry_units, path, sizeof path);
    if (result == ENTRY_PATH_TOO_LONG)
        endAbnormally();
    if (result != ENTRY_PATH_OK)
        failEntryName(entryPathRefusal(result));
    entry_path_text = path;
    entry_handler->beginEntry(entry_path_text, entry_is_program);
}

unsigned char *entryDataBuffer(size_t *capacity) {
    *capacity = DATA_CAPACITY;
    return data_buffer;
}

void writeEntryData(const unsigned char *data, size_t size) { entry_handler->entryData(data, size); }

// Handled before it returns.
void writeEntryDataInPlace(const unsigned char *data, size_t size) { entry_handler->entryData(data, size); }

void settleEntryData() {}

void closeEntryFile() { entry_handler->endEntry(entry_attributes_present ? &entry_attributes : nullptr); }

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

namespace {

void beginRun(InputFile &file, const std::string &name) {
    own_file = &file;
    own_position = 0;
    file_name = name;
}

PayloadOptions optionsOfBlock() {
    PayloadOptions options;
    options.blockSize = options_size;
    if (format_record != nullptr)
        options.formatRecord = textOf(format_record, format_record_length);
    for (size_t i = 0; i < option_argument_count; ++i)
        options.arguments.push_back(textOf(option_arguments[i].text, option_arguments[i].length));
    bool replaces = false;
    bool lists = false;
    for (size_t i = 0; i < option_variable_count; ++i) {
        options.variables.push_back(textOf(option_variables[i].text, option_variables[i].length));
        options.variableModes.push_back(option_variables[i].list_mode);
        (option_variables[i].list_mode == VARIABLE_REPLACES ? replaces : lists) = true;
    }
    if (cache_key != nullptr)
        options.cacheKey = std::string(cache_key, CACHE_KEY_SIZE);
    size_t at = 0;
    OptionLink link;
    while (nextOptionLink(&at, &link))
        options.links.push_back({textOf(link.path, link.path_length), textOf(link.target, link.target_length)});
    if (!options.arguments.empty())
        options.criticalKinds.push_back(OPTION_ARGUMENT);
    if (replaces)
        options.criticalKinds.push_back(OPTION_VARIABLE);
    if (options.cacheKey)
        options.criticalKinds.push_back(OPTION_CACHE_KEY);
    if (!options.links.empty())
        options.criticalKinds.push_back(OPTION_LINKS);
    options.entryAttributes = entry_attributes_present;
    if (options.entryAttributes)
        options.criticalKinds.push_back(OPTION_ENTRY_ATTRIBUTES);
    if (lists)
        options.criticalKinds.push_back(OPTION_LIST_VARIABLE);
    return options;
}

// Where the reader stands in the file: the bytes read less those still in
// its input window.
uint64_t consumedEnd() { return own_position - (input.size - input.pos); }

} // namespace

std::optional<uint64_t> payloadStartAt(InputFile &file, uint64_t regionEnd) {
    beginRun(file, quoted(file.path()));
    try {
        locatePayloadBefore(regionEnd);
    } catch (const PayloadDamage &) {
        return std::nullopt;
    }
    return own_position - PAYLOAD_MAGIC_SIZE;
}

PayloadRead readPayload(InputFile &file, uint64_t regionEnd, const std::string &fileName, TargetSystem system,
                        EntryHandler &handler, const std::function<void(const PayloadRead &)> &afterOptions) {
    beginRun(file, fileName);
    // A read that fails (an exception out of the core or the handler) may
    // leave frames decoding ahead, which read file: they end with the read.
    struct FrameThreadsStop {
        ~FrameThreadsStop() { stopFrameThreads(); }
    } frame_threads_stop;
    windows_names = system == TargetSystem::Windows;
    entry_handler = &handler;
    PayloadRead read;
    locatePayloadBefore(regionEnd);
    read.layout.start = own_position - PAYLOAD_MAGIC_SIZE;
    read.layout.trailer = stream_end;
    if (dctx == nullptr)
        initDecoder();
    else
        restartDecoder();
    readPayloadOptions();
    read.options = optionsOfBlock();
    read.layout.frames = read.layout.start + PAYLOAD_MAGIC_SIZE + (options_size != 0 ? OPTIONS_HEADER_SIZE + options_size : 0);
    afterOptions(read);
    extractEntries();
    requireProgram();
    read.layout.framesEnd = consumedEnd();
    return read;
}

std::string cacheEntryNameOf(const std::string &fileName, const std::string &key) {
    char name[CACHE_ENTRY_NAME_CAPACITY];
    cacheEntryName(fileName.data(), fileName.size(), key.c_str(), name);
    return name;
}
