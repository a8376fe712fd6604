"""The packed-file format, read and written independently of onefile-pack.

A packed file is a launcher image, the magic b"ZUQ" at offset S, a stream
region (the options block when the file has options, one zstd frame of the
entry stream, then zero filler), and an 8-byte
little-endian trailer holding S at offset E. E is the end of the file less 8,
or the certificate table's offset less 8 when the PE image declares one.

The entry stream is a sequence of entries (name as UTF-16LE units and a zero
unit, uint64 size, data) ended by one zero unit. With the entry attributes
record (kind 0x0006, empty) in the options block, each entry has after its
size an int64 modification time in seconds since 1970, a uint32 of
nanoseconds and a uint16 of mode bits.

The options block is a zstd skippable frame (magic 0x184D2A5E, uint32 size
N of 4 to 65,536, then N bytes): b"ZOPT" and records that fill the content
exactly, at most 256 of them, each uint16 kind, uint16 length, value.

read_payload() parses and checks a file; build_entry_stream() and
write_payload() make payloads, also malformed ones, for tests. Standard
library only; zstd work goes through the zstd command-line tool.
"""

import dataclasses
import re
import random
import struct
import subprocess

MAGIC = b"ZUQ"
TRAILER_SIZE = 8
ZSTD_FRAME_MAGIC = 0xFD2FB528
MAX_BLOCK_SIZE = 128 * 1024
# ZSTD_DStreamInSize(): the largest block and its header.
READ_PORTION = MAX_BLOCK_SIZE + 3
# Window descriptor byte of a 2^27-byte window: exponent 27 - 10, mantissa 0.
WINDOW_BYTE_2_27 = 0x88


class FormatError(Exception):
    """The file does not hold a well-formed payload."""


@dataclasses.dataclass
class FrameHeader:
    descriptor: int
    single_segment: bool
    checksum: bool
    dictionary_id_flag: int
    content_size_flag: int
    window_byte: int | None  # None in a single-segment frame
    dictionary_id: int | None
    content_size: int | None
    size: int  # header bytes, magic included


@dataclasses.dataclass
class Payload:
    start: int  # S: offset of the magic
    trailer_offset: int  # E
    trailer: int  # the full 64-bit trailer value
    certificate_table: int  # its offset, 0 when the image declares none
    frame: FrameHeader
    frame_end: int  # offset just after the frame (its checksum included)
    filler: bytes
    stream: bytes  # the decompressed entry stream
    entries: list  # [(name: str, data: bytes)]
    frame_start: int = 0  # offset of the entry frame, after the options block
    options: list = dataclasses.field(default_factory=list)  # [(kind, value: bytes)] of the options block
    # [(seconds, nanoseconds, mode)] per entry with the attributes record, else None
    attributes: list | None = None
    # [(offset, compressed size, header)] of every frame of the entry stream;
    # frame is the first one's header, frame_end the last one's end
    frames: list = dataclasses.field(default_factory=list)


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def u64(data, offset):
    return struct.unpack_from("<Q", data, offset)[0]


# --- PE headers ------------------------------------------------------------

def _optional_header(image):
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise FormatError("not a PE image: no MZ header")
    nt = u32(image, 0x3C)
    if nt + 24 + 152 > len(image) or image[nt:nt + 4] != b"PE\0\0":
        raise FormatError("not a PE image: no PE signature")
    optional = nt + 24
    if u16(image, optional) != 0x20B:
        raise FormatError("not a PE32+ image")
    return optional


def certificate_table_offset(image):
    """The file offset of the image's certificate table, 0 when it declares
    none (fewer than 5 data directories, or a zero security entry)."""
    optional = _optional_header(image)
    if u32(image, optional + 108) <= 4:
        return 0
    return u32(image, optional + 144)


def set_security_directory(image, offset, size, number_of_rva_and_sizes=None):
    """A copy of the image with the security directory entry (and optionally
    NumberOfRvaAndSizes) replaced."""
    image = bytearray(image)
    optional = _optional_header(image)
    struct.pack_into("<II", image, optional + 144, offset, size)
    if number_of_rva_and_sizes is not None:
        struct.pack_into("<I", image, optional + 108, number_of_rva_and_sizes)
    return bytes(image)


def sections(image):
    """[(name, virtual address, virtual size, raw bytes)] of a PE image's
    sections, in table order."""
    optional = _optional_header(image)
    nt = optional - 24
    count = u16(image, nt + 6)
    table = optional + u16(image, nt + 20)
    result = []
    for i in range(count):
        name, vsize, va, raw_size, raw_pointer = struct.unpack_from("<8sIIII", image, table + 40 * i)
        result.append((name.rstrip(b"\0").decode("ascii", "replace"), va, vsize,
                       bytes(image[raw_pointer:raw_pointer + raw_size])))
    return result


def sections_without_resources(image):
    """{name: raw bytes} of every section but the one the resource data
    directory points into: what the packer copies unchanged from its
    launcher."""
    optional = _optional_header(image)
    resources = u32(image, optional + 112 + 8 * 2) if u32(image, optional + 108) > 2 else 0
    return {name: data for name, va, vsize, data in sections(image)
            if not (resources and va <= resources < va + max(vsize, len(data)))}


def minimal_pe_image(subsystem=2, code=b"\xc3"):
    """A small but well-formed x86-64 PE32+ image: headers and one .text
    section holding code. Good enough as a stand-in launcher for packing and
    for Authenticode signing; not meant to run."""
    file_alignment, section_alignment = 0x200, 0x1000
    nt = 0x80
    dos = bytearray(nt)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, nt)
    section_size = -(-len(code) // file_alignment) * file_alignment
    size_of_headers = 0x200
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x0022)
    optional = bytearray(240)
    struct.pack_into("<HBBIIIII", optional, 0, 0x20B, 2, 40, section_size, 0, 0,
                     section_alignment, section_alignment)
    struct.pack_into("<QIIHHHHHHIIII", optional, 24,
                     0x140000000, section_alignment, file_alignment,
                     6, 0, 0, 0, 6, 0, 0,
                     section_alignment + -(-section_size // section_alignment) * section_alignment,
                     size_of_headers, 0)
    struct.pack_into("<HHQQQQII", optional, 68, subsystem, 0x8160,
                     0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    section = struct.pack("<8sIIIIIIHHI", b".text", len(code), section_alignment,
                          section_size, size_of_headers, 0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + b"PE\0\0" + coff + bytes(optional) + section
    headers += b"\0" * (size_of_headers - len(headers))
    return headers + code + b"\0" * (section_size - len(code))


# --- zstd frames -------------------------------------------------------------

def parse_frame_header(data, offset):
    if offset + 5 > len(data) or u32(data, offset) != ZSTD_FRAME_MAGIC:
        raise FormatError("no zstd frame at offset %d" % offset)
    descriptor = data[offset + 4]
    if descriptor & 0x08:
        raise FormatError("reserved bit set in the frame header descriptor")
    content_size_flag = descriptor >> 6
    single_segment = bool(descriptor & 0x20)
    dictionary_id_flag = descriptor & 0x03
    position = offset + 5
    window_byte = None
    if not single_segment:
        window_byte = data[position]
        position += 1
    dictionary_id = None
    id_size = (0, 1, 2, 4)[dictionary_id_flag]
    if id_size:
        dictionary_id = int.from_bytes(data[position:position + id_size], "little")
        position += id_size
    size_field = (1 if single_segment else 0, 2, 4, 8)[content_size_flag]
    content_size = None
    if size_field:
        content_size = int.from_bytes(data[position:position + size_field], "little")
        if size_field == 2:
            content_size += 256
        position += size_field
    if position > len(data):
        raise FormatError("frame header runs past the end of the data")
    return FrameHeader(descriptor, single_segment, bool(descriptor & 0x04), dictionary_id_flag,
                       content_size_flag, window_byte, dictionary_id, content_size, position - offset)


def frame_end(data, offset, limit=None):
    """The offset just after the zstd frame at offset, found by walking its
    block headers; the frame may not reach past limit."""
    return _walk_frame(data, offset, limit)[0]


def _walk_frame(data, offset, limit):
    """(the frame's end, where its last block begins)."""
    limit = len(data) if limit is None else limit
    header = parse_frame_header(data, offset)
    position = offset + header.size
    while True:
        last_start = position
        if position + 3 > limit:
            raise FormatError("frame runs past the stream region at a block header")
        block = int.from_bytes(data[position:position + 3], "little")
        last, kind, size = block & 1, (block >> 1) & 3, block >> 3
        if kind == 3:
            raise FormatError("reserved block type at offset %d" % position)
        if size > MAX_BLOCK_SIZE:
            raise FormatError("block larger than 128 KiB at offset %d" % position)
        position += 3 + (1 if kind == 1 else size)
        if last:
            break
    if header.checksum:
        position += 4
    if position > limit:
        raise FormatError("frame runs past the stream region")
    return position, last_start


def zstd_decompress(frame):
    result = subprocess.run(["zstd", "-d", "-c", "-q", "--long=27"], input=frame,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise FormatError("zstd cannot decompress the frame: " + result.stderr.decode(errors="replace").strip())
    return result.stdout


def zstd_frame(data, checksum=False, level=3):
    """One streaming-compressed frame: window 2^27 (window byte 0x88), no
    content size, checksum only when asked."""
    result = subprocess.run(["zstd", "-q", "-c", "-%d" % level, "--long=27",
                             "--check" if checksum else "--no-check"],
                            input=data, stdout=subprocess.PIPE, check=True)
    return result.stdout


# --- entry stream ------------------------------------------------------------

def encode_name(name):
    return name.encode("utf-16-le")


ENTRY_ATTRIBUTES = struct.Struct("<qIH")


def build_entry_stream(entries, end_marker=True):
    """entries: [(name: str or raw UTF-16LE bytes, data: bytes)], or with
    attributes [(name, data, (seconds, nanoseconds, mode))] for a payload
    whose options block has the entry attributes record."""
    out = bytearray()
    for name, data, *attributes in entries:
        out += (name if isinstance(name, bytes) else encode_name(name)) + b"\0\0"
        out += struct.pack("<Q", len(data))
        if attributes:
            out += ENTRY_ATTRIBUTES.pack(*attributes[0])
        out += data
    if end_marker:
        out += b"\0\0"
    return bytes(out)


def parse_entry_stream(stream, attributes=None):
    """[(name, data)]; with a list as attributes, each entry's (seconds,
    nanoseconds, mode) is read after its size and appended to it."""
    entries = []
    position = 0
    while True:
        units = []
        while True:
            if position + 2 > len(stream):
                raise FormatError("entry stream ends inside a name")
            unit = u16(stream, position)
            position += 2
            if unit == 0:
                break
            units.append(unit)
        if not units:
            break
        if position + 8 > len(stream):
            raise FormatError("entry stream ends inside a size")
        size = u64(stream, position)
        position += 8
        if attributes is not None:
            if position + ENTRY_ATTRIBUTES.size > len(stream):
                raise FormatError("entry stream ends inside an entry's attributes")
            attributes.append(ENTRY_ATTRIBUTES.unpack_from(stream, position))
            position += ENTRY_ATTRIBUTES.size
        if position + size > len(stream):
            raise FormatError("entry stream ends inside the data of an entry")
        raw_name = struct.pack("<%dH" % len(units), *units)
        try:
            name = raw_name.decode("utf-16-le")
        except UnicodeDecodeError as error:
            raise FormatError("entry name is not valid UTF-16: %r" % raw_name) from error
        entries.append((name, stream[position:position + size]))
        position += size
    if position != len(stream):
        raise FormatError("%d bytes after the end marker" % (len(stream) - position))
    return entries


# --- whole files -------------------------------------------------------------

def read_payload(path_or_bytes):
    """Parses and checks a packed file; raises FormatError on any deviation
    from the format as onefile-pack writes it: one frame, zero filler of at
    most 7 bytes, the file (trailer included) ending at a multiple of 8."""
    if isinstance(path_or_bytes, (bytes, bytearray)):
        data = bytes(path_or_bytes)
    else:
        with open(path_or_bytes, "rb") as file:
            data = file.read()
    # An ELF launcher (the Linux one) has no certificate table.
    table = 0 if data[:4] == b"\x7fELF" else certificate_table_offset(data)
    trailer_offset = table - TRAILER_SIZE if table else len(data) - TRAILER_SIZE
    if trailer_offset < 0 or trailer_offset + TRAILER_SIZE > len(data):
        raise FormatError("no room for a trailer")
    trailer = u64(data, trailer_offset)
    start = trailer & 0xFFFFFFFF
    if start >= 1 << 31 or start + len(MAGIC) > trailer_offset:
        raise FormatError("trailer %#x points outside the file" % trailer)
    if data[start:start + len(MAGIC)] != MAGIC:
        raise FormatError("no magic at the payload start %d: %r" % (start, data[start:start + 3]))
    region_start = start + len(MAGIC)
    options, frame_start = parse_options_block(data, region_start, trailer_offset)
    # The frames follow one another up to the filler (fewer than 8 bytes).
    frames, end = [], frame_start
    while True:
        header = parse_frame_header(data, end)
        next_end, last_block = _walk_frame(data, end, trailer_offset)
        frames.append((end, next_end - end, header))
        end = next_end
        if trailer_offset - end < 8 or data[end:end + 4] != struct.pack("<I", ZSTD_FRAME_MAGIC):
            break
    frame = frames[0][2]
    # The launchers read the region in portions of READ_PORTION bytes and stop
    # at the end marker: the decoder verifies the checksum only when it finds
    # it in the portion that holds the last block. The packer keeps that true
    # counted from the region's start and from the first frame's alike.
    for origin in {region_start, frame_start}:
        if frames[-1][2].checksum and (last_block - origin) // READ_PORTION != (end - 1 - origin) // READ_PORTION:
            raise FormatError("the last frame's last block (at %d) and its checksum straddle a read portion of the "
                              "launcher" % (last_block - origin))
    tables = [value for kind, value in options if kind == OPTION_FRAME_TABLE]
    if tables and tables[0] != frame_table_value([(size, zstd_content_size(data[at:at + size]))
                                                  for at, size, _ in frames]):
        raise FormatError("the frame table does not describe the frames")
    filler = data[end:trailer_offset]
    if len(filler) >= 8 or filler.strip(b"\0"):
        raise FormatError("filler after the frame is not 0-7 zero bytes: %r" % filler[:16])
    if (trailer_offset + TRAILER_SIZE) % 8:
        raise FormatError("the file without certificate table does not end at a multiple of 8")
    stream = zstd_decompress(data[frame_start:end])
    attributes = [] if any(kind == OPTION_ENTRY_ATTRIBUTES for kind, _ in options) else None
    entries = parse_entry_stream(stream, attributes)
    return Payload(start, trailer_offset, trailer, table, frame, end, filler, stream,
                   entries, frame_start, options, attributes, frames)


OPTION_FRAME_TABLE = 0x8008
FRAME_CONTENT_LIMIT = 1 << 24


def frame_table_value(frames):
    """The frame table's value for [(compressed size, content size)]."""
    return b"".join(struct.pack("<II", compressed, content) for compressed, content in frames)


def table_region(stream, count, *records):
    """The entry stream cut into count frames as the packer writes them
    (each its content size in its header, a window no larger, a checksum),
    behind an options block with their frame table and the records."""
    parts = [stream[len(stream) * i // count:len(stream) * (i + 1) // count] for i in range(count)]
    frames = [subprocess.run(["zstd", "-q", "-c", "-3", "--check"], input=part, stdout=subprocess.PIPE,
                             check=True).stdout for part in parts]
    table = frame_table_value([(len(frame), len(part)) for frame, part in zip(frames, parts)])
    return options_block((OPTION_FRAME_TABLE, table), *records) + b"".join(frames)


def parse_frame_table(value):
    return [struct.unpack_from("<II", value, at) for at in range(0, len(value), 8)]


def zstd_content_size(frame):
    return len(zstd_decompress(frame))


OPTIONS_FRAME_MAGIC = 0x184D2A5E
OPTIONS_BLOCK_LIMIT = 65536
OPTIONS_RECORD_LIMIT = 256


def parse_options_block(data, offset, limit):
    """([(kind, value)], the offset after the block) of the options block at
    offset, or ([], offset) when the region does not begin with one."""
    if offset + 4 > limit or u32(data, offset) != OPTIONS_FRAME_MAGIC:
        return [], offset
    if offset + 8 > limit:
        raise FormatError("the options block's header runs past the stream region")
    size = u32(data, offset + 4)
    if not 4 <= size <= OPTIONS_BLOCK_LIMIT or offset + 8 + size > limit:
        raise FormatError("options block of %d bytes" % size)
    content = data[offset + 8:offset + 8 + size]
    if content[:4] != b"ZOPT":
        raise FormatError("the options block does not start with ZOPT: %r" % content[:4])
    records, position = [], 4
    while position < size:
        if position + 4 > size:
            raise FormatError("a record header runs past the options block")
        kind, length = struct.unpack_from("<HH", content, position)
        if position + 4 + length > size:
            raise FormatError("record %#06x runs past the options block" % kind)
        records.append((kind, content[position + 4:position + 4 + length]))
        position += 4 + length
    if len(records) > OPTIONS_RECORD_LIMIT:
        raise FormatError("%d records in the options block" % len(records))
    return records, offset + 8 + size


def options_block(*records, signature=b"ZOPT", size=None):
    """An options block, which goes first in the stream region: a zstd
    skippable frame holding the signature and the records, each (kind,
    value); size overrides the frame's size field."""
    content = signature + b"".join(struct.pack("<HH", kind, len(value)) + value for kind, value in records)
    return struct.pack("<II", OPTIONS_FRAME_MAGIC, len(content) if size is None else size) + content


def write_payload(launcher, content, *, raw=False, checksum=False, magic=MAGIC, filler=None,
                  trailer=None, extra=b""):
    """A packed file: launcher, magic, stream region, filler, trailer, extra.

    content is the entry stream, compressed here into one frame, or with
    raw=True the stream region's bytes as they are. filler defaults to the
    zero bytes that end the file at a multiple of 8. trailer is an int
    (packed as uint64) or raw bytes; it defaults to len(launcher). extra
    follows the trailer (where a certificate table would go)."""
    region = content if raw else zstd_frame(content, checksum=checksum)
    body = launcher + magic + region
    if filler is None:
        filler = b"\0" * (-(len(body) + TRAILER_SIZE) % 8)
    if trailer is None:
        trailer = len(launcher)
    if isinstance(trailer, int):
        trailer = struct.pack("<Q", trailer)
    return body + filler + trailer + extra


OPTION_ARGUMENT = 0x0002
OPTION_VARIABLE = 0x0003
OPTION_LINKS = 0x0005
OPTION_ENTRY_ATTRIBUTES = 0x0006
OPTION_LIST_VARIABLE = 0x0007
LIST_PREPEND, LIST_APPEND = 1, 2


def links_value(links):
    """The links record's value for [(path, target)] (str or bytes each):
    uint16 length and bytes of the path, then of the target, per link."""
    value = b""
    for path, target in links:
        for text in (path, target):
            text = text if isinstance(text, bytes) else text.encode()
            value += struct.pack("<H", len(text)) + text
    return value


def parse_links(value):
    """[(path, target)] as bytes from a links record's value."""
    links, position = [], 0
    while position < len(value):
        texts = []
        for _ in range(2):
            if position + 2 > len(value):
                raise FormatError("a link's length runs past the links record")
            (length,) = struct.unpack_from("<H", value, position)
            if position + 2 + length > len(value):
                raise FormatError("a link's text runs past the links record")
            texts.append(value[position + 2:position + 2 + length])
            position += 2 + length
        links.append(tuple(texts))
    return links


def launcher_level(image):
    """The options level a launcher image states, 0 without the text."""
    stated = re.search(rb"ZALTEN_ONEFILE_OPTIONS_LEVEL=(\d+)\0", image)
    return int(stated.group(1)) if stated else 0


def launcher_at_level(image, level):
    """A copy of a launcher image that states another options level, for a
    packer test that writes kinds before the launcher build reads them."""
    stated = re.search(rb"ZALTEN_ONEFILE_OPTIONS_LEVEL=(\d+)\0", image)
    if stated is None:
        raise FormatError("the image states no options level")
    text = b"ZALTEN_ONEFILE_OPTIONS_LEVEL=%d\0" % level
    if len(text) != stated.end() - stated.start():
        raise FormatError("level %d does not fit in place of level %s" % (level, stated.group(1)))
    return image[:stated.start()] + text + image[stated.end():]


def with_frame_table(packed, payload, frames):
    """The packed file with its frame table's value replaced by that of
    frames ([(compressed, content)]), the block's sizes adjusted: the frames
    themselves move with a table of another length, the trailer (the
    payload's start) stays right."""
    region = payload.start + len(MAGIC)
    block_size = struct.unpack_from("<I", packed, region + 4)[0]
    at, content = region + 8 + 4, bytearray(packed[region + 8:region + 8 + block_size])
    records, position = bytearray(b"ZOPT"), 4
    while position < block_size:
        kind, length = struct.unpack_from("<HH", content, position)
        value = bytes(content[position + 4:position + 4 + length])
        if kind == OPTION_FRAME_TABLE:
            value = frame_table_value(frames)
        records += struct.pack("<HH", kind, len(value)) + value
        position += 4 + length
    block = struct.pack("<II", 0x184D2A5E, len(records)) + records
    return packed[:region] + block + packed[region + 8 + block_size:]


def three_frames_of_data():
    """34 MiB that the packer writes as three frames quickly: incompressible
    but for 8 MiB of text in the first frame, so that the first two frames
    differ in size and a swap of them shows in the table."""
    rng = random.Random(26)
    return rng.randbytes(4 << 20) + b"a line of text\n" * ((8 << 20) // 15) + rng.randbytes(22 << 20)


def frame_damage_cases(data, payload):
    """{name: damaged file} for a packed file of three frames with its frame
    table: frames zeroed or swapped at their boundaries, tables that lie
    about sizes or counts. Each must be refused as damaged."""
    table = parse_frame_table(dict(payload.options)[OPTION_FRAME_TABLE])
    if table != [(size, header.content_size) for _, size, header in payload.frames] or len(table) != 3:
        raise FormatError("expected three frames that their table describes")
    (a, _, _), (b, b_size, _), (c, c_size, _) = payload.frames

    def swapped(first, second):
        (p, p_size, _), (q, q_size, _) = payload.frames[first], payload.frames[second]
        return data[:p] + data[q:q + q_size] + data[p + p_size:q] + data[p:p + p_size] + data[q + q_size:]

    t0, t1, t2 = table
    return {
        "the second frame zeroed": data[:b] + bytes(b_size) + data[b + b_size:],
        "the first frame's header zeroed": data[:a] + bytes(16) + data[a + 16:],
        "the last frame zeroed": data[:c] + bytes(c_size) + data[c + c_size:],
        "the first two frames swapped": swapped(0, 1),
        "the last two frames swapped": swapped(1, 2),
        "a content size one more": with_frame_table(data, payload, [(t0[0], t0[1] + 1), t1, t2]),
        "a content size one less": with_frame_table(data, payload, [t0, (t1[0], t1[1] - 1), t2]),
        "compressed sizes moved by one, their sum kept": with_frame_table(
            data, payload, [(t0[0] - 1, t0[1]), (t1[0] + 1, t1[1]), t2]),
        "one frame fewer": with_frame_table(data, payload, [t0, t1]),
        "one frame more": with_frame_table(data, payload, [t0, t1, t2, t2]),
        "two frames as one": with_frame_table(data, payload, [(t0[0] + t1[0], t0[1] + t1[1]), t2]),
        "a frame of no content": with_frame_table(data, payload, [t0, t1, (t2[0], 0)]),
    }
