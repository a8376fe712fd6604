// Conversions between the platform's native path text (UTF-8 bytes on POSIX
// hosts, UTF-16 units on Windows) and the UTF-16 the payload names are made of.
#ifndef ONEFILE_PACKER_UNICODE_H
#define ONEFILE_PACKER_UNICODE_H

#include <filesystem>
#include <optional>
#include <string>

// The UTF-16 form of a native name, or nothing when the name is not valid
// Unicode (bad UTF-8 on a POSIX host, an unpaired surrogate on Windows).
// Names are checked strictly on both sides so that a folder packs the same
// way, or fails the same way, wherever the packer runs.
std::optional<std::u16string> nativeToUtf16(const std::filesystem::path::string_type &native);

// The UTF-8 form of a native text, or nothing when it is not valid Unicode.
std::optional<std::string> nativeToUtf8(const std::filesystem::path::string_type &native);
// The UTF-8 form of valid UTF-16 text (pairs joined).
std::string utf16ToUtf8(const std::u16string &text);

// UTF-8 text of a path for messages: control characters and bytes that are
// not valid UTF-8 are shown as \xNN, unpaired surrogates as \uNNNN.
std::string displayPath(const std::filesystem::path &path);
std::string displayUtf16(const std::u16string &text);
// The displayPath in single quotes, the form every message names a file in.
std::string quoted(const std::filesystem::path &path);

// Appends the UTF-8 form of one code point (at most U+10FFFF, no surrogate:
// the callers decode valid text first).
void appendUtf8(std::string &out, char32_t c);

#endif
