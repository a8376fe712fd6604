"""Where the launcher finds its payload: the trailer at the end of the file
(or before a certificate table, see test_signed_payload), the payload start
that the trailer names, and the magic there. Each case is a real file around
the real launcher, run under Wine."""

import struct
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import (PAYLOAD_EXHAUSTED, PROBE_RUNS, check_failed,
                               check_outcome, launch)

SEEK_CHECK = check_failed("res != INVALID_SET_FILE_POINTER")
SHORT_READ_CHECK = check_failed("read_size == size")


def setUpModule():
    global LAUNCHER, REGION
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    REGION = wine.zstd_frame(fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))]))


def packed(image: bytes, region: bytes, **layout) -> bytes:
    return fmt.write_payload(image, region, raw=True, **layout)


def expected_without_payload(data: bytes):
    """The check that a file with nothing appended fails: its last 8 bytes
    are taken as the trailer, whatever they hold."""
    start = struct.unpack_from("<I", data, len(data) - 8)[0]
    if start >= 2 ** 31:
        return SEEK_CHECK
    header = data[start:start + 3]
    if len(header) < 3:
        return SHORT_READ_CHECK
    for index, letter in enumerate("ZUQ"):
        if header[index] != ord(letter):
            return check_failed("header[%d] == '%s'" % (index, letter))
    raise AssertionError("the launcher's own last bytes point at a magic")


class LocatePayloadTest(unittest.TestCase):

    def run_case(self, exe_bytes: bytes, outcome):
        scratch = wine.ScratchDir(self.id())
        self.addCleanup(scratch.cleanup)
        run, report = launch(scratch, exe_bytes)
        check_outcome(self, run, outcome, scratch, report)

    def test_nothing_appended(self):
        for path in (wine.LAUNCHER, wine.LAUNCHER_CONSOLE):
            with self.subTest(launcher=path):
                data = wine.read_file(path)
                self.run_case(data, expected_without_payload(data))

    def test_magic_and_trailer(self):
        length = len(packed(LAUNCHER, REGION))
        start = len(LAUNCHER)
        cases = [
            ("magic", {}, PROBE_RUNS),
            ("first magic byte wrong", {"magic": b"XUQ"}, check_failed("header[0] == 'Z'")),
            ("second magic byte wrong", {"magic": b"ZXQ"}, check_failed("header[1] == 'U'")),
            ("third magic byte wrong", {"magic": b"ZUX"}, check_failed("header[2] == 'Q'")),
            # Only the low 32 bits of the trailer count.
            ("high half all ones", {"trailer": 0xFFFFFFFF << 32 | start}, PROBE_RUNS),
            ("high half one", {"trailer": 1 << 32 | start}, PROBE_RUNS),
            # ...taken as a signed distance from the start of the file.
            ("start 2^31", {"trailer": 2 ** 31}, SEEK_CHECK),
            ("start 2^32 - 8", {"trailer": 2 ** 32 - 8}, SEEK_CHECK),
            ("start 2 bytes before the end", {"trailer": length - 2}, SHORT_READ_CHECK),
            ("start at the end", {"trailer": length}, SHORT_READ_CHECK),
            ("start past the end", {"trailer": length + 4096}, SHORT_READ_CHECK),
        ]
        for name, layout, outcome in cases:
            with self.subTest(name):
                self.run_case(packed(LAUNCHER, REGION, **layout), outcome)

    def test_empty_stream_region(self):
        # Located fine; the first byte asked of the decoder is not there.
        self.run_case(packed(LAUNCHER, b"", filler=b""), PAYLOAD_EXHAUSTED)

    def test_security_directory_of_unsigned_files(self):
        # A decoy before the real payload: a trailer that points at "ZUX",
        # ending where DECOY makes the security entry point. The launcher
        # runs the probe only if it takes the trailer from the end instead.
        decoy_at = len(LAUNCHER)
        decoy = b"ZUX" + b"\0" * 5 + struct.pack("<Q", decoy_at)
        table_at = decoy_at + len(decoy)
        length = len(packed(LAUNCHER + decoy, REGION))
        DECOY = object()
        cases = [
            # (NumberOfRvaAndSizes, security VirtualAddress, Size, outcome)
            (16, 0, 0x1000, PROBE_RUNS),
            (4, DECOY, 0x10, PROBE_RUNS),
            (2, DECOY, 0x10, PROBE_RUNS),
            (5, DECOY, 0x10, check_failed("header[2] == 'Q'")),
            (16, DECOY, 0x10, check_failed("header[2] == 'Q'")),
            # The trailer position, table offset less 8, must not be negative
            # as a signed 32-bit value.
            (16, 4, 0x10, SEEK_CHECK),
            (16, 2 ** 31 + 8, 0x10, SEEK_CHECK),
            (16, length + 64, 0x10, SHORT_READ_CHECK),
        ]
        self.assertEqual(fmt.certificate_table_offset(LAUNCHER), 0,
                         "the built launcher should carry no certificate table")
        for count, address, size, outcome in cases:
            address = table_at if address is DECOY else address
            with self.subTest(directories=count, address=address, size=size):
                image = fmt.set_security_directory(LAUNCHER, address, size, count)
                self.run_case(packed(image + decoy, REGION), outcome)


if __name__ == "__main__":
    unittest.main()
