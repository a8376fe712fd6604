"""Size of the Linux launcher, and that it is self-contained.

The launcher is linked statically against musl: measured with the same
sources and options, 173,752 bytes against 883,464 for a static glibc
build. It must stay under SIZE_CEILING, load no interpreter and no shared
library (no PT_INTERP, no PT_DYNAMIC), and keep its fixed buffers (the
writer's 2 MiB ring among them) in .bss rather than in file-backed zeros.
The path comes from CTest: ONEFILE_LINUX_LAUNCHER, the x86-64 launcher and
the arm64 one in turn.
"""
import os
import re
import struct
import unittest

# 216 KiB: the reusable cache (posix_src/Cache, built for size) took
# the launcher from 194,232 to 202,424 bytes (two pages of its code
# segment); signals 32 to 34 taken through the system calls, a script
# started by its checked path, the parent-death signal and the cache's
# repair of entries it cannot run or read took it to 206,520 (one page
# more), with room for one or two more pages before it is looked at again;
# the frames decoded on threads took it to 210,616, the removal on threads
# to 214,712 (one page more each). The arm64 launcher (the same sources,
# zstd's C decoder without the x86-64 assembly) keeps the same ceiling:
# 198,288 bytes at its first build, and still with both.
SIZE_CEILING = 221_184
# The writer's ring, 16 slots of 128 KiB.
FIXED_BUFFERS = 16 * 131072
ZERO_RUN_LIMIT = 1024

PT_INTERP = 3
PT_DYNAMIC = 2
SHT_NOBITS = 8
SHF_ALLOC = 2


def program_header_types(image):
    phoff, = struct.unpack_from("<Q", image, 32)
    phentsize, phnum = struct.unpack_from("<HH", image, 54)
    return [struct.unpack_from("<I", image, phoff + i * phentsize)[0] for i in range(phnum)]


def sections(image):
    """[(name, type, flags, offset, size)] from the section header table."""
    shoff, = struct.unpack_from("<Q", image, 40)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", image, 58)
    raw = [struct.unpack_from("<IIQQQQ", image, shoff + i * shentsize) for i in range(shnum)]
    names_offset = raw[shstrndx][4]

    def name(index):
        end = image.index(b"\0", names_offset + index)
        return image[names_offset + index:end].decode()

    return [(name(n), kind, flags, offset, size) for n, kind, flags, _, offset, size in raw]


def longest_zero_run(data):
    return max((len(run) for run in re.findall(rb"\0+", data)), default=0)


class LinuxLauncherSizeTest(unittest.TestCase):
    def setUp(self):
        if "ONEFILE_LINUX_LAUNCHER" not in os.environ:
            self.fail("ONEFILE_LINUX_LAUNCHER is not set: run this test through CTest")
        with open(os.environ["ONEFILE_LINUX_LAUNCHER"], "rb") as file:
            self.image = file.read()

    def test_size_under_ceiling(self):
        self.assertLessEqual(len(self.image), SIZE_CEILING)

    def test_static_without_interpreter_or_shared_libraries(self):
        self.assertEqual(self.image[:4], b"\x7fELF")
        types = program_header_types(self.image)
        self.assertNotIn(PT_INTERP, types)
        self.assertNotIn(PT_DYNAMIC, types)

    def test_fixed_buffers_cost_no_file_bytes(self):
        table = sections(self.image)
        bss = [size for name, kind, _, _, size in table if name == ".bss"]
        self.assertEqual(len(bss), 1)
        self.assertGreaterEqual(bss[0], FIXED_BUFFERS)
        for name, kind, flags, offset, size in table:
            if kind != SHT_NOBITS and flags & SHF_ALLOC:
                with self.subTest(section=name):
                    self.assertLess(longest_zero_run(self.image[offset:offset + size]), ZERO_RUN_LIMIT)


if __name__ == "__main__":
    unittest.main()
