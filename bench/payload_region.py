"""A packed file's stream region, cut out for zstd -d, and the same payload
with every block stored: the floor of a launcher's run that reads and
writes the same bytes but decodes nothing.

The packer has no level that stores blocks (its levels are 1 to 22, and
even level 1 compresses), so the stored payload is made here from the
packed file: the same launcher image, options and frames, each frame with
its own header (content size, window, checksum flag) and checksum, its
content in raw blocks of at most 128 KiB, and the last frame's end marker
alone in its last block, moved by empty blocks so that it and the checksum
sit inside one of the launcher's read portions, as the packer keeps it
(core/PayloadFormat.h states the rules). The frame table, when there is
one, gets the new frames' sizes; it stays as long, so that nothing else
moves.
"""

import os
import struct
import subprocess

import onefile_format as fmt

RAW_BLOCK = 0
END_MARKER = b"\0\0"
EMPTY_BLOCK = b"\0\0\0"


class Region:
    """Where the payload of a packed file lies: start (the magic's offset),
    options [(kind, value)], frames [(offset, size)] back to back from the
    options block's end; end, the last frame's end; trailer, the trailer's
    offset."""

    def __init__(self, data):
        # The bench's packed files carry no certificate table.
        self.trailer = len(data) - fmt.TRAILER_SIZE
        self.start = fmt.u64(data, self.trailer) & 0xFFFFFFFF
        if data[self.start:self.start + len(fmt.MAGIC)] != fmt.MAGIC:
            raise fmt.FormatError("no payload magic at %d" % self.start)
        self.region = self.start + len(fmt.MAGIC)
        self.options, first = fmt.parse_options_block(data, self.region, self.trailer)
        self.frames, at = [], first
        while True:
            end = fmt.frame_end(data, at, self.trailer)
            self.frames.append((at, end - at))
            at = end
            if self.trailer - at < 8 or fmt.u32(data, at) != fmt.ZSTD_FRAME_MAGIC:
                break
        self.end = at

    def content_bytes(self, data):
        """The entry stream's size: the frames' declared contents."""
        sizes = [fmt.parse_frame_header(data, offset).content_size for offset, _ in self.frames]
        if None in sizes:
            raise fmt.FormatError("a frame without its content size")
        return sum(sizes)

    def payload_bytes(self):
        """The bytes after the launcher image: what packing adds."""
        return self.trailer + fmt.TRAILER_SIZE - self.start


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, Region(data)


def write_stream_region(packed, output):
    """The options block and the frames, which zstd -d decodes to exactly
    the entry stream (it skips the options block)."""
    data, region = read(packed)
    with open(output, "wb") as f:
        f.write(data[region.region:region.end])


def _block(payload, last):
    return (len(payload) << 3 | RAW_BLOCK << 1 | int(last)).to_bytes(3, "little") + payload


def _window_size(header):
    if header.single_segment:
        return header.content_size
    exponent = (header.window_byte >> 3) + 10
    base = 1 << exponent
    return base + (base >> 3) * (header.window_byte & 7)


def _stored_frame(data, offset, size, content, tail_at=None):
    """The frame at offset (size bytes, decoding to content) with its blocks
    stored. tail_at(length, head): for the last frame, the number of empty
    blocks to put before its last block of length bytes, head being the
    frame's bytes until then."""
    header = fmt.parse_frame_header(data, offset)
    if header.content_size != len(content):
        raise fmt.FormatError("frame at %d declares %r bytes, holds %d" % (offset, header.content_size, len(content)))
    block_limit = min(fmt.MAX_BLOCK_SIZE, _window_size(header))
    checksum = data[offset + size - 4:offset + size] if header.checksum else b""
    out = bytearray(data[offset:offset + header.size])
    body = content[:-len(END_MARKER)] if tail_at else content
    for at in range(0, len(body), block_limit):
        piece = body[at:at + block_limit]
        out += _block(piece, last=tail_at is None and at + block_limit >= len(body))
    if tail_at:
        tail = _block(END_MARKER, last=True) + checksum
        out += EMPTY_BLOCK * tail_at(len(tail), len(out)) + tail
    else:
        out += checksum
    return bytes(out)


def write_stored(packed, output):
    """The payload of packed, stored, written to output (made executable)."""
    data, region = read(packed)
    stream = subprocess.run(["zstd", "-d", "-q", "-c", "--long=27"], input=data[region.region:region.end],
                            stdout=subprocess.PIPE, check=True).stdout
    if not stream.endswith(END_MARKER):
        raise fmt.FormatError("the entry stream of %s does not end with its end marker" % packed)
    first_frame = region.frames[0][0]
    out = bytearray(data[:first_frame])
    taken, table = 0, []
    for index, (offset, size) in enumerate(region.frames):
        length = fmt.parse_frame_header(data, offset).content_size
        content = stream[taken:taken + length]
        taken += length

        def tail_at(tail_length, head, frame_at=len(out)):
            # The empty blocks that keep the tail in one read portion counted
            # from the region's first byte and from the first frame's.
            empty = 0
            while True:
                at = frame_at + head + 3 * empty
                if all((at - origin) // fmt.READ_PORTION == (at + tail_length - 1 - origin) // fmt.READ_PORTION
                       for origin in (region.region, first_frame)):
                    return empty
                empty += 1
        last = index == len(region.frames) - 1
        frame = _stored_frame(data, offset, size, content, tail_at if last else None)
        table.append((len(frame), length))
        out += frame
    if taken != len(stream):
        raise fmt.FormatError("the frames of %s hold %d bytes, the stream %d" % (packed, taken, len(stream)))
    table_value = fmt.frame_table_value(table)
    if any(kind == fmt.OPTION_FRAME_TABLE for kind, _ in region.options):
        # The table's value, found by walking the block's records.
        position = region.region + 8 + 4
        while True:
            kind, length = struct.unpack_from("<HH", out, position)
            if kind == fmt.OPTION_FRAME_TABLE:
                if length != len(table_value):
                    raise fmt.FormatError("a frame table of %d bytes for %d frames" % (length, len(table)))
                out[position + 4:position + 4 + length] = table_value
                break
            position += 4 + length
    out += b"\0" * (-(len(out) + fmt.TRAILER_SIZE) % 8)
    out += struct.pack("<Q", region.start)
    with open(output + ".part", "wb") as f:
        f.write(out)
    os.chmod(output + ".part", 0o755)
    os.replace(output + ".part", output)
