#include "payload/RunSettings.h"

#include "PackError.h"
#include "Unicode.h"

#include <string>

namespace fs = std::filesystem;

namespace {

// Never returns, so code after a failed test needs no else: utf8Setting dereferences its optional
// on the strength of this.
[[noreturn]] void refuse(const char *option, const std::string &text, const std::string &why) {
    throw PackError(std::string(option) + " '" + text + "': " + why + " (see onefile-pack --help)", EXIT_USAGE);
}

// Left to right, as the launcher reads it: "{{dir}" is a literal brace and
// then "dir}", whose brace stands alone.
void checkBraces(const char *option, const std::string &shown, const std::string &text, size_t from) {
    static const std::string DIRECTORY = "{dir}";
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '{' && c != '}')
            continue;
        // Pairs are taken before {dir} is tried, so "{{{dir}}}" reads as a literal brace, the
        // directory and a literal brace.
        if (i + 1 < text.size() && text[i + 1] == c) {
            ++i;
            continue;
        }
        if (text.compare(i, DIRECTORY.size(), DIRECTORY) == 0) {
            // One less than the five bytes of {dir}, because the loop's ++i steps over the last.
            i += DIRECTORY.size() - 1;
            continue;
        }
        // The position counts from 1 over the whole text, NAME= included: "A=}" is refused at byte
        // 3.
        refuse(option, shown,
               std::string("the '") + c + "' at byte " + std::to_string(i + 1) +
                   " is neither part of {dir} nor doubled ({{ or }} for a literal brace)");
    }
}

std::string utf8Setting(const char *option, const fs::path::string_type &native) {
    const std::optional<std::string> text = nativeToUtf8(native);
    if (!text)
        refuse(option, displayPath(fs::path(native)), "it is not valid Unicode");
    return *text;
}

// What the target can start, with room left for the caller. Windows: one
// command line of 32,767 UTF-16 units holds the program's quoted path, the
// fixed arguments and the caller's own; the fixed ones take at most half,
// so that at least 15,000 units stay for the path (up to 1,287 units: 260
// for the folder, a name of 1,023 and its quotes) and the caller. A
// variable may hold 32,767 units (SetEnvironmentVariableW). Linux: a
// text, expanded, may have 16,384 bytes (the launcher's bound, below the
// kernel's 131,072 a string); all of them together at most 1 MiB, half of
// what Linux gives arguments and environment under the usual 8 MiB stack
// limit, the other half for the caller's.
constexpr size_t WINDOWS_COMMAND_LINE = 32767;
constexpr size_t WINDOWS_FIXED_ARGUMENTS = 16384;
constexpr size_t WINDOWS_DIRECTORY = 260;
constexpr size_t LINUX_TEXT = 16384;
constexpr size_t LINUX_ALL_TEXTS = 1024 * 1024;
constexpr size_t LINUX_DIRECTORY = 1024;

// The length of text once expanded, {dir} counted as directory units or
// bytes, in the target's units (UTF-16 for Windows).
size_t expandedLength(TargetSystem system, const std::string &text, size_t from, size_t directory) {
    size_t length = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i >= from && (c == '{' || c == '}')) {
            if (i + 1 < text.size() && text[i + 1] == text[i]) {
                ++i;
            } else {
                i += 4;
                length += directory;
                continue;
            }
        }
        if (system == TargetSystem::Linux)
            length += 1;
        else if ((c & 0xC0) != 0x80)
            // A lead byte: one unit, two for the four-byte forms.
            length += c >= 0xF0 ? 2 : 1;
    }
    return length;
}

// An argument on the Windows command line at most: a space, quotes, and
// every quote and backslash escaped.
size_t windowsArgumentUnits(const std::string &text) {
    size_t escapes = 0;
    for (char c : text)
        escapes += c == '"' || c == '\\';
    return 1 + 2 + escapes + expandedLength(TargetSystem::Windows, text, 0, WINDOWS_DIRECTORY);
}

std::string withThousands(size_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// Adds neither a terminator nor a length to the bytes. An empty --arg passes the checks and
// becomes a record with no bytes.
PayloadOption record(uint16_t kind, const std::string &text) {
    return {kind, std::vector<unsigned char>(text.begin(), text.end())};
}

PayloadOption variableRecord(unsigned mode, const std::string &text) {
    if (mode == VARIABLE_REPLACES)
        return record(OPTION_VARIABLE, text);
    PayloadOption listed = record(OPTION_LIST_VARIABLE, text);
    listed.value.insert(listed.value.begin(), static_cast<unsigned char>(mode));
    return listed;
}

} // namespace

const char *variableFlag(unsigned mode) {
    return mode == LIST_VARIABLE_PREPEND ? "--env-prepend" : mode == LIST_VARIABLE_APPEND ? "--env-append" : "--env";
}

std::vector<PayloadOption> runSettingRecords(TargetSystem system, const std::vector<fs::path::string_type> &arguments,
                                             const std::vector<VariableSetting> &variables) {
    if (arguments.size() > ARGUMENTS_LIMIT)
        throw PackError("--arg given " + std::to_string(arguments.size()) + " times; a packed file holds at most " +
                            std::to_string(ARGUMENTS_LIMIT) + " fixed arguments (see onefile-pack --help)",
                        EXIT_USAGE);
    if (variables.size() > VARIABLES_LIMIT)
        throw PackError("--env, --env-prepend and --env-append given " + std::to_string(variables.size()) +
                            " times; a packed file holds at most " + std::to_string(VARIABLES_LIMIT) +
                            " variables (see onefile-pack --help)",
                        EXIT_USAGE);
    std::vector<PayloadOption> records;
    size_t windowsUnits = 0;
    size_t linuxBytes = 0;
    for (const fs::path::string_type &native : arguments) {
        const std::string text = utf8Setting("--arg", native);
        const std::string shown = displayPath(fs::path(native));
        if (text.size() > ARGUMENT_LIMIT)
            refuse("--arg", shown.substr(0, 40) + "...",
                   "it is " + std::to_string(text.size()) + " bytes long, more than the " +
                       std::to_string(ARGUMENT_LIMIT) + " a fixed argument may have");
        checkBraces("--arg", shown, text, 0);
        if (system == TargetSystem::Linux) {
            const size_t expanded = expandedLength(system, text, 0, LINUX_DIRECTORY);
            if (expanded > LINUX_TEXT)
                refuse("--arg", shown.substr(0, 40) + "...",
                       "it is " + withThousands(expanded) + " bytes long once {dir} is counted as " +
                           withThousands(LINUX_DIRECTORY) + ", more than the " + withThousands(LINUX_TEXT) +
                           " the Linux launcher passes on");
            linuxBytes += expanded + 1 + sizeof(char *);
        } else {
            windowsUnits += windowsArgumentUnits(text);
        }
        records.push_back(record(OPTION_ARGUMENT, text));
    }
    if (windowsUnits > WINDOWS_FIXED_ARGUMENTS)
        throw PackError("--arg: the fixed arguments take up to " + withThousands(windowsUnits) +
                            " characters of the Windows command line once {dir} is counted as " +
                            withThousands(WINDOWS_DIRECTORY) + ", more than the " +
                            withThousands(WINDOWS_FIXED_ARGUMENTS) + " of its " + withThousands(WINDOWS_COMMAND_LINE) +
                            " they may take, the rest being for the program's path and the caller's arguments "
                            "(see onefile-pack --help)",
                        EXIT_USAGE);
    for (const VariableSetting &variable : variables) {
        const char *flag = variableFlag(variable.mode);
        const fs::path::string_type &native = variable.text;
        const std::string text = utf8Setting(flag, native);
        const std::string shown = displayPath(fs::path(native));
        const size_t equal = text.find('=');
        if (equal == 0 || equal == std::string::npos)
            refuse(flag, shown, "it takes NAME=VALUE, with a NAME of at least one character");
        if (equal > VARIABLE_NAME_LIMIT)
            refuse(flag, shown.substr(0, 40) + "...",
                   "its NAME is " + std::to_string(equal) + " bytes long, more than the " +
                       std::to_string(VARIABLE_NAME_LIMIT) + " a variable's name may have");
        if (text.size() > VARIABLE_RECORD_LIMIT)
            refuse(flag, shown.substr(0, 40) + "...",
                   "it is " + std::to_string(text.size()) + " bytes long, more than the " +
                       std::to_string(VARIABLE_RECORD_LIMIT) + " NAME=VALUE may have");
        // Braces in NAME are taken literally, as the launcher takes them.
        checkBraces(flag, shown, text, equal + 1);
        const size_t directory = system == TargetSystem::Linux ? LINUX_DIRECTORY : WINDOWS_DIRECTORY;
        const size_t expanded = expandedLength(system, text, equal + 1, directory);
        const size_t limit = system == TargetSystem::Linux ? LINUX_TEXT : WINDOWS_COMMAND_LINE;
        if (expanded > limit)
            refuse(flag, shown.substr(0, 40) + "...",
                   "it is " + withThousands(expanded) + (system == TargetSystem::Linux ? " bytes" : " characters") +
                       " long once {dir} is counted as " + withThousands(directory) + ", more than the " +
                       withThousands(limit) + " a variable " +
                       (system == TargetSystem::Linux ? "of the Linux launcher" : "on Windows") + " may have");
        linuxBytes += expanded + 1 + sizeof(char *);
        records.push_back(variableRecord(variable.mode, text));
    }
    if (system == TargetSystem::Linux && linuxBytes > LINUX_ALL_TEXTS)
        throw PackError("--arg, --env: the fixed arguments and variables take up to " + withThousands(linuxBytes) +
                            " bytes once {dir} is counted as " + withThousands(LINUX_DIRECTORY) +
                            ", more than the " + withThousands(LINUX_ALL_TEXTS) +
                            " they may take, the rest of what Linux gives a program being for the caller's "
                            "arguments and environment (see onefile-pack --help)",
                        EXIT_USAGE);
    return records;
}
