// The name of a run's extraction tree, the one rule by which a start tells
// the trees that earlier runs left from everything else in the temporary
// directory: "onefile_<pid>_<time>" as the launchers' templates expand it
// (the process id and the time in 100-ns units since 1601, in decimal, with
// no sign and no leading zero), optionally followed by "_" and
// RUN_TREE_SUFFIX_DIGITS lowercase hex digits: the Linux launcher's names
// once the template's are used up (random bits, RANDOM_NAME_BYTES in
// posix_src/RunState.h), and the names the Windows sweep
// puts a tree aside under.
//
// Written once for any unit type: wchar_t on Windows, char on Linux.
#ifndef ONEFILE_CORE_RUN_TREE_NAME_H
#define ONEFILE_CORE_RUN_TREE_NAME_H

#include <stdint.h>

#define RUN_TREE_PREFIX "onefile_"
#define RUN_TREE_SUFFIX_DIGITS 16

// Reads a decimal number of at most max_digits digits at *at into *value
// and moves *at past it; false for none, a leading zero or too many digits.
template <typename Unit> bool takeRunTreeNumber(const Unit **at, int max_digits, uint64_t *value) {
    const Unit *p = *at;
    if (*p < '1' || *p > '9') {
        return false;
    }
    uint64_t number = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (++digits > max_digits) {
            return false;
        }
        number = number * 10 + (uint64_t)(*p - '0');
    }
    *value = number;
    *at = p;
    return true;
}

// Whether name is a run tree's name; if so, its process id and time are
// stored. 19 digits always fit 64 bits, and a FILETIME has 18 until the
// year 4770; a process id fits 32 bits on both systems.
template <typename Unit> bool parseRunTreeName(const Unit *name, uint32_t *pid, uint64_t *time) {
    const char *prefix = RUN_TREE_PREFIX;
    for (; *prefix != 0; prefix++, name++) {
        if (*name != (Unit)*prefix) {
            return false;
        }
    }
    uint64_t pid_value = 0;
    if (!takeRunTreeNumber(&name, 10, &pid_value) || pid_value > UINT32_MAX || *name++ != '_' ||
        !takeRunTreeNumber(&name, 19, time)) {
        return false;
    }
    *pid = (uint32_t)pid_value;
    if (*name == 0) {
        return true;
    }
    if (*name++ != '_') {
        return false;
    }
    int hex_digits = 0;
    for (; *name != 0; name++) {
        bool hex = (*name >= '0' && *name <= '9') || (*name >= 'a' && *name <= 'f');
        if (!hex || ++hex_digits > RUN_TREE_SUFFIX_DIGITS) {
            return false;
        }
    }
    return hex_digits == RUN_TREE_SUFFIX_DIGITS;
}

#endif
