#include "identity/IconFile.h"

#include "FileIo.h"
#include "core/LittleEndian.h"
#include "PackError.h"
#include "Unicode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t DIRECTORY_SIZE = 6;
constexpr size_t ENTRY_SIZE = 16;
// A group entry ends in a 2-byte resource id where the file's entry has a 4-byte offset: 16 - 4 +
// 2 = 14.
constexpr size_t GROUP_ENTRY_SIZE = 14;
constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void appendLittle16(std::vector<unsigned char> &out, uint16_t value) {
    unsigned char bytes[2];
    storeLittle16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

// Reasons are phrased to follow "is not a valid .ico file: ", so they begin with "it", "its" or
// the image concerned.
[[noreturn]] void invalid(const std::string &reason) { throw std::runtime_error(reason); }

// Windows draws an icon image from a PNG stream or from a bitmap that starts
// with a BITMAPINFOHEADER (40 bytes) or one of its later versions (V4: 108,
// V5: 124); anything else shows as a blank icon.
bool isImageFormat(const std::vector<unsigned char> &data) {
    if (data.size() >= sizeof PNG_SIGNATURE && std::memcmp(data.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0)
        return true;
    if (data.size() < 4)
        return false;
    const uint32_t headerSize = loadLittle32(data.data());
    return (headerSize == 40 || headerSize == 108 || headerSize == 124) && data.size() >= headerSize;
}

} // namespace

std::vector<IconImage> parseIconFile(const unsigned char *data, size_t size) {
    if (size < DIRECTORY_SIZE)
        invalid("it is " + std::to_string(size) + " bytes long, too short for an icon directory");
    const uint16_t reserved = loadLittle16(data), type = loadLittle16(data + 2), count = loadLittle16(data + 4);
    if (reserved != 0 || (type != 1 && type != 2))
        invalid("it does not start with an icon directory (reserved field " + std::to_string(reserved) + ", type " +
                std::to_string(type) + ")");
    if (type == 2)
        invalid("it is a cursor file, not an icon file");
    if (count == 0)
        invalid("it holds no images");
    const uint64_t directoryEnd = DIRECTORY_SIZE + uint64_t{ENTRY_SIZE} * count;
    if (directoryEnd > size)
        invalid("its directory of " + std::to_string(count) + " images runs past the end of the file");

    struct Range {
        uint64_t begin, end;
        unsigned index;
    };
    std::vector<Range> ranges;
    std::vector<IconImage> images(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char *entry = data + DIRECTORY_SIZE + ENTRY_SIZE * i;
        const std::string which = "image " + std::to_string(i + 1);
        const uint32_t length = loadLittle32(entry + 8), offset = loadLittle32(entry + 12);
        if (length == 0)
            invalid(which + " is empty");
        if (offset < directoryEnd)
            invalid(which + " starts inside the icon directory (offset " + std::to_string(offset) + ")");
        if (uint64_t{offset} + length > size)
            invalid(which + " (" + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                    ") runs past the end of the file (" + std::to_string(size) + " bytes)");
        std::memcpy(images[i].entry, entry, sizeof images[i].entry);
        images[i].data.assign(data + offset, data + offset + length);
        if (!isImageFormat(images[i].data))
            invalid(which + " is neither a PNG nor a bitmap");
        ranges.push_back({offset, uint64_t{offset} + length, i});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin < ranges[i - 1].end)
            invalid("images " + std::to_string(std::min(ranges[i - 1].index, ranges[i].index) + 1) + " and " +
                    std::to_string(std::max(ranges[i - 1].index, ranges[i].index) + 1) + " overlap");
    return images;
}

std::vector<IconImage> readIconFile(const std::filesystem::path &path) {
    const std::string name = "'" + displayPath(path) + "'";
    std::error_code ec;
    // The error_code overloads keep a file system error from throwing its own exception; such a
    // path is reported through the PackError below.
    if (!std::filesystem::is_regular_file(path, ec))
        throw PackError("the icon file " + name +
                        (std::filesystem::exists(path, ec) ? " is not a regular file" : " does not exist"));
    InputFile file(path);
    std::vector<unsigned char> bytes(static_cast<size_t>(file.size()));
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full.
    for (size_t done = 0; done < bytes.size();) {
        const size_t got = file.read(bytes.data() + done, bytes.size() - done);
        if (got == 0)
            throw PackError("the icon file " + name + " shrank while it was being read");
        done += got;
    }
    try {
        return parseIconFile(bytes.data(), bytes.size());
    } catch (const std::runtime_error &error) {
        throw PackError("the icon file " + name + " is not a valid .ico file: " + error.what());
    }
}

std::vector<unsigned char> iconGroupData(const std::vector<IconImage> &images, uint16_t firstId) {
    if (images.empty() || images.size() > 0xFFFFu || images.size() - 1 > 0xFFFFu - firstId)
        throw std::length_error("icon resource ids beyond 65535");
    std::vector<unsigned char> group;
    group.reserve(DIRECTORY_SIZE + GROUP_ENTRY_SIZE * images.size());
    appendLittle16(group, 0);
    appendLittle16(group, 1);
    appendLittle16(group, static_cast<uint16_t>(images.size()));
    for (size_t i = 0; i < images.size(); ++i) {
        group.insert(group.end(), images[i].entry, images[i].entry + sizeof images[i].entry);
        appendLittle16(group, static_cast<uint16_t>(firstId + i));
    }
    return group;
}
