"""Damaged payloads from the real packer. With the content checksum, which the
packer writes by default, every damage ends the run with status 3 before the
program starts; without it (--no-checksum) damaged files can be unpacked
and run without a word."""

import os
import re
import random
import unittest

import onefile_format as fmt
import wine

# The launcher reads the stream region in windows of this many bytes
# (ZSTD_DStreamInSize()).
READ_WINDOW = 131075

# The line that names the damaged file, then the line of the failed check
# (or of the used-up stream region), as the run ends; or nothing at all when
# the damaged data reads as a name too long for the launcher's buffer, which
# ends the run as an overflow does.
DAMAGED = re.compile(rb"\A(Error, the packed data of '[^'\r\n]+\.exe' is damaged: [^\r\n]+; the file is incomplete or "
                     rb"was altered\.\r\n(Assertion failed: |Error, the payload ends)[^\r\n]*\r\n)?\Z")


def setUpModule():
    global BLOB, LAUNCHER
    # Incompressible: stored in raw blocks, so that its bytes can be found in
    # the packed file and a flipped bit there decodes without complaint.
    BLOB = random.Random(11).randbytes(3 * READ_WINDOW)
    LAUNCHER = wine.LAUNCHER


def flip(offset, mask=0x01):
    def damage(region):
        region[offset] ^= mask
        return region
    return damage


def overwrite(offset, run):
    def damage(region):
        region[offset:offset + len(run)] = run
        return region
    return damage


def cut(count):
    """The region's last count bytes gone, and one more as long as all that
    is gone is zeros: the zero filler after the cut would put those back
    (the checksum's last byte is 0 in one of 256 packings, the files'
    times being in the payload)."""
    def damage(region):
        n = count
        while n < len(region) and not any(region[-n:]):
            n += 1
        return region[:-n]
    return damage


class DamagedPayloadTest(unittest.TestCase):

    def pack(self, scratch, blob, *options):
        app = scratch.file("app")
        wine.write_file(os.path.join(app, "probe.exe"), wine.read_file(wine.PROBE))
        wine.write_file(os.path.join(app, "data", "notes.txt"), b"a line of text that compresses\r\n" * 3000)
        wine.write_file(os.path.join(app, "blob.bin"), blob)
        packed = scratch.file("packed.exe")
        wine.pack(os.path.join(app, "probe.exe"), packed, "--launcher", LAUNCHER, *options)
        return wine.read_file(packed)

    def run_damaged(self, scratch, packed, damage, name):
        """Runs packed with its frame damaged; returns the run and the
        probe's report (empty when the probe never started)."""
        payload = fmt.read_payload(packed)
        frame_start = payload.start + len(fmt.MAGIC)
        region = damage(bytearray(packed[frame_start:payload.frame_end]))
        exe = fmt.write_payload(packed[:payload.start], bytes(region), raw=True)
        exe_path = wine.write_file(scratch.file(name + ".exe"), exe, executable=True)
        report = scratch.file(name + ".txt")
        actions = "out=%s read=blob.bin exit=0x11" % wine.wine_path(report)
        run = wine.run(exe_path, temp_dir=scratch.temp, env={"ONEFILE_PROBE": actions})
        return run, wine.probe_report(report)

    def test_damage_is_refused_with_the_checksum_and_runs_without(self):
        scratch = wine.scratch_for(self)
        blob = BLOB[:READ_WINDOW]
        packed = {"checksum": self.pack(scratch, blob), "none": self.pack(scratch, blob, "--no-checksum")}
        frames = {kind: self.frame(data) for kind, data in packed.items()}
        # Offsets into each frame: inside the blob's raw block, in compressed
        # blocks, near the end.
        def cases(frame):
            in_blob = frame.find(blob[5000:5032])
            self.assertGreater(in_blob, 0)
            return [
                ("bit in the blob", flip(in_blob + 7)),
                ("byte in the blob", flip(in_blob + 60000, 0xFF)),
                ("zeros over the blob", overwrite(in_blob + 1000, bytes(16))),
                ("bit a quarter in", flip(len(frame) // 4, 0x10)),
                ("bit halfway", flip(len(frame) // 2, 0x80)),
                ("run near the end", overwrite(len(frame) - 40, b"\xff" * 8)),
                ("last byte", flip(len(frame) - 1)),
                ("cut by one byte", cut(1)),
                ("cut by 5000 bytes", cut(5000)),
            ]
        started = []
        for kind, frame in frames.items():
            for name, damage in cases(frame):
                with self.subTest(kind=kind, damage=name):
                    run, report = self.run_damaged(scratch, packed[kind], damage, kind + "-" + name.replace(" ", "_"))
                    if kind == "checksum":
                        self.assertEqual(run.exit_code, 3, run.stderr)
                        self.assertRegex(run.stderr, DAMAGED)
                        self.assertEqual(report, {}, "the program started")
                    elif report:
                        self.assertEqual(run.exit_code, 0x11)
                        started.append((name, bytes.fromhex(report["read:blob.bin"]) == blob))
        # Without a checksum the program runs on a damaged blob.
        self.assertIn(("bit in the blob", False), started)

    def test_checksum_is_verified_for_every_alignment_of_the_frame_end(self):
        # The launcher stops once it has the last entry; the checksum must
        # then be in the input window it already read. Frames ending on every
        # offset around a window boundary, each with a bit flipped in the blob.
        scratch = wine.scratch_for(self)
        size = 2 * READ_WINDOW
        for _ in range(3):
            size += 2 * READ_WINDOW - len(self.frame(self.pack(scratch, BLOB[:size])))
        ends = set()
        for extra in range(-12, 8):
            with self.subTest(extra=extra):
                blob = BLOB[:size + extra]
                packed = self.pack(scratch, blob)
                frame = self.frame(packed)
                ends.add(len(frame) - 2 * READ_WINDOW)
                run, report = self.run_damaged(scratch, packed, flip(frame.find(blob[-3000:-2968]) + 3),
                                               "end%+d" % extra)
                self.assertEqual(run.exit_code, 3, run.stderr)
                self.assertEqual(report, {}, "the program started")
        self.assertLessEqual(min(ends), -8)
        self.assertGreaterEqual(max(ends), 4)

    def test_zeroed_blocks_in_a_many_file_payload_never_run(self):
        # Zero bytes where a name begins read as the end marker: the run must
        # still reach the frame's end and checksum. 200 files of 8 KB, half
        # incompressible, zeroed 4 KiB at spread positions.
        scratch = wine.scratch_for(self)
        app = scratch.file("many")
        wine.write_file(os.path.join(app, "probe.exe"), wine.read_file(wine.PROBE))
        rng = random.Random(15)
        for i in range(200):
            data = rng.randbytes(8192) if i % 2 else (b"line %d of a text file\r\n" % i) * 320
            wine.write_file(os.path.join(app, "file-%03d.dat" % i), data)
        # Fixed times: the files keep theirs in the payload, whose bytes, and
        # so what each zeroed block hits, stay the same at every run.
        for name in os.listdir(app):
            os.utime(os.path.join(app, name), (1_000_000_000, 1_000_000_000))
        packed_path = scratch.file("packed.exe")
        wine.pack(os.path.join(app, "probe.exe"), packed_path, "--launcher", LAUNCHER)
        packed = wine.read_file(packed_path)
        frame = self.frame(packed)
        for offset in sorted(rng.randrange(0, len(frame) - 1) for _ in range(40)):
            with self.subTest(offset=offset, frame_length=len(frame)):
                run, report = self.run_damaged(scratch, packed, overwrite(offset, bytes(min(4096, len(frame) - offset))),
                                               "zeroed-%d" % offset)
                self.assertEqual(run.exit_code, 3, run.stderr)
                self.assertRegex(run.stderr, DAMAGED)
                self.assertEqual(report, {}, "the program started")

    @staticmethod
    def frame(packed):
        payload = fmt.read_payload(packed)
        return packed[payload.start + len(fmt.MAGIC):payload.frame_end]



class FrameBoundariesTest(unittest.TestCase):
    """A payload of three frames with its frame table, damaged at the frames'
    boundaries or in its table (onefile_format.frame_damage_cases): the
    damage line, status 3, the program never started. The run's folder stays
    for a later start's sweep, as after any abnormal end."""

    def test_damage_at_frame_boundaries(self):
        scratch = wine.scratch_for(self)
        app = scratch.file("app")
        wine.write_file(os.path.join(app, "probe.exe"), wine.read_file(wine.PROBE))
        wine.write_file(os.path.join(app, "blob.bin"), fmt.three_frames_of_data())
        packed_path = scratch.file("packed.exe")
        wine.pack(os.path.join(app, "probe.exe"), packed_path, "--launcher", LAUNCHER)
        packed = wine.read_file(packed_path)
        payload = fmt.read_payload(packed)
        for name, damaged in fmt.frame_damage_cases(packed, payload).items():
            with self.subTest(name):
                file_name = re.sub(r"[^a-z]+", "_", name)
                exe_path = wine.write_file(scratch.file(file_name + ".exe"), damaged, executable=True)
                report = scratch.file(file_name + ".txt")
                run = wine.run(exe_path, temp_dir=scratch.temp,
                               env={"ONEFILE_PROBE": "out=%s exit=0x11" % wine.wine_path(report)})
                self.assertEqual(run.exit_code, 3, run.stderr)
                if name == "the first two frames swapped":
                    # The first name is then read from the second frame's
                    # bytes: a name too long, the abnormal end without a
                    # line that this launcher has for it.
                    self.assertEqual(run.stderr, b"")
                else:
                    self.assertRegex(run.stderr, DAMAGED)
                self.assertEqual(wine.probe_report(report), {}, "the program started")


if __name__ == "__main__":
    unittest.main()
