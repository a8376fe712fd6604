// What both launchers share beyond the payload format: the child's
// variables, the extraction directory's name and how often a new one is
// tried.
#ifndef ONEFILE_CORE_CONSTANTS_H
#define ONEFILE_CORE_CONSTANTS_H

// The variable that tells the child the launcher's process id.
#define PARENT_VARIABLE "ZALTEN_ONEFILE_PARENT"
// The variable that names the packed file itself, by the full path the
// launcher found for its own file: set beside the unpacked folder's.
#define BINARY_VARIABLE "ZALTEN_ONEFILE_BINARY"

// The extraction directory's name inside the temporary directory: the
// launcher's process id and the time in 100-ns units since 1601 (a
// FILETIME), on every platform.
#define EXTRACT_NAME_TEMPLATE "onefile_%PID%_%TIME%"

// Creating the extraction directory is retried with a fresh name this many
// times when the name already exists.
#define EXTRACT_DIR_ATTEMPTS 16

#endif
