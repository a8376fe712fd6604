/*
 * Builds a JSON document in one string, with commas, line breaks and indentation placed by the
 * writer itself. Each value passes through beginValue, which looks at the innermost open container
 * and at whether a key was just written. Callers must follow each key with one value and close
 * what they open in reverse order. displayText makes arbitrary bytes printable and is used both
 * for JSON strings and by the text reports.
 */
#include "inspect/JsonWriter.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t sequenceAt(const std::string &text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return 1;
    const size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // Leads below C2 are stray continuation bytes or overlong forms, and those above F4 pass
    // U+10FFFF. The last test keeps the loop below inside the text.
    if (lead < 0xC2 || lead > 0xF4 || more > text.size() - i - 1)
        return 0;
    // Keeps the lead's payload bits: 5, 4 or 3 of them for 1, 2 or 3 more bytes. E2 82 AC starts
    // with 2, then gives 130, then 8364, which is U+20AC.
    uint32_t code = lead & (0x3F >> more);
    for (size_t k = 1; k <= more; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3F);
    }
    const uint32_t minimum = more == 3 ? 0x10000 : more == 2 ? 0x800 : 0x80;
    // Refuses overlong forms, such as E0 80 80 for zero, and the surrogates, which UTF-8 may not
    // hold.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return 1 + more;
}

void appendHexByte(std::string &out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

} // namespace

std::string displayText(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = sequenceAt(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (length == 0 || c < 0x20 || c == 0x7F) {
            appendHexByte(out, c);
            // Only one byte is skipped, so valid text right after a bad byte is still recognised.
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// Writes what must stand before a value or key: nothing after a key or at the top level, otherwise
// a line break with indentation, and a comma if the container already has a member.
void JsonWriter::beginValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!filled_.empty()) {
        out_ += filled_.back() ? ",\n" : "\n";
        filled_.back() = true;
        out_.append(2 * filled_.size(), ' ');
    }
}

void JsonWriter::open(char bracket) {
    beginValue();
    out_ += bracket;
    filled_.push_back(false);
}

void JsonWriter::close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
    // A container without members closes on the same line, as "[]" or "{}".
    if (filled) {
        out_ += '\n';
        out_.append(2 * filled_.size(), ' ');
    }
    out_ += bracket;
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

JsonWriter &JsonWriter::key(const char *name) {
    beginValue();
    quote(name);
    out_ += ": ";
    afterKey_ = true;
    return *this;
}

void JsonWriter::string(const std::string &text) {
    beginValue();
    quote(text);
}

void JsonWriter::quote(const std::string &text) {
    // displayText has to run before the escaping: a line feed becomes \x0a, whose backslash is
    // then doubled, since JSON has no \x escape.
    const std::string shown = displayText(text);
    out_ += '"';
    for (char c : shown) {
        if (c == '"' || c == '\\')
            out_ += '\\';
        out_ += c;
    }
    out_ += '"';
}

void JsonWriter::number(uint64_t value) {
    beginValue();
    out_ += std::to_string(value);
}

void JsonWriter::signedNumber(int64_t value) {
    beginValue();
    out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
    beginValue();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    beginValue();
    out_ += "null";
}
