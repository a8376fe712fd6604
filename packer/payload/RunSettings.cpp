/*
 * Turns the texts of --arg and --env into option records, stopping with a usage PackError at the
 * first text that breaks a rule. Each text is converted to UTF-8, measured, scanned for stray
 * braces and only then copied into a record. Lengths are compared in UTF-8 bytes, since those are
 * the bytes a record holds.
 */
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

// Adds neither a terminator nor a length to the bytes. An empty --arg passes the checks and
// becomes a record with no bytes.
PayloadOption record(uint16_t kind, const std::string &text) {
    return {kind, std::vector<unsigned char>(text.begin(), text.end())};
}

} // namespace

std::vector<PayloadOption> runSettingRecords(const std::vector<fs::path::string_type> &arguments,
                                             const std::vector<fs::path::string_type> &variables) {
    // The counts are checked before any text is converted; exactly the limit is still accepted.
    if (arguments.size() > ARGUMENTS_LIMIT)
        throw PackError("--arg given " + std::to_string(arguments.size()) + " times; a packed file holds at most " +
                            std::to_string(ARGUMENTS_LIMIT) + " fixed arguments (see onefile-pack --help)",
                        EXIT_USAGE);
    if (variables.size() > VARIABLES_LIMIT)
        throw PackError("--env given " + std::to_string(variables.size()) + " times; a packed file holds at most " +
                            std::to_string(VARIABLES_LIMIT) + " variables (see onefile-pack --help)",
                        EXIT_USAGE);
    std::vector<PayloadOption> records;
    for (const fs::path::string_type &native : arguments) {
        const std::string text = utf8Setting("--arg", native);
        const std::string shown = displayPath(fs::path(native));
        if (text.size() > ARGUMENT_LIMIT)
            refuse("--arg", shown.substr(0, 40) + "...",
                   "it is " + std::to_string(text.size()) + " bytes long, more than the " +
                       std::to_string(ARGUMENT_LIMIT) + " a fixed argument may have");
        checkBraces("--arg", shown, text, 0);
        records.push_back(record(OPTION_ARGUMENT, text));
    }
    for (const fs::path::string_type &native : variables) {
        const std::string text = utf8Setting("--env", native);
        const std::string shown = displayPath(fs::path(native));
        // The first '=' splits the text, so "A=B=C" has the value "B=C" and "A=" an empty one. Its
        // index is also the length of NAME in bytes.
        const size_t equal = text.find('=');
        if (equal == 0 || equal == std::string::npos)
            refuse("--env", shown, "it takes NAME=VALUE, with a NAME of at least one character");
        if (equal > VARIABLE_NAME_LIMIT)
            refuse("--env", shown.substr(0, 40) + "...",
                   "its NAME is " + std::to_string(equal) + " bytes long, more than the " +
                       std::to_string(VARIABLE_NAME_LIMIT) + " a variable's name may have");
        if (text.size() > VARIABLE_RECORD_LIMIT)
            refuse("--env", shown.substr(0, 40) + "...",
                   "it is " + std::to_string(text.size()) + " bytes long, more than the " +
                       std::to_string(VARIABLE_RECORD_LIMIT) + " NAME=VALUE may have");
        // Braces in NAME are taken literally, as the launcher takes them.
        checkBraces("--env", shown, text, equal + 1);
        // Repeated names are not merged: two --env with the same NAME give two records, in the
        // order given.
        records.push_back(record(OPTION_VARIABLE, text));
    }
    return records;
}
