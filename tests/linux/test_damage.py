"""Damage anywhere in a packed file of many files, from the real packer: no
run may end as if the payload were whole. Zero bytes where an entry's name
begins read as the end marker; the run must still reach the end of the frame
and its checksum, and refuse the file when the frame goes on or does not
match."""

import os
import random
import subprocess
import unittest

import onefile_format
from linux_launcher import HOST_BUILD_DIR, LAUNCHER, LinuxLauncherTestCase, onefile_dirs, probe_bytes

PACKER = HOST_BUILD_DIR / "onefile-pack"
FILES = 200
FILE_SIZE = 8192
BLOCK = 4096
POSITIONS = 150


class ZeroedBlocks(LinuxLauncherTestCase):
    def pack_many_files(self):
        app = self.scratch / "many"
        app.mkdir()
        (app / "probe").write_bytes(probe_bytes())
        (app / "probe").chmod(0o755)
        rng = random.Random(15)
        for i in range(FILES):
            # Half incompressible (raw blocks), half text: names land in both
            # kinds of blocks.
            data = rng.randbytes(FILE_SIZE) if i % 2 else (b"line %d of a text file\n" % i) * (FILE_SIZE // 24)
            (app / ("file-%03d.dat" % i)).write_bytes(data)
        packed = self.scratch / "packed"
        subprocess.run([str(PACKER), "--quiet", "--launcher", str(LAUNCHER), "-o", str(packed), str(app / "probe")],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return packed.read_bytes()

    def test_no_zeroed_block_runs_as_success(self):
        packed = self.pack_many_files()
        payload = onefile_format.read_payload(packed)
        frame_start = payload.start + len(onefile_format.MAGIC)
        frame_length = payload.frame_end - frame_start
        rng = random.Random(4)
        positions = sorted(rng.randrange(frame_start, payload.frame_end - 1) for _ in range(POSITIONS))
        statuses = {}
        for position in positions:
            damaged = bytearray(packed)
            end = min(position + BLOCK, payload.frame_end)
            damaged[position:end] = bytes(end - position)
            if damaged == packed:
                continue
            app = self.scratch / "app"
            app.write_bytes(damaged)
            app.chmod(0o755)
            result = self.run_app(app)
            statuses[result.returncode] = statuses.get(result.returncode, 0) + 1
            with self.subTest(offset=position - frame_start, frame_length=frame_length):
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertRegex(result.stderr, rb"^Error, the packed data of '.*' is damaged: ")
                self.assertFalse(self.report.exists(), "the program started")
                self.assertEqual(onefile_dirs(self.temp_dir), [])
        self.assertEqual(set(statuses), {3}, statuses)



class FrameBoundaries(LinuxLauncherTestCase):
    """A payload of three frames with its frame table: frames zeroed or
    swapped at their boundaries, and tables that lie about sizes or counts,
    end with the damage line, status 3, nothing left, and --verify refuses
    the same files."""

    def test_damage_at_frame_boundaries(self):
        app = self.scratch / "frames"
        app.mkdir()
        (app / "probe").write_bytes(probe_bytes())
        (app / "probe").chmod(0o755)
        (app / "data.bin").write_bytes(onefile_format.three_frames_of_data())
        packed = self.scratch / "packed"
        subprocess.run([str(PACKER), "--quiet", "--launcher", str(LAUNCHER), "-o", str(packed), str(app / "probe")],
                       check=True)
        data = packed.read_bytes()
        payload = onefile_format.read_payload(data)
        self.assertEqual(len(payload.frames), 3)

        cases = onefile_format.frame_damage_cases(data, payload)
        for name, damaged in cases.items():
            with self.subTest(name):
                self.assertNotEqual(damaged, data)
                target = self.scratch / "app"
                target.write_bytes(damaged)
                target.chmod(0o755)
                result = self.run_app(target)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertRegex(result.stderr, rb"^Error, the packed data of '.*' is damaged: ")
                self.assertFalse(self.report.exists(), "the program started")
                self.assertEqual(onefile_dirs(self.temp_dir), [])
                verified = subprocess.run([str(PACKER), "--verify", str(target)], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
                self.assertNotEqual(verified.returncode, 0, verified.stdout)
        # The undamaged file runs.
        packed.chmod(0o755)
        self.assertEqual(self.run_app(packed).returncode, 0)
        self.assertTrue(self.report.exists())


if __name__ == "__main__":
    unittest.main()
