/*
 * Converts path text between UTF-8, UTF-16 and a printable form for messages. The nativeTo
 * functions are strict and return nothing on the first malformed sequence, while the display
 * functions never fail and escape what they cannot show. On POSIX both kinds rest on decodeUtf8,
 * which reports bad input as length 0; on Windows they pair surrogates themselves.
 */
#include "Unicode.h"

#include <cstdio>

namespace {

#ifndef _WIN32
// Decodes one UTF-8 sequence at text[pos]. Returns its length, or 0 when the
// bytes there are not a valid, shortest-form sequence of a scalar value.
size_t decodeUtf8(const std::string &text, size_t pos, char32_t &codePoint) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    size_t length;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        codePoint = lead & 0x1F;
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        codePoint = lead & 0x0F;
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        codePoint = lead & 0x07;
        length = 4;
    } else {
        // Stray continuation bytes (80 to BF), C0 and C1, which could only begin overlong forms,
        // and F5 to FF, which lie beyond U+10FFFF, all end here.
        return 0;
    }
    if (text.size() - pos < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[pos + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Two-byte forms need no overlong test, since a lead of at least C2 already yields 0x80 or
    // more. E0 80 80 decodes to 0 and is refused here.
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    if (overlong || surrogate || codePoint > 0x10FFFF)
        return 0;
    return length;
}
#endif


void appendEscape(std::string &out, const char *format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

// The ranges match the 7, 11, 16 and 21 payload bits of one to four bytes. The value is not
// checked, so a surrogate passed in would come out as three bytes that decodeUtf8 rejects.
void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::u16string> nativeToUtf16(const std::filesystem::path::string_type &native) {
    std::u16string out;
    // Enough for either platform: no UTF-8 sequence yields more UTF-16 units than it has bytes.
    out.reserve(native.size());
#ifdef _WIN32
    for (size_t i = 0; i < native.size(); ++i) {
        const char16_t unit = static_cast<char16_t>(native[i]);
        if (isHighSurrogate(unit)) {
            if (i + 1 == native.size() || !isLowSurrogate(static_cast<char16_t>(native[i + 1])))
                return std::nullopt;
            out += unit;
            out += static_cast<char16_t>(native[++i]);
        } else if (isLowSurrogate(unit)) {
            return std::nullopt;
        } else {
            out += unit;
        }
    }
#else
    size_t pos = 0;
    while (pos < native.size()) {
        char32_t c;
        const size_t length = decodeUtf8(native, pos, c);
        if (length == 0)
            return std::nullopt;
        if (c >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its top ten bits, 0x3D, give D83D and its low ten,
            // 0x200, give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        pos += length;
    }
#endif
    return out;
}

std::string utf16ToUtf8(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // increment consumes the low half, so the loop does not meet it again.
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1]))
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        appendUtf8(out, c);
    }
    return out;
}

// Going through UTF-16 applies the same strict check as nativeToUtf16, even on POSIX, where valid
// text comes back unchanged.
std::optional<std::string> nativeToUtf8(const std::filesystem::path::string_type &native) {
    const std::optional<std::u16string> text = nativeToUtf16(native);
    if (!text)
        return std::nullopt;
    return utf16ToUtf8(*text);
}

// Backslashes are not escaped, so the result is for reading only and cannot be turned back into
// the name.
std::string displayUtf16(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
            appendEscape(out, "\\u%04X", c);
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            appendEscape(out, "\\x%02X", c);
        else
            appendUtf8(out, c);
    }
    return out;
}

std::string displayPath(const std::filesystem::path &path) {
    const auto &native = path.native();
#ifdef _WIN32
    return displayUtf16(std::u16string(native.begin(), native.end()));
#else
    std::string out;
    size_t pos = 0;
    while (pos < native.size()) {
        char32_t c;
        const size_t length = decodeUtf8(native, pos, c);
        // The length must be tested first, because c may be unset when decoding fails. Only one
        // byte is escaped before decoding resumes, so valid text after a bad byte still shows; for
        // a control character one byte is the whole sequence.
        if (length == 0 || c < 0x20 || c == 0x7F) {
            appendEscape(out, "\\x%02X", static_cast<unsigned char>(native[pos]));
            ++pos;
        } else {
            out.append(native, pos, length);
            pos += length;
        }
    }
    return out;
#endif
}

std::string quoted(const std::filesystem::path &path) { return "'" + displayPath(path) + "'"; }
