// Frames decoded ahead, on threads of the half (PlatformHalf.h): the frame
// table gives every frame's place and sizes, so several can be decoded at
// once while the entry writing takes the bytes of the one before them.
//
// Each frame is decoded whole into a buffer of its table's content size
// and held to the table's sizes, its checksum verified by the decoder; only
// then are its bytes handed on, in the stream's order. A frame that fails
// on its thread, for whatever reason (damage, a read that failed, no
// memory), is not reported there: the threads stop, and the caller decodes
// that frame and every one after it on its own, which finds the fault
// again where the stream reaches it and reports it as a run without
// threads would. So threads change when a frame is decoded, never what is
// written or refused.
//
// Memory is fixed, never a size that the file claims: FRAME_SLOTS_LIMIT
// buffers of FRAME_CONTENT_LIMIT bytes at most, freed when the stream
// ends, and a decoder context and an input window per thread, made once
// and kept; a frame touches only what its content fills.
#ifndef ONEFILE_CORE_FRAME_THREADS_H
#define ONEFILE_CORE_FRAME_THREADS_H

#include <stddef.h>
#include <stdint.h>

// The most threads that decode frames, and the most frames held decoded
// or being decoded: one being handed on and one per thread.
#define FRAME_THREADS_LIMIT 4
#define FRAME_SLOTS_LIMIT (FRAME_THREADS_LIMIT + 1)

// Starts decoding the frame table's frames ahead, on as many threads as
// pay off: none for a table of one frame or a run on one processor. False
// when the frames are to be decoded on the calling thread, as without a
// table of frames. Called on the stream's first decode, after
// readPayloadOptions.
bool startFrameThreads();

// Hands on the next frame's content, whole and checked against the table:
// *content and *size, the frame's index in *frame. False when it could not
// be decoded ahead: the threads have stopped, and *frame and *position are
// that frame's index and first byte in the own file, from where the caller
// decodes on its own; also after the table's last frame, with *frame the
// table's count and *position the end of its frames.
bool takeDecodedFrame(const unsigned char **content, size_t *size, size_t *frame, uint64_t *position);

// Stops the threads and waits until they have ended; nothing when none
// run. Called at the stream's end, and before another
// stream is read (a run that a failure left by a long jump). A half whose
// failures leave the run and go on (the packer, test and fuzz drivers)
// calls it too, before it frees or changes what readOwnFileAt reads.
void stopFrameThreads();

#endif
