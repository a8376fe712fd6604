// Frames decoded ahead on the half's threads, handed on in order.

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer
#define INTERNAL_CHECK_FILE coreCheckFile("core/FrameThreads")

#include "FrameThreads.h"

#include "PayloadReader.h"
#include "PlatformHalf.h"

#include <stdlib.h>

#include <zstd.h>

// What a thread reads of its frame at a time.
#define FRAME_INPUT_SIZE (256u * 1024u)

enum SlotState {
    SLOT_FREE,     // no frame: the next to be decoded may take it
    SLOT_DECODING, // a thread decodes its frame
    SLOT_READY,    // its frame is decoded, whole and checked
    SLOT_FAILED,   // its frame could not be decoded ahead
};

// A buffer for one frame's content. Frame k always goes into slot
// k % slot_count, so the slots are handed on in turn.
struct FrameSlot {
    unsigned char *content;
    size_t frame;
    uint64_t position;
    SlotState state;
};

static FrameSlot slots[FRAME_SLOTS_LIMIT];
static size_t slot_count;
static ZSTD_DCtx *contexts[FRAME_THREADS_LIMIT];
static unsigned char *inputs[FRAME_THREADS_LIMIT];
static size_t thread_count;
// On the calling thread only: whether threads run, the next frame to hand
// on, and whether the caller still reads the last one handed on.
static bool running;
static size_t next_handed;
static bool holding;

// Guarded by the lock: the next frame to decode and its first byte, and
// whether the threads are to stop. stopping is also read without it,
// between reads, by a thread in the middle of a frame.
static size_t next_frame;
static uint64_t next_position;
static bool stopping;

static bool stopRequested() {
    return __atomic_load_n(&stopping, __ATOMIC_RELAXED);
}

// Decodes the slot's frame into its buffer: true when it ends exactly at
// the table's sizes, its checksum (when it has one) verified.
static bool decodeFrame(size_t thread, FrameSlot *slot) {
    ZSTD_DCtx *context = contexts[thread];
    unsigned char *input = inputs[thread];
    uint32_t left = frameCompressedSize(slot->frame);
    uint64_t position = slot->position;
    ZSTD_outBuffer out = {slot->content, frameContentSize(slot->frame), 0};
    ZSTD_inBuffer in = {input, 0, 0};
    // Only fails for a null context.
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    for (;;) {
        if (in.pos == in.size) {
            if (left == 0 || stopRequested()) {
                return false;
            }
            size_t n = left < FRAME_INPUT_SIZE ? left : FRAME_INPUT_SIZE;
            if (!readOwnFileAt(input, n, position)) {
                return false;
            }
            position += n;
            left -= (uint32_t)n;
            in.size = n;
            in.pos = 0;
        }
        size_t in_before = in.pos;
        size_t out_before = out.pos;
        size_t ret = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(ret)) {
            return false;
        }
        if (ret == 0) {
            return left == 0 && in.pos == in.size && out.pos == out.size;
        }
        // No step with input left: the frame holds more than the table says.
        if (in.pos == in_before && out.pos == out_before && in.pos < in.size) {
            return false;
        }
    }
}

static void decodeFrames(size_t thread) {
    lockFrames();
    for (;;) {
        while (!stopping && next_frame < frame_table_count && slots[next_frame % slot_count].state != SLOT_FREE) {
            waitFrames();
        }
        if (stopping || next_frame >= frame_table_count) {
            break;
        }
        FrameSlot *slot = &slots[next_frame % slot_count];
        slot->frame = next_frame;
        slot->position = next_position;
        slot->state = SLOT_DECODING;
        next_position += frameCompressedSize(next_frame);
        next_frame++;
        unlockFrames();
        bool whole = decodeFrame(thread, slot);
        lockFrames();
        slot->state = whole ? SLOT_READY : SLOT_FAILED;
        wakeFrames();
    }
    unlockFrames();
}

// The frames' buffers go back to the system: the launcher keeps no decoded
// bytes while its program runs.
static void freeFrameBuffers() {
    for (size_t i = 0; i < FRAME_SLOTS_LIMIT; i++) {
        free(slots[i].content);
        slots[i].content = NULL;
    }
}

// Makes what the threads need: a buffer of FRAME_CONTENT_LIMIT bytes per
// slot, freed when they stop, and a decoder context and an input window per
// thread, made once and kept. False when memory is short.
static bool allocateFrameMemory(size_t threads) {
    for (size_t i = 0; i < slot_count; i++) {
        if (slots[i].content == NULL) {
            slots[i].content = (unsigned char *)malloc(FRAME_CONTENT_LIMIT);
        }
        if (slots[i].content == NULL) {
            return false;
        }
        slots[i].state = SLOT_FREE;
    }
    for (size_t i = 0; i < threads; i++) {
        if (contexts[i] == NULL && (contexts[i] = ZSTD_createDCtx()) != NULL) {
            // Fail only for a null context or a value out of bounds.
            ZSTD_DCtx_setParameter(contexts[i], ZSTD_d_windowLogMax, FRAME_WINDOW_LOG_LIMIT);
            ZSTD_DCtx_setParameter(contexts[i], ZSTD_d_stableOutBuffer, 1);
        }
        if (inputs[i] == NULL) {
            inputs[i] = (unsigned char *)malloc(FRAME_INPUT_SIZE);
        }
        if (contexts[i] == NULL || inputs[i] == NULL) {
            return false;
        }
    }
    return true;
}

bool startFrameThreads() {
    if (frame_table_count < 2) {
        return false;
    }
    size_t processors = processorCount();
    if (processors < 2) {
        return false;
    }
    size_t threads = processors < FRAME_THREADS_LIMIT ? processors : FRAME_THREADS_LIMIT;
    threads = threads < frame_table_count ? threads : frame_table_count;
    slot_count = threads + 1 < frame_table_count ? threads + 1 : frame_table_count;
    if (!allocateFrameMemory(threads)) {
        freeFrameBuffers();
        return false;
    }
    next_frame = 0;
    next_position = frames_start;
    stopping = false;
    next_handed = 0;
    holding = false;
    thread_count = 0;
    while (thread_count < threads && startFrameThread(decodeFrames, thread_count)) {
        thread_count++;
    }
    running = thread_count != 0;
    if (!running) {
        freeFrameBuffers();
    }
    return running;
}

bool takeDecodedFrame(const unsigned char **content, size_t *size, size_t *frame, uint64_t *position) {
    FrameSlot *slot = &slots[next_handed % slot_count];
    lockFrames();
    if (holding) {
        slots[(next_handed - 1) % slot_count].state = SLOT_FREE;
        holding = false;
        wakeFrames();
    }
    // An entry stream that goes on past the table's last frame: no thread
    // decodes anything more, and the caller reads on from the frames' end.
    bool past_table = next_handed >= frame_table_count;
    while (!past_table && slot->state != SLOT_READY && slot->state != SLOT_FAILED) {
        waitFrames();
    }
    bool whole = !past_table && slot->state == SLOT_READY;
    uint64_t frames_end = next_position;
    unlockFrames();
    *frame = next_handed;
    if (!whole) {
        *position = past_table ? frames_end : slot->position;
        stopFrameThreads();
        return false;
    }
    *content = slot->content;
    *size = frameContentSize(next_handed);
    holding = true;
    next_handed++;
    return true;
}

void stopFrameThreads() {
    if (!running) {
        return;
    }
    lockFrames();
    __atomic_store_n(&stopping, true, __ATOMIC_RELAXED);
    wakeFrames();
    unlockFrames();
    for (size_t i = 0; i < thread_count; i++) {
        joinFrameThread(i);
    }
    thread_count = 0;
    running = false;
    freeFrameBuffers();
}
