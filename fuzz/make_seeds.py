#!/usr/bin/python3
"""Writes the fuzz target's seed inputs into fuzz/corpus/.

Each seed is the region that follows the launcher's image: magic, stream
region, filler and a trailer that names the payload start as the fuzz target
sees it, after its 64-byte stand-in image. Names say what the replay expects:
"valid-" unpacks completely, "bad-" does not, "windows-refused-" holds a
name that the Windows launcher refuses, "windows-taken-" unpacks
completely with names that it takes. Inputs that the fuzzer found
are kept beside them as "found-<what>".

    fuzz/make_seeds.py [PACKER]    (default build/host/onefile-pack)

The seeds are committed; run this again only to change them.
"""

import itertools
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "lib"))
import onefile_format as fmt  # noqa: E402

IMAGE_SIZE = 64  # FuzzUnpack.cpp's stand-in image
STAND_IN = b"\0" * IMAGE_SIZE
CORPUS = HERE / "corpus"


def region(content, **options):
    """The appended region of a payload behind the stand-in image."""
    options.setdefault("trailer", IMAGE_SIZE)
    return fmt.write_payload(STAND_IN, content, **options)[IMAGE_SIZE:]


def stream(*entries, end_marker=True):
    return fmt.build_entry_stream(list(entries), end_marker=end_marker)


def block(kind, size, last, body=b""):
    header = (size << 3) | (kind << 1) | int(last)
    return header.to_bytes(3, "little") + body


def frame(*blocks, window_byte=fmt.WINDOW_BYTE_2_27, descriptor=0x00, extra=b""):
    """A hand-made frame: magic, descriptor, window byte, extra header bytes
    (dictionary id, content size), then the blocks."""
    return struct.pack("<IB", fmt.ZSTD_FRAME_MAGIC, descriptor) + bytes([window_byte]) + extra + b"".join(blocks)


def raw_frame(data, **options):
    return frame(block(0, len(data), True, data), **options)


def packer_region(packer):
    """A payload written by the real packer, its trailer moved to the
    stand-in image's size."""
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        app = scratch / "app"
        (app / "lib" / "sub").mkdir(parents=True)
        (app / "App.exe").write_bytes(fmt.minimal_pe_image(subsystem=3))
        (app / "lib" / "data.txt").write_bytes(b"hello\n")
        (app / "lib" / "sub" / "empty.bin").write_bytes(b"")
        launcher = scratch / "launcher.exe"
        launcher.write_bytes(fmt.minimal_pe_image())
        output = scratch / "packed.exe"
        subprocess.run([str(packer), "--quiet", "--launcher", str(launcher), "-o", str(output),
                        str(app / "App.exe")], check=True)
        packed = output.read_bytes()
    payload = fmt.read_payload(packed)
    return packed[payload.start:payload.trailer_offset] + struct.pack("<Q", IMAGE_SIZE)


def seeds(packer):
    program = ("App.exe", b"MZ" + bytes(range(256)))
    two = stream(program, ("lib\\data.txt", b"data\n"))
    big = bytes((i * 7) & 0xFF for i in range(3000))
    frames = fmt.zstd_frame(two[:5]) + fmt.zstd_frame(two[5:30]) + fmt.zstd_frame(two[30:])
    checksummed = fmt.zstd_frame(two, checksum=True)
    corrupted = checksummed[:-1] + bytes([checksummed[-1] ^ 0xFF])
    skippable = struct.pack("<II", 0x184D2A50, 4) + b"skip"
    with tempfile.NamedTemporaryFile() as file:
        file.write(two)
        file.flush()
        sized = subprocess.run(["zstd", "-q", "-c", "-3", file.name], stdout=subprocess.PIPE, check=True).stdout
    # Raw and RLE blocks, with an RLE block that ends an entry's data.
    rle_stream = stream(("a.bin", b"\x55" * 40000))
    hand = frame(block(0, 20, False, rle_stream[:20]), block(1, 40000, False, b"\x55"),
                 block(0, 2, True, rle_stream[-2:]))
    # 1023 units in components that a file system takes (at most 255 bytes).
    long_name = ("n" * 99 + "\\") * 10 + "n" * 22 + "x"
    assert len(long_name) == 1023

    yield "valid-packer", packer_region(packer)
    yield "valid-two-entries", region(two)
    yield "valid-one-entry-checksum", region(stream(program), checksum=True)
    yield "valid-three-frames", region(frames, raw=True)
    yield "valid-content-size", region(sized, raw=True)
    yield "valid-skippable-frame", region(skippable + fmt.zstd_frame(two), raw=True)
    yield "valid-raw-and-rle-blocks", region(hand, raw=True)
    yield "valid-empty-data", region(stream(("App.exe", b""), ("e", b"")))
    yield "valid-duplicate-names", region(stream(program, ("x.txt", b"one"), ("x.txt", b"two")))
    yield "valid-name-1023-units", region(stream(("App.exe", b"p"), (long_name, b"z")))
    yield "valid-non-ascii-names", region(stream(("Prog\u00e4\u20ac.exe", b"p"), ("\U0001F600\\b", b"q")))
    yield "valid-larger-entry", region(stream(program, ("big", big)))
    yield "valid-long-filler", region(two, filler=b"\0" * 40)
    yield "valid-no-entries", region(stream())
    record = (0x8001, b"onefile-pack 0.1.0")
    yield "valid-options-format-record", region(fmt.options_block(record) + fmt.zstd_frame(two), raw=True)
    yield "valid-options-empty", region(fmt.options_block() + fmt.zstd_frame(two), raw=True)
    yield "valid-options-unknown-ancillary", region(fmt.options_block((0xFFFF, b"later"), record) + fmt.zstd_frame(two),
                                                    raw=True)
    yield "bad-options-unknown-critical", region(fmt.options_block((0x0001, b"x")) + fmt.zstd_frame(two), raw=True)
    yield "bad-options-signature", region(fmt.options_block(record, signature=b"ZOPX") + fmt.zstd_frame(two), raw=True)
    past_end = b"ZOPT" + struct.pack("<HH", 0x8001, 10) + b"abc"
    yield "bad-options-record-past-end", region(struct.pack("<II", 0x184D2A5E, len(past_end)) + past_end +
                                                fmt.zstd_frame(two), raw=True)
    yield "bad-options-size-beyond-region", region(fmt.options_block(record, size=60000) + fmt.zstd_frame(two), raw=True)
    yield "bad-options-empty-format-record", region(fmt.options_block((0x8001, b"")) + fmt.zstd_frame(two), raw=True)
    def with_options(*records):
        return region(fmt.options_block(*records) + fmt.zstd_frame(two), raw=True)

    yield "valid-options-arguments", with_options((0x0002, b"-jar"), (0x0002, b"{dir}/app.jar"), (0x0002, b""),
                                                  (0x0002, b"{{x}} \xc3\xa9 \xf0\x9f\x98\x80 {dir}{dir}"))
    yield "valid-options-variables", with_options((0x0003, b"HOME_OF_APP={dir}/lib"), (0x0003, b"EMPTY="),
                                                  (0x0003, b"A{b}=x=y{{}}"), (0x0003, b"A{b}=again"))
    yield "valid-options-longest-texts", with_options((0x0002, b"{dir}" * 819 + b"x"),
                                                      (0x0003, b"N" * 255 + b"=" + b"{dir}" * 100))
    yield "bad-options-argument-too-long", with_options((0x0002, b"a" * 4097))
    yield "bad-options-argument-lone-brace", with_options((0x0002, b"{dir}/{x}"))
    yield "bad-options-argument-closing-brace", with_options((0x0002, b"a}b"))
    yield "bad-options-argument-not-utf8", with_options((0x0002, b"\xed\xa0\x80"))
    yield "bad-options-argument-zero-byte", with_options((0x0002, b"a\0b"))
    yield "bad-options-variable-no-equals", with_options((0x0003, b"NAME"))
    yield "bad-options-variable-empty-name", with_options((0x0003, b"=value"))
    yield "bad-options-variable-name-too-long", with_options((0x0003, b"N" * 256 + b"=v"))
    yield "bad-options-variable-value-brace", with_options((0x0003, b"N={dir"))
    yield "valid-options-list-variables", with_options((0x0003, b"PATH=/usr/bin"), (0x0007, b"\x01PATH={dir}/bin"),
                                                       (0x0007, b"\x02PATH={dir}/tools:{{x}}"),
                                                       (0x0007, b"\x01EMPTY="))
    yield "bad-options-list-variable-no-mode", with_options((0x0007, b""))
    yield "bad-options-list-variable-mode-zero", with_options((0x0007, b"\x00PATH=x"))
    yield "bad-options-list-variable-mode-three", with_options((0x0007, b"\x03PATH=x"))
    yield "bad-options-list-variable-no-equals", with_options((0x0007, b"\x01PATH"))
    yield "bad-options-list-variable-value-brace", with_options((0x0007, b"\x02N=}"))
    yield "valid-options-cache-key", region(fmt.options_block((0x0004, b"0123456789abcdef")) + fmt.zstd_frame(two),
                                            raw=True)
    for name, key in (("uppercase", b"0123456789ABCDEF"), ("short", b"0123456789abcde"),
                      ("long", b"0123456789abcdef0")):
        yield "bad-options-cache-key-" + name, region(fmt.options_block((0x0004, key)) + fmt.zstd_frame(two), raw=True)
    def links(*pairs):
        return (0x0005, fmt.links_value(pairs))

    yield "valid-options-links", with_options(links(("alias", "sub"), ("bin/a", "../lib/x"), ("d/e/up", "../../f"),
                                                    ("self", "."), ("sub/back", "..")))
    yield "bad-options-link-path-leaves", with_options(links(("a/../../x", "y")))
    yield "bad-options-link-target-leaves", with_options(links(("a/x", "../../y")))
    yield "bad-options-link-target-absolute", with_options(links(("x", "/etc/passwd")))
    yield "bad-options-link-target-empty", with_options(links(("x", "")))
    yield "bad-options-links-twice", with_options(links(("x", "y")), links(("z", "y")))
    yield "bad-options-link-through-a-link", with_options(links(("d/up", ".."), ("esc", "d/up/..")))
    yield "valid-options-link-to-a-link", with_options(links(("a", "b"), ("b", "c")))
    yield "bad-options-links-cut-short", with_options((0x0005, fmt.links_value([("x", "yy")])[:-1]))
    def with_attributes(*entries):
        return region(fmt.options_block((0x0006, b"")) + fmt.zstd_frame(stream(*entries)), raw=True)

    yield "valid-attributes", with_attributes(
        ("App.exe", b"MZ program", (1000000000, 123456789, 0o755)), ("read-only.txt", b"r", (-11644473600, 0, 0o444)),
        ("empty", b"", (253402300799, 999999999, 0)), ("lib\private", b"p" * 300, (-1, 5, 0o600)))
    for name, fields in (("setuid", (0, 0, 0o4755)), ("sticky", (0, 0, 0o1777)), ("mode-beyond", (0, 0, 0o10644)),
                         ("time-early", (-11644473601, 0, 0o644)), ("time-late", (253402300800, 0, 0o644)),
                         ("nanoseconds", (0, 1000000000, 0o644))):
        yield "bad-attributes-" + name, with_attributes(("App.exe", b"MZ", (0, 0, 0o755)), ("x", b"data", fields))
    yield "bad-attributes-cut-short", region(fmt.options_block((0x0006, b"")) + fmt.zstd_frame(
        fmt.build_entry_stream([("App.exe", b"", (0, 0, 0o755))], end_marker=False)[:-6]), raw=True)
    yield "bad-options-attributes-value", with_options((0x0006, b"\0"))
    yield "bad-options-attributes-twice", with_options((0x0006, b""), (0x0006, b""))
    yield "bad-empty", b""
    yield "bad-shorter-than-trailer", b"ZUQ\x40"
    yield "bad-magic", region(two, magic=b"ZUX")
    yield "bad-trailer-beyond-limit", region(two, trailer=0x80000000 + IMAGE_SIZE)
    yield "bad-trailer-past-end", region(two, trailer=IMAGE_SIZE + 4096)
    yield "bad-trailer-in-image", region(two, trailer=0)
    yield "bad-truncated-frame", region(fmt.zstd_frame(stream(program, ("big", big)))[:-40], raw=True, filler=b"")
    yield "bad-no-end-marker", region(stream(program, end_marker=False))
    yield "bad-size-beyond-data", region(stream(program)[:-2 - 258 - 8] + struct.pack("<Q", 1 << 63) + b"MZ")
    yield "bad-name-1024-units", region(stream(("App.exe", b"p"), (long_name + "y", b"z")))
    yield "bad-checksum-wrong", region(corrupted, raw=True)
    yield "bad-window-too-large", region(raw_frame(stream(program), window_byte=0x89), raw=True)
    yield "bad-reserved-block", region(frame(block(3, 10, True, b"\0" * 10)), raw=True)
    yield "bad-dictionary-frame", region(raw_frame(stream(program), descriptor=0x01, extra=b"\x07"), raw=True)
    yield "bad-garbage-region", region(bytes(range(7, 250, 3)), raw=True)
    yield "valid-name-dot-components", region(stream(program, (".\\a\\.\\b..\\..c\\...", b"in")))
    yield "valid-name-forward-slashes", region(stream(program, ("a/b\\c.txt", b"in")))
    yield "bad-name-dotdot", region(stream(program, ("..\\outside.txt", b"out")))
    yield "bad-name-dotdot-inner", region(stream(program, ("a\\..\\..\\outside.txt", b"out")))
    yield "bad-name-dotdot-forward-slashes", region(stream(program, ("a/b/../c.txt", b"in")))
    yield "bad-name-absolute", region(stream(program, ("\\tmp\\outside.txt", b"out")))
    yield "bad-name-unpaired-surrogate", region(stream(program, ("x".encode("utf-16-le") + b"\x00\xd8", b"s")))
    yield "bad-name-below-a-file", region(stream(program, ("d", b"file"), ("d\\f", b"below a file")))
    yield "bad-name-taken-by-a-directory", region(stream(program, ("d\\f", b"in d"), ("d", b"file")))
    yield "bad-name-trailing-separator", region(stream(program, ("d\\", b"no name")))
    # Names that the Linux launcher makes and the Windows launcher refuses
    # (and one that both refuse, a share): a drive, a stream, empty and "."
    # components, characters Windows does not allow, trailing dots and
    # spaces, device names; and names Windows takes that only look alike.
    windows_refused = [
        ("drive", "C:\\x.txt"), ("drive-relative", "C:x.txt"), ("stream", "a:stream"),
        ("share", "\\\\server\\share\\x"), ("empty-component", "a\\\\b"), ("dot-component", "a\\.\\b"),
        ("control-character", "a\tb"), ("wildcard", "a*b?"), ("trailing-dot", "a\\x."),
        ("trailing-space", "x \\y"), ("dots-and-spaces", ".. \\x"), ("device", "CON"),
        ("device-with-extension", "a\\nul.txt"), ("device-inside", "a\\AUX\\b"),
        ("device-numbered", "Com9 .log"), ("device-superscript", "lpt\u00b2"),
    ]
    for label, name in windows_refused:
        yield "windows-refused-name-" + label, region(stream(program, ("in.txt", b"in"), (name, b"w")))
    yield "windows-taken-names", region(stream(program, ("CONSOLE\\con-fig.txt", b"1"), ("COM0\\LPT10", b"2"),
                                               ("...x\\a.b c", b"3"), ("\u00e9t\u00e9\\\U0001F600", b"4")))

def small_frame(data, checksum=True):
    """A frame as the packer writes them: its window its content, its
    content size in its header."""
    return subprocess.run(["zstd", "-q", "-c", "-3", "--check" if checksum else "--no-check"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def frame_seeds():
    """Entry streams as several frames, with and without a frame table, and
    tables that lie."""
    whole = stream(("App.exe", b"MZ program"), ("a.txt", b"first file " * 40), ("b.bin", bytes(range(256)) * 3))
    parts = [whole[:300], whole[300:900], whole[900:]]
    frames = [small_frame(part) for part in parts]
    sizes = [(len(f), len(part)) for f, part in zip(frames, parts)]

    def with_table(table, frame_list=frames):
        return region(fmt.options_block((fmt.OPTION_FRAME_TABLE, fmt.frame_table_value(table))) +
                      b"".join(frame_list), raw=True)
    (c0, n0), (c1, n1), (c2, n2) = sizes
    yield "valid-frames-without-table", region(b"".join(frames), raw=True)
    yield "valid-frames-table", with_table(sizes)
    yield "valid-frames-table-one-frame", region(fmt.options_block((fmt.OPTION_FRAME_TABLE, fmt.frame_table_value(
        [(len(small_frame(whole)), len(whole))]))) + small_frame(whole), raw=True)
    yield "bad-frames-table-content-size", with_table([(c0, n0 + 1), (c1, n1), (c2, n2)])
    yield "bad-frames-table-content-size-less", with_table([(c0, n0), (c1, n1 - 1), (c2, n2)])
    # More frames than the threads have buffers: they wait for the entry
    # writing to hand buffers back.
    eight = [whole[i * len(whole) // 8:(i + 1) * len(whole) // 8] for i in range(8)]
    yield "valid-frames-table-eight-frames", with_table([(len(small_frame(part)), len(part)) for part in eight],
                                                        [small_frame(part) for part in eight])
    yield "bad-frames-table-sizes-moved", with_table([(c0 - 1, n0), (c1 + 1, n1), (c2, n2)])
    yield "bad-frames-table-one-fewer", with_table([(c0, n0), (c1, n1)])
    yield "bad-frames-table-one-more", with_table([(c0, n0), (c1, n1), (c2, n2), (c2, n2)])
    yield "bad-frames-table-no-content", with_table([(c0, n0), (c1, n1), (c2, 0)])
    yield "bad-frames-swapped", with_table(sizes, [frames[1], frames[0], frames[2]])
    yield "bad-frames-zeroed", with_table(sizes, [frames[0], bytes(c1), frames[2]])
    yield "bad-frames-table-odd-length", region(fmt.options_block(
        (fmt.OPTION_FRAME_TABLE, fmt.frame_table_value(sizes)[:-1])) + b"".join(frames), raw=True)
    yield "bad-frames-table-twice", region(fmt.options_block(
        (fmt.OPTION_FRAME_TABLE, fmt.frame_table_value(sizes)),
        (fmt.OPTION_FRAME_TABLE, fmt.frame_table_value(sizes))) + b"".join(frames), raw=True)
    yield "bad-frames-table-large-window", with_table([(len(fmt.zstd_frame(whole)), len(whole))],
                                                      [fmt.zstd_frame(whole)])
    early = stream(("App.exe", b"MZ program"))
    yield "bad-frames-table-marker-early", with_table(
        [(len(small_frame(early)), len(early)), (c2, n2)], [small_frame(early), frames[2]])
    # Frames whole and as the table says, the entry stream not ended by
    # the last of them: no end marker, and the last entry short, the
    # second at the region's end (no filler).
    unended = whole[:-2]
    yield "bad-frames-table-stream-unended", with_table(
        [(c0, n0), (c1, n1), (len(small_frame(unended[900:])), len(unended) - 900)],
        [frames[0], frames[1], small_frame(unended[900:])])
    short = whole[:-100]
    short_table = [(c0, n0), (len(small_frame(short[300:])), len(short) - 300)]
    yield "bad-frames-table-entry-short-no-filler", region(fmt.options_block(
        (fmt.OPTION_FRAME_TABLE, fmt.frame_table_value(short_table))) + frames[0] + small_frame(short[300:]),
        raw=True, filler=b"")
    # A name refused in the first frame while the threads still decode the
    # later ones, 4 MiB of zeros each: the run ends with frames in flight.
    refused = stream(("App.exe", b"MZ program"), ("..\\out", bytes(24 << 20)))
    cuts = [0, 64] + [64 + (4 << 20) * i for i in range(1, 6)] + [len(refused)]
    parts = [refused[a:b] for a, b in zip(cuts, cuts[1:])]
    in_flight = [small_frame(part) for part in parts]
    yield "bad-name-while-frames-decode-ahead", with_table(
        [(len(f), len(part)) for f, part in zip(in_flight, parts)], in_flight)


def main():
    packer = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build" / "host" / "onefile-pack")
    CORPUS.mkdir(exist_ok=True)
    # Inputs the fuzzer found ("found-") stay.
    for old in CORPUS.iterdir():
        if old.name.startswith(("valid-", "bad-", "windows-")):
            old.unlink()
    for name, data in itertools.chain(seeds(packer), frame_seeds()):
        assert len(data) <= 8192, name
        (CORPUS / name).write_bytes(data)
    print("%d seeds in %s" % (len(os.listdir(CORPUS)), CORPUS))


if __name__ == "__main__":
    main()
