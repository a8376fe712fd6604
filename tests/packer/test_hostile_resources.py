"""A program's resource tree is untrusted input: Wine's notepad.exe with its
tree damaged in the ways a hostile file would be (counts, offsets and sizes
that point outside, a table where a leaf belongs, a branch that loops back)
is refused with one line, and random damage never crashes the packer."""

import pathlib
import random
import struct
import unittest

import pefile

from packer_testing import PackerTestCase, run_packer

NOTEPAD = pathlib.Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe")
HIGH_BIT = 0x80000000


def tree_offsets():
    """File offsets in notepad.exe: the root table, the first type entry,
    the first name entry of the first type and that branch's first leaf."""
    image = pefile.PE(str(NOTEPAD))
    root = image.DIRECTORY_ENTRY_RESOURCE
    first_type = root.entries[0]
    first_name = first_type.directory.entries[0]
    leaf = first_name.directory.entries[0].data.struct
    return {
        "root": root.struct.get_file_offset(),
        "type entry": first_type.struct.get_file_offset(),
        "name entry": first_name.struct.get_file_offset(),
        "leaf": leaf.get_file_offset(),
    }


def patched(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


# (case, where, offset within that structure, struct format, value, words)
CASES = [
    ("entry count beyond the section", "root", 14, "<H", 0xFFFF,
     "the resource tree has more entries than its section can hold"),
    ("leaf larger than the file", "leaf", 4, "<I", 0x7FFFFFFF, "the resources add up to more bytes than the file holds"),
    ("leaf data outside every section", "leaf", 0, "<I", 0x7FFFFFF0, "data at RVA 0x7ffffff0 lies outside the file"),
    ("type entry that is a leaf", "type entry", 4, "<I", 0x48, "a resource type entry is a leaf, not a table"),
    ("name table looping back to the root", "name entry", 4, "<I", HIGH_BIT,
     "a resource language entry is not a numbered leaf"),
    ("table offset outside the section", "type entry", 4, "<I", HIGH_BIT | 0x7FFFFFF0,
     "a name table of the resource tree lies outside its section"),
    ("type name outside the section", "type entry", 0, "<I", HIGH_BIT | 0x7FFFFFF0,
     "a resource name of the resource tree lies outside its section"),
]


class HostileResources(PackerTestCase):
    def setUp(self):
        super().setUp()
        self.original = NOTEPAD.read_bytes()
        self.program = self.tmp / "app" / "notepad.exe"
        self.program.parent.mkdir()
        self.output = self.tmp / "out.exe"

    def pack_program(self, data, *options):
        self.program.write_bytes(data)
        return run_packer("--level", "1", "-q", "--launcher", self.launcher, "-o", self.output, *options,
                          self.program)

    def test_damaged_trees_are_refused(self):
        offsets = tree_offsets()
        for case, where, offset, fmt, value, words in CASES:
            with self.subTest(case):
                result = self.pack_program(patched(self.original, offsets[where] + offset, fmt, value))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, "onefile-pack: the resources of the program '%s' cannot be read: %s; "
                                 "--no-program-resources with --execution-level leaves them alone\n"
                                 % (self.program, words))
                self.assertFalse(self.output.exists())
                # As the message says: then the tree is not read at all.
                result = self.pack_program(patched(self.original, offsets[where] + offset, fmt, value),
                                           "--no-program-resources", "--execution-level", "asInvoker")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.output.unlink()

    def test_random_damage_is_packed_or_refused(self):
        rng = random.Random(10)
        offsets = tree_offsets()
        start = offsets["root"]
        outcomes = set()
        for _ in range(80):
            data = bytearray(self.original)
            for _ in range(rng.randint(1, 4)):
                position = start + rng.randrange(0x800)
                data[position:position + 4] = rng.randbytes(4)
            result = self.pack_program(bytes(data))
            self.assertIn(result.returncode, (0, 1), result.stderr)
            self.assertEqual(result.stderr.count("\n"), result.returncode, result.stderr)
            if result.returncode == 0:
                pefile.PE(str(self.output)).parse_data_directories()
                self.output.unlink()
            else:
                self.assertFalse(self.output.exists())
            outcomes.add(result.returncode)
        self.assertEqual(outcomes, {0, 1})


if __name__ == "__main__":
    unittest.main()
