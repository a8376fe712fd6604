"""Payloads made without our packer, as another tool would make them: the
entry stream written by hand and compressed by the zstd command-line tool,
with and without content size and checksum, in one frame or two. The probe,
unpacked as the first entry, reads every other entry back from disk."""

import random
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import (LEFT_PARTIAL, PAYLOAD_EXHAUSTED, PROBE_RUNS, check_failed,
                               check_outcome, launch)


def setUpModule():
    global LAUNCHER, FILES, STREAM
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    FILES = [
        ("probe.exe", wine.read_file(wine.PROBE)),
        ("data\\note.txt", b"read back by the probe\r\n"),
        ("empty.bin", b""),
        # More than one 32 KiB chunk, three directories deep.
        ("deep\\er\\still\\chunks.bin", bytes(range(256)) * 160),
        ("donn\u00e9es\\\u00e9t\u00e9 \u2603.txt", "not only ASCII".encode()),
        # Incompressible, so that the frame has several blocks and a cut or
        # a bad checksum near its end comes after files were written.
        ("blob.bin", random.Random(7).randbytes(400_000)),
    ]
    STREAM = fmt.build_entry_stream(FILES)


def window_too_large(frame: bytes) -> bytes:
    """The frame with window descriptor 0x89 (2^27 + 2^24 bytes): no encoder
    writes one, and a default decoder refuses it."""
    assert frame[4] == 0x00 and frame[5] == 0x88, "expected a frame without size and checksum"
    return frame[:5] + b"\x89" + frame[6:]


def corrupt_checksum(frame: bytes) -> bytes:
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


class IndependentPayloadTest(unittest.TestCase):

    def test_frames_from_the_zstd_tool(self):
        frame = wine.zstd_frame
        whole = frame(STREAM)
        half = len(STREAM) // 2
        no_filler = {"filler": b""}
        cases = [
            ("no content size, no checksum", whole, PROBE_RUNS),
            ("content size", frame(STREAM, content_size=True), PROBE_RUNS),
            ("checksum", frame(STREAM, checksum=True), PROBE_RUNS),
            ("content size and checksum", frame(STREAM, content_size=True, checksum=True),
             PROBE_RUNS),
            ("highest level", frame(STREAM, level=19), PROBE_RUNS),
            ("two frames, split inside an entry",
             frame(STREAM[:half], checksum=True) + frame(STREAM[half:], content_size=True),
             PROBE_RUNS),
            ("filler after the frame", whole + bytes(21), PROBE_RUNS),
            ("window above 2^27 + 1", window_too_large(whole),
             check_failed("!ZSTD_isError(ret)")),
            ("checksum that does not match", corrupt_checksum(frame(STREAM, checksum=True)),
             check_failed("!ZSTD_isError(ret)", LEFT_PARTIAL)),
            # Without filler after the region's last byte, so that the decoder
            # finds nothing more: the stream region is used up.
            ("frame cut short", whole[:len(whole) * 2 // 3],
             PAYLOAD_EXHAUSTED._replace(directory=LEFT_PARTIAL), no_filler),
            ("second frame missing", frame(STREAM[:half]),
             PAYLOAD_EXHAUSTED._replace(directory=LEFT_PARTIAL), no_filler),
            # Filler where the second frame should begin is given to the
            # decoder, which refuses it.
            ("filler instead of the second frame", frame(STREAM[:half]) + bytes(8),
             check_failed("!ZSTD_isError(ret)", LEFT_PARTIAL), no_filler),
            # The end marker alone: nothing to start.
            ("no entries", frame(fmt.build_entry_stream([])), check_failed("bool_res")),
        ]
        reads = " ".join(wine.quote_argument("read=" + name) for name, _ in FILES[1:])
        for name, region, outcome, *layout in cases:
            with self.subTest(name):
                scratch = wine.ScratchDir(self.id())
                self.addCleanup(scratch.cleanup)
                exe = fmt.write_payload(LAUNCHER, region, raw=True, **(layout[0] if layout else {}))
                run, report = launch(scratch, exe, probe_actions=reads)
                left = check_outcome(self, run, outcome, scratch, report)
                if outcome.child_runs:
                    seen = wine.probe_report(report)
                    for file_name, data in FILES[1:]:
                        self.assertEqual(seen.get("read:" + file_name), data.hex(), file_name)
                if outcome.directory == LEFT_PARTIAL:
                    # What was written is the payload's start, byte for byte.
                    written = wine.tree(left)
                    self.assertIn("probe.exe", written)
                    entries = dict(FILES)
                    for path, data in written.items():
                        self.assertTrue(entries[path.replace("/", "\\")].startswith(data), path)


if __name__ == "__main__":
    unittest.main()
