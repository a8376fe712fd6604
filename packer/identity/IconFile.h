// An .ico file as --icon reads it, and the icon group resource made from it.
//
// Layout, all little-endian (Win32 documentation, "Icons" in the resource
// file formats):
//   ICONDIR        u16 reserved (0), u16 type (1 = icon, 2 = cursor),
//                  u16 count
//   ICONDIRENTRY   count of them, 16 bytes each: u8 width, u8 height (0 means
//                  256), u8 colour count, u8 reserved, u16 planes, u16 bit
//                  count, u32 bytesInRes, u32 imageOffset (from the file start)
//   images         each a bitmap without its file header (BITMAPINFOHEADER,
//                  colour and mask bits) or a whole PNG file, which is how
//                  256x256 images are usually stored
//
// In an executable each image is one RT_ICON resource, and one RT_GROUP_ICON
// resource lists them: the ICONDIR's three fields, then per image the first
// 12 bytes of its ICONDIRENTRY and the u16 id of its RT_ICON resource
// (GRPICONDIRENTRY, 14 bytes), in the file's order.
#ifndef ONEFILE_PACKER_ICON_FILE_H
#define ONEFILE_PACKER_ICON_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

struct IconImage {
    // The ICONDIRENTRY's first 12 bytes as the file has them: width, height,
    // colour count, reserved, planes, bit count, bytesInRes.
    unsigned char entry[12];
    std::vector<unsigned char> data;
};

// The images of the .ico file at path, in the file's order. Anything that is
// not a well-formed icon file (a bad header, no images, an image that is empty,
// overlaps the directory or another image, runs past the end of the file, or
// is neither a PNG nor a bitmap) throws a PackError whose one line names the
// file and the reason.
std::vector<IconImage> readIconFile(const std::filesystem::path &path);

// The same for bytes already read; the reason alone goes into the
// std::runtime_error it throws.
std::vector<IconImage> parseIconFile(const unsigned char *data, size_t size);

// The RT_GROUP_ICON data for images whose RT_ICON resources have the ids
// firstId, firstId + 1, ... in order. Throws std::length_error when the ids
// would run past 65535.
std::vector<unsigned char> iconGroupData(const std::vector<IconImage> &images, uint16_t firstId);

#endif
