// The version information of an executable (its RT_VERSION resource), as
// --version-string edits it.
//
// The data is a tree of blocks (Win32 documentation, "Version information"
// structures). Each block is: u16 wLength (the whole block, its children
// included, its own trailing padding not), u16 wValueLength, u16 wType
// (1 text, 0 binary), a UTF-16 key ended by a zero unit, zero padding to the
// next 32-bit boundary (counted from the start of the data), the value, then
// its children, each starting on a 32-bit boundary. The tree:
//   VS_VERSIONINFO  key "VS_VERSION_INFO", value VS_FIXEDFILEINFO (52 bytes:
//                   signature 0xFEEF04BD, then the binary file and product
//                   versions, flags, OS and type)
//     StringFileInfo
//       StringTable  key: language and code page as 8 hex digits, "040904B0"
//         String     key: the name, value: the text and a zero unit;
//                    wValueLength counts UTF-16 units, the zero one included
//     VarFileInfo
//       Var          key "Translation", value: u16 language, u16 code page
//                    pairs, one per string table
//
// Written by hand: no Debian library reads or writes this format.
#ifndef ONEFILE_PACKER_VERSION_INFO_H
#define ONEFILE_PACKER_VERSION_INFO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VersionInfo {
public:
    // A block of the tree. value holds the bytes between the key's padding
    // and the first child (for a String: up to the block's end).
    struct Block {
        std::u16string key;
        uint16_t valueLength = 0;
        uint16_t type = 0;
        std::vector<unsigned char> value;
        std::vector<Block> children;
    };

    // Parses RT_VERSION data; throws std::runtime_error with the reason when
    // the data is not a well-formed version resource (a block that runs past
    // its parent, a key without its terminator, a root other than
    // VS_VERSION_INFO, ...).
    static VersionInfo parse(const unsigned char *data, size_t size);
    // A version resource with a zero VS_FIXEDFILEINFO, one string table for
    // US English in UTF-16 (language 0x0409, code page 1200) and the matching
    // Translation.
    static VersionInfo create();

    // Sets the string name to value in every string table, adding it to the
    // tables that lack it (names compare without regard to ASCII case, as
    // VerQueryValueW looks them up). A resource without string tables gets
    // one, for the language and code page of its first Translation entry
    // (0x0409, 1200 without one). "FileVersion" and "ProductVersion" given
    // as one to four dot-separated numbers from 0 to 65535 also set the
    // binary file or product version of VS_FIXEDFILEINFO; missing parts are
    // 0.
    void setString(const std::u16string &name, const std::u16string &value);

    // The data again, lengths and padding computed anew. Throws
    // std::length_error when a block would exceed 65535 bytes.
    std::vector<unsigned char> serialize() const;

    // Reading back, for the checks that compare.
    const Block &root() const { return root_; }

private:
    std::u16string firstTranslationKey() const;

    Block root_;
};

// The four numbers of a version such as "1.2.3.4" ("1.2" is 1.2.0.0), or
// false when the text is not one to four dot-separated numbers from 0 to
// 65535.
bool parseVersionNumbers(const std::u16string &text, uint16_t (&numbers)[4]);

#endif
