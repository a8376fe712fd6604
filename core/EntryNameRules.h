// Which entry names a launcher takes as a relative path inside the folder it
// unpacks into. Every half refuses a name before anything of its entry is
// made; the payload is untrusted input, whatever the packer would write.
//
// Both separators, '\' and '/', count between components: the payload's
// names use '\', and Windows reads '/' as one too. A name that ends with a
// separator names no file; it is not refused here, and creating its file
// then fails as any name that cannot be created does.
//
// On Linux a name is refused only when it leaves the folder: it begins with
// a separator or has a ".." component. Any other name is a name Linux makes
// as it is, ':', trailing dots and device names included.
//
// On Windows a name is also refused when Windows would not make it as it
// is, which are the names the packer refuses for a Windows program
// (packer/payload/EntryNames.cpp): an empty or "." component (Win32 path
// parsing drops them), ':' (a drive, or an alternate data stream of the
// file before it), a control character or one of <>"|?* (names Windows
// refuses or reads as wildcards), a trailing dot or space (Windows strips
// them: the file would get another name than the payload's), or a
// reserved device name in any component, matched as Win32 does: the part
// before the first dot, trailing spaces ignored, any case (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, and COM and LPT with a superscript 1-3), since
// opening it reaches the device, not a file.
//
// Written once for any unit type: the core's UTF-16 units, or wchar_t.
#ifndef ONEFILE_CORE_ENTRY_NAME_RULES_H
#define ONEFILE_CORE_ENTRY_NAME_RULES_H

#include <stddef.h>

enum EntryNameProblem {
    ENTRY_NAME_PLAIN,     // a relative path inside the folder, made as it is
    ENTRY_NAME_LEAVES,    // a separator first (absolute, a share), or a ".." component
    ENTRY_NAME_NOT_PLAIN, // (Windows) an empty or "." component, ':' or another character Windows refuses
    ENTRY_NAME_CHANGED,   // (Windows) a trailing dot or space, or a device name
};

enum EntryNameRules { ENTRY_NAMES_LINUX, ENTRY_NAMES_WINDOWS };

template <typename Unit> bool isEntryNameSeparator(Unit unit) {
    return unit == '\\' || unit == '/';
}

// Units of the component that starts at component, up to the next separator
// or the end of the name.
template <typename Unit> size_t entryComponentLength(const Unit *component) {
    size_t length = 0;
    while (component[length] != 0 && !isEntryNameSeparator(component[length])) {
        length++;
    }
    return length;
}

// Whether component begins with word (uppercase ASCII) in any case.
template <typename Unit> bool beginsWithWord(const Unit *component, const char *word) {
    for (; *word != 0; word++, component++) {
        Unit upper = (*component >= 'a' && *component <= 'z') ? (Unit)(*component - 'a' + 'A') : *component;
        if (upper != (Unit)*word) {
            return false;
        }
    }
    return true;
}

// Whether component[0..length) is a device name for Win32 (see above).
template <typename Unit> bool isWindowsDeviceName(const Unit *component, size_t length) {
    size_t base = 0;
    while (base < length && component[base] != '.') {
        base++;
    }
    while (base > 0 && component[base - 1] == ' ') {
        base--;
    }
    if (base == 3) {
        return beginsWithWord(component, "CON") || beginsWithWord(component, "PRN") ||
               beginsWithWord(component, "AUX") || beginsWithWord(component, "NUL");
    }
    if (base != 4) {
        return false;
    }
    Unit digit = component[3];
    bool numbered = (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
    return numbered && (beginsWithWord(component, "COM") || beginsWithWord(component, "LPT"));
}

// What Windows would not make as it is in component[0..length), a
// component that is not "..": ENTRY_NAME_PLAIN when nothing.
template <typename Unit> EntryNameProblem windowsComponentProblem(const Unit *component, size_t length) {
    if (length == 0 || (length == 1 && component[0] == '.')) {
        return ENTRY_NAME_NOT_PLAIN;
    }
    for (size_t i = 0; i < length; i++) {
        Unit unit = component[i];
        if (unit < 0x20 || unit == ':' || unit == '<' || unit == '>' || unit == '"' || unit == '|' || unit == '?' ||
            unit == '*') {
            return ENTRY_NAME_NOT_PLAIN;
        }
    }
    Unit last = component[length - 1];
    if (last == '.' || last == ' ' || isWindowsDeviceName(component, length)) {
        return ENTRY_NAME_CHANGED;
    }
    return ENTRY_NAME_PLAIN;
}

// What is wrong with name (16-bit units ended by a zero unit, at least one
// unit) under rules: ENTRY_NAME_LEAVES whenever it leaves the folder,
// whatever else is wrong with it; otherwise the first other problem of its
// components.
template <typename Unit> EntryNameProblem entryNameProblem(const Unit *name, EntryNameRules rules) {
    if (isEntryNameSeparator(name[0])) {
        return ENTRY_NAME_LEAVES;
    }
    EntryNameProblem found = ENTRY_NAME_PLAIN;
    for (const Unit *component = name;;) {
        size_t length = entryComponentLength(component);
        bool last = component[length] == 0;
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return ENTRY_NAME_LEAVES;
        }
        // The empty component after a final separator is the file that
        // name does not name (see above).
        if (rules == ENTRY_NAMES_WINDOWS && found == ENTRY_NAME_PLAIN && !(last && length == 0)) {
            found = windowsComponentProblem(component, length);
        }
        if (last) {
            return found;
        }
        component += length + 1;
    }
}

// The words each launcher prints after "has an entry whose name" for a
// problem other than ENTRY_NAME_PLAIN, and the packer's --verify with them.
static inline const char *entryNameProblemReason(EntryNameProblem problem) {
    switch (problem) {
    case ENTRY_NAME_LEAVES:
        return "leaves the extraction directory (an absolute path, a share or a '..' component)";
    case ENTRY_NAME_NOT_PLAIN:
        return "is not a plain relative path (an empty or '.' component, a drive or stream ':', or a character "
               "that Windows does not allow in names)";
    case ENTRY_NAME_CHANGED:
        return "Windows would change (a trailing dot or space, or a device name such as CON or NUL)";
    case ENTRY_NAME_PLAIN:
        break;
    }
    return "";
}

#endif
