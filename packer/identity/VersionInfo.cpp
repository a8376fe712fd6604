#include "identity/VersionInfo.h"

#include "core/LittleEndian.h"
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace {

using Block = VersionInfo::Block;

// Three 16-bit fields ahead of the key: the length of the whole block, the length of its value,
// and its type.
constexpr size_t HEADER_SIZE = 6;
constexpr uint32_t FIXED_SIGNATURE = 0xFEEF04BD;
constexpr size_t FIXED_SIZE = 52;
// Each version is two 32-bit words, the high one first: the file version at 8 and 12, the product
// version at 16 and 20.
constexpr size_t FILE_VERSION_OFFSET = 8;
constexpr size_t PRODUCT_VERSION_OFFSET = 16;
// The type also sets the unit of valueLength: 16-bit units for text, bytes for binary.
constexpr uint16_t TEXT = 1, BINARY = 0;
constexpr uint16_t DEFAULT_LANGUAGE = 0x0409, DEFAULT_CODE_PAGE = 1200;

// What a block's children are, by where it stands. Blocks that the edit does
// not look into (the Var blocks, sections of unknown names) keep their value
// and children as one run of bytes, written back unchanged.
enum class Kind { Root, Section, StringFileInfo, StringTable, String, Opaque };

void appendLittle16(std::vector<unsigned char> &out, uint16_t value) {
    unsigned char bytes[2];
    storeLittle16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

void put32At(std::vector<unsigned char> &out, size_t at, uint32_t value) { storeLittle32(&out[at], value); }

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays.
size_t align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Ignores case for ASCII letters only; other units must be equal.
bool sameName(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

std::string ascii(const std::u16string &text) {
    std::string out;
    for (char16_t c : text)
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

[[noreturn]] void malformed(const std::string &reason) { throw std::runtime_error(reason); }

// Parses the block at offset, which must end by end; returns its end.
size_t parseBlock(const unsigned char *data, size_t offset, size_t end, Kind kind, Block &block) {
    if (end - offset < HEADER_SIZE)
        malformed("a block at offset " + std::to_string(offset) + " runs past the end of its parent");
    const size_t length = loadLittle16(data + offset);
    if (length < HEADER_SIZE)
        malformed("the block at offset " + std::to_string(offset) + " has a length of " + std::to_string(length) +
                  ", shorter than its own header");
    if (length > end - offset)
        malformed("the block at offset " + std::to_string(offset) + " has a length of " + std::to_string(length) +
                  ", beyond the end of its parent");
    const size_t blockEnd = offset + length;
    block.valueLength = loadLittle16(data + offset + 2);
    block.type = loadLittle16(data + offset + 4);
    size_t p = offset + HEADER_SIZE;
    for (;; p += 2) {
        if (blockEnd - p < 2)
            malformed("the key of the block at offset " + std::to_string(offset) + " has no terminator");
        const char16_t unit = loadLittle16(data + p);
        if (unit == 0)
            break;
        block.key += unit;
    }
    p = std::min(align4(p + 2), blockEnd);
    if (kind == Kind::Root && block.key != u"VS_VERSION_INFO")
        malformed("it starts with the block '" + ascii(block.key) + "', not VS_VERSION_INFO");
    if (kind == Kind::Section)
        kind = sameName(block.key, u"StringFileInfo") ? Kind::StringFileInfo : Kind::Opaque;

    Kind children = Kind::Opaque;
    switch (kind) {
    case Kind::Root:
        children = Kind::Section;
        break;
    case Kind::StringFileInfo:
        children = Kind::StringTable;
        break;
    case Kind::StringTable:
        children = Kind::String;
        break;
    default:
        // A String's value and an opaque block's contents run to its end.
        block.value.assign(data + p, data + blockEnd);
        return blockEnd;
    }
    const size_t valueBytes = block.type == TEXT ? size_t{2} * block.valueLength : block.valueLength;
    if (valueBytes > blockEnd - p)
        malformed("the value of the block '" + ascii(block.key) + "' runs past its end");
    block.value.assign(data + p, data + p + valueBytes);
    for (size_t q = align4(p + valueBytes); q < blockEnd;) {
        // Zero padding that a parent's length takes in after its last child.
        bool padding = true;
        for (size_t i = q; i < blockEnd; ++i)
            padding = padding && data[i] == 0;
        if (padding)
            break;
        Block child;
        q = align4(parseBlock(data, q, blockEnd, children, child));
        block.children.push_back(std::move(child));
    }
    return blockEnd;
}

void writeBlock(std::vector<unsigned char> &out, const Block &block) {
    const size_t start = out.size();
    appendLittle16(out, 0);
    appendLittle16(out, block.valueLength);
    appendLittle16(out, block.type);
    for (char16_t unit : block.key)
        appendLittle16(out, unit);
    appendLittle16(out, 0);
    out.resize(align4(out.size()));
    out.insert(out.end(), block.value.begin(), block.value.end());
    for (const Block &child : block.children) {
        out.resize(align4(out.size()));
        writeBlock(out, child);
    }
    const size_t length = out.size() - start;
    if (length > 0xFFFF)
        throw std::length_error("the version information would exceed 64 KiB");
    out[start] = static_cast<unsigned char>(length);
    out[start + 1] = static_cast<unsigned char>(length >> 8);
}

// valueLength counts units with the terminator: "1.2" gives 4 units and 8 bytes, and an empty text
// gives 1 unit and 2 bytes.
Block textBlock(const std::u16string &key, const std::u16string &text) {
    Block block;
    block.key = key;
    block.type = TEXT;
    if (text.size() + 1 > 0xFFFF)
        throw std::length_error("a version string of 65535 or more units");
    block.valueLength = static_cast<uint16_t>(text.size() + 1);
    for (char16_t unit : text) {
        block.value.push_back(static_cast<unsigned char>(unit));
        block.value.push_back(static_cast<unsigned char>(unit >> 8));
    }
    block.value.push_back(0);
    block.value.push_back(0);
    return block;
}

Block section(const std::u16string &key) {
    Block block;
    block.key = key;
    block.type = TEXT;
    return block;
}

// Eight capital hex digits, language first: 0x0409 and 1200 (0x04B0) give "040904B0".
std::u16string tableKey(uint16_t language, uint16_t codePage) {
    static const char digits[] = "0123456789ABCDEF";
    const uint32_t value = uint32_t{language} << 16 | codePage;
    std::u16string key;
    for (int shift = 28; shift >= 0; shift -= 4)
        key += static_cast<char16_t>(digits[(value >> shift) & 0xF]);
    return key;
}

// Fields not set here stay zero, among them both versions, until setString writes them.
std::vector<unsigned char> fixedFileInfo() {
    std::vector<unsigned char> info(FIXED_SIZE);
    put32At(info, 0, FIXED_SIGNATURE);
    put32At(info, 4, 0x00010000); // dwStrucVersion 1.0
    put32At(info, 24, 0x3F);      // dwFileFlagsMask: VS_FFI_FILEFLAGSMASK
    put32At(info, 32, 0x00040004); // dwFileOS: VOS_NT_WINDOWS32
    put32At(info, 36, 1);          // dwFileType: VFT_APP
    return info;
}

} // namespace

// The root's end is not looked at, so bytes behind the root block are ignored and do not come back
// from serialize().
VersionInfo VersionInfo::parse(const unsigned char *data, size_t size) {
    VersionInfo info;
    parseBlock(data, 0, size, Kind::Root, info.root_);
    return info;
}

// The string table's key and the Translation value must name the same language and code page, so
// both are made from the same two constants. The table starts without strings, and setString fills
// it.
VersionInfo VersionInfo::create() {
    VersionInfo info;
    Block &root = info.root_;
    root.key = u"VS_VERSION_INFO";
    root.type = BINARY;
    root.valueLength = FIXED_SIZE;
    root.value = fixedFileInfo();
    Block strings = section(u"StringFileInfo");
    strings.children.push_back(section(tableKey(DEFAULT_LANGUAGE, DEFAULT_CODE_PAGE)));
    Block translation;
    translation.key = u"Translation";
    translation.type = BINARY;
    translation.valueLength = 4;
    translation.value = {DEFAULT_LANGUAGE & 0xFF, DEFAULT_LANGUAGE >> 8, DEFAULT_CODE_PAGE & 0xFF,
                         DEFAULT_CODE_PAGE >> 8};
    Block vars = section(u"VarFileInfo");
    vars.children.push_back(translation);
    root.children.push_back(strings);
    root.children.push_back(vars);
    return info;
}

// Takes one to four decimal numbers up to 65535 with dots between them: "1.2" gives 1, 2, 0, 0,
// while "1.2." and "1.2 beta" are refused. After a false return, numbers may be partly
// overwritten.
bool parseVersionNumbers(const std::u16string &text, uint16_t (&numbers)[4]) {
    unsigned count = 0;
    size_t i = 0;
    for (;;) {
        uint32_t number = 0;
        size_t digits = 0;
        // Six digits are enough to exceed 65535 and cannot overflow 32 bits. A seventh digit is
        // left unread and then fails the test for a dot.
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 6; ++i, ++digits)
            number = number * 10 + (text[i] - u'0');
        if (digits == 0 || number > 0xFFFF || count == 4)
            return false;
        numbers[count++] = static_cast<uint16_t>(number);
        if (i == text.size())
            break;
        if (text[i] != u'.')
            return false;
        ++i;
    }
    for (unsigned k = count; k < 4; ++k)
        numbers[k] = 0;
    return true;
}

void VersionInfo::setString(const std::u16string &name, const std::u16string &value) {
    Block *strings = nullptr;
    for (Block &child : root_.children)
        if (strings == nullptr && sameName(child.key, u"StringFileInfo"))
            strings = &child;
    if (strings == nullptr) {
        // Before VarFileInfo, where resource compilers put it.
        size_t at = 0;
        while (at < root_.children.size() && !sameName(root_.children[at].key, u"VarFileInfo"))
            ++at;
        strings = &*root_.children.insert(root_.children.begin() + static_cast<std::ptrdiff_t>(at),
                                          section(u"StringFileInfo"));
    }
    if (strings->children.empty())
        strings->children.push_back(section(firstTranslationKey()));
    for (Block &child : root_.children) {
        if (!sameName(child.key, u"StringFileInfo"))
            continue;
        for (Block &table : child.children) {
            Block *found = nullptr;
            for (Block &string : table.children)
                if (found == nullptr && sameName(string.key, name))
                    found = &string;
            if (found != nullptr)
                *found = textBlock(found->key, value);
            else
                table.children.push_back(textBlock(name, value));
        }
    }

    const bool file = sameName(name, u"FileVersion"), product = sameName(name, u"ProductVersion");
    uint16_t numbers[4];
    if (!(file || product) || !parseVersionNumbers(value, numbers))
        return;
    if (root_.value.empty()) {
        root_.value = fixedFileInfo();
        root_.valueLength = FIXED_SIZE;
    }
    if (root_.value.size() < FIXED_SIZE || loadLittle32(root_.value.data()) != FIXED_SIGNATURE)
        throw std::runtime_error("its VS_FIXEDFILEINFO is malformed (no signature 0xFEEF04BD)");
    const size_t at = file ? FILE_VERSION_OFFSET : PRODUCT_VERSION_OFFSET;
    put32At(root_.value, at, uint32_t{numbers[0]} << 16 | numbers[1]);
    put32At(root_.value, at + 4, uint32_t{numbers[2]} << 16 | numbers[3]);
}

// The string table key for the first Translation entry of VarFileInfo, or
// for US English in UTF-16 without one.
std::u16string VersionInfo::firstTranslationKey() const {
    for (const Block &child : root_.children) {
        if (!sameName(child.key, u"VarFileInfo"))
            continue;
        // An opaque block: its Var children are still in its value.
        for (size_t q = 0; q + HEADER_SIZE <= child.value.size();) {
            Block var;
            try {
                q = align4(parseBlock(child.value.data(), q, child.value.size(), Kind::Opaque, var));
            } catch (const std::runtime_error &) {
                break;
            }
            if (sameName(var.key, u"Translation") && var.value.size() >= 4)
                return tableKey(loadLittle16(var.value.data()), loadLittle16(var.value.data() + 2));
        }
    }
    return tableKey(DEFAULT_LANGUAGE, DEFAULT_CODE_PAGE);
}

// The root is written into an empty buffer, so the offsets that writeBlock rounds are offsets
// within the resource.
std::vector<unsigned char> VersionInfo::serialize() const {
    std::vector<unsigned char> out;
    writeBlock(out, root_);
    return out;
}
