// One JSON document, written as it is built: objects, arrays, strings,
// numbers, booleans and null, indented by two spaces. Text that is not
// valid UTF-8 (a link's bytes may be anything) shows its bad bytes as
// "\xNN", as the packer's messages do.
#ifndef ONEFILE_PACKER_INSPECT_JSON_WRITER_H
#define ONEFILE_PACKER_INSPECT_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The name of the next member of the object being written.
    JsonWriter &key(const char *name);
    void string(const std::string &text);
    void number(uint64_t value);
    // A number that may be negative (a time before 1970); a name of its own,
    // so that no unsigned count goes here by overload.
    void signedNumber(int64_t value);
    void boolean(bool value);
    void null();

    // The document, with a newline after it.
    std::string text() const { return out_ + "\n"; }

private:
    void beginValue();
    void open(char bracket);
    void close(char bracket);
    void quote(const std::string &text);

    std::string out_;
    // Per open object or array: whether it has a member yet.
    std::vector<bool> filled_;
    bool afterKey_ = false;
};

// text with every byte that is not part of valid UTF-8, and every control
// character, shown as \xNN: what the text and JSON reports print.
std::string displayText(const std::string &text);

#endif
