// The launcher's run: its shared state (defined in RunState.cpp) and the
// steps that the step list in OnefileBootstrap.cpp runs, each defined in
// its room: own path and own file (OwnFile), extraction directory
// (ExtractDirectory), entry files (EntryFiles), program start, child
// process and teardown (Child), the reports (Reports).
//
// All state is process-wide, in fixed-size zero-filled storage that lives
// until the process ends. The declarations are here so that tests can drive
// the steps one by one; the launcher itself only enters through WinMain.
#ifndef ONEFILE_WINDOWS_RUN_STATE_H
#define ONEFILE_WINDOWS_RUN_STATE_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

// The payload's format, reader and entry stream (the shared core), and the
// operations this file defines for it.
#include "Directories.h"
#include "Removal.h"
#include "Constants.h"
#include "PayloadReader.h"
#include "PlatformHalf.h"

// The name the launcher's internal checks report, for the checks of every
// room of this half and of the core alike (the README's table of outcomes
// gives it).
#define BOOTSTRAP_CHECK_FILE "static_src\\OnefileBootstrap"

#define WIDE_TEXT(text) WIDE_TEXT_(text)
#define WIDE_TEXT_(text) L##text
#define PATH_TEMPLATE L"%TEMP%\\" WIDE_TEXT(EXTRACT_NAME_TEMPLATE)

// How long a control event's handler waits, after the child it relayed to
// has ended, for the main thread to end the launcher with the child's code.
#define HANDLER_GRACE_MS 10000

#define PAYLOAD_COPY_CHUNK 32768

extern wchar_t exe_path[4096];
extern wchar_t extract_dir[4096];
extern volatile LONG extract_dir_created;
extern HANDLE own_file;
extern wchar_t entry_name[ENTRY_NAME_CAPACITY];
extern wchar_t entry_path[4096];
extern unsigned char copy_buffer[PAYLOAD_COPY_CHUNK];
extern wchar_t launch_path[1024];
// The tracked child: a handle of its own that only teardownRun waits on and
// closes. Whoever takes it out (an atomic exchange with null) owns it.
extern HANDLE volatile child_process;
// Set by a control event before its teardown: the main thread starts no
// further step (directory, entry, write, child) once it is set.
extern volatile LONG teardown_started;
// Set by the teardown that took a tracked child.
extern volatile LONG child_relayed;
// HANDLER_GRACE_MS; tests that call the handler directly shorten it.
extern DWORD handler_grace_ms;

// Writes message and the system's text for the calling thread's last error
// code as two lines on standard output.
void reportSystemError(const char *message);

// File offset of the image's certificate table, read from the PE headers of
// file; 0 when there is none or the headers cannot be read as PE32+.
uint32_t certificateTableOffset(HANDLE file);

// Leaves own_file at the first byte of the stream region and sets
// stream_end. Every failure is an internal check.
void locatePayload();

// The core's extractEntries writes every entry below extract_dir through
// openEntryFile, writeEntryData and closeEntryFile, which leave the first
// one's full path in launch_path. finishEntryFiles, after it, returns once
// every file is complete and closed; a failed write ends the run.
void finishEntryFiles();

// Expands PATH_TEMPLATE into extract_dir; a template that cannot be
// expanded is reported and ends the process abnormally.
void nameExtractDirectory();

// Creates extract_dir, already named, as a directory that did not exist
// before and that only the current user can use; a name that exists already
// is expanded anew; under the step lock, as every step that puts something
// on disk. Returns 0, or the run's exit status after a reported failure.
int createExtractDirectory();

// Units of the child's command line with its terminator: CreateProcessW's
// limit.
#define COMMAND_LINE_CAPACITY 32767

// The unpacked folder's full path, as the child gets it in
// DIRECTORY_VARIABLE and for {dir}.
extern wchar_t directory_path[4096];
// The child's command line when the payload has fixed arguments; empty
// otherwise, and the child gets the launcher's own.
extern wchar_t child_command_line[COMMAND_LINE_CAPACITY];

// Sets DIRECTORY_VARIABLE and then the payload's variables for the child
// (launchChild sets PARENT_VARIABLE after them, so no payload replaces it),
// and builds child_command_line from the payload's fixed arguments: the
// program's quoted path, the arguments with {dir} expanded and quoted as
// the runtime splits them, then the launcher's own command line after its
// program name, verbatim. Returns 0, or 1 after one line when something is
// too long or the system refuses; nothing has been started then.
int prepareProgramStart();

// Starts launch_path as the child, waits for it and returns its exit code.
int launchChild();

// Relays Ctrl-C to a tracked child and waits for it, then removes
// extract_dir if it was created. Runs on the main thread and on the console
// control handler's threads.
void teardownRun();

BOOL WINAPI onConsoleControl(DWORD control_type);


// The main thread's steps that put something on disk or start the child
// run between these two, under run_lock (RunState.cpp says why); a step
// entered once a teardown has begun parks the main thread for good,
// closing open_file first.
extern SRWLOCK run_lock;
void enterStep(HANDLE open_file = INVALID_HANDLE_VALUE);
void leaveStep();

// The launcher's path into exe_path, and its file open on own_file; 0, or
// the run's exit status after a reported failure.
int findOwnFile();
int openOwnFile();

// Whether each complete entry goes into the cache entry's manifest.
extern bool recording_cache;
// Why the extraction directory could not be made (0: made, or existed).
extern DWORD extract_dir_error;
// Ends the run on a full disk or quota with the line that names the file
// being written (what: "open", "write"; after_path: what follows its path).
[[noreturn]] void failForFullDisk(const char *what, const char *after_path, DWORD error);

// Writes text (UTF-16) to standard error in UTF-8.
void writeUtf8(const wchar_t *text);

#endif
