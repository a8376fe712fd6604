"""The Linux launcher's links record: links are created after every file,
as written, with their folders; a link whose path or target would leave the
unpacked folder, or a record that breaks the format, is refused as damage
before anything is unpacked; a link that cannot be made (its name taken, a
folder on its way that is itself a link) ends the run with one line and no
tree. Payloads are built with onefile_format, not with the packer."""

import re

import onefile_format
from linux_launcher import LinuxLauncherTestCase

LINKS = onefile_format.OPTION_LINKS
DAMAGED_OPTIONS = re.compile(rb"\AError, the packed data of '[^']*' is damaged: its options block breaks the "
                             rb"format's rules; the file is incomplete or was altered\.\n\Z")
# The program lists the unpacked tree: type, path and link target.
LISTER = (b"#!/bin/sh\ncd \"$ZALTEN_ONEFILE_DIRECTORY\" && find . -mindepth 1 -printf '%y %p %l\\n' | LC_ALL=C sort\n")


class Links(LinuxLauncherTestCase):
    def linked_app(self, links=None, value=None, entries=(), records=()):
        stream = onefile_format.build_entry_stream([("list", LISTER), *entries])
        value = onefile_format.links_value(links) if value is None else value
        block = onefile_format.options_block(*records, (LINKS, value))
        return self.write_packed(block + onefile_format.zstd_frame(stream), raw=True)

    def test_links_are_made_after_the_files_as_written(self):
        app = self.linked_app([("alias", "sub"), ("bin/a", "../sub/f.txt"), ("new/deep/up", "../../sub/./f.txt"),
                               ("self", "."), ("dangling", "nowhere"), ("sub/back", ".."),
                               ("caf\u00e9:x. ", "sub//f.txt")],
                              entries=[("sub\\f.txt", b"f")])
        result = self.run_app(app)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode().splitlines(), [
            "d ./bin ", "d ./new ", "d ./new/deep ", "d ./sub ", "f ./list ", "f ./sub/f.txt ", "l ./alias sub",
            "l ./bin/a ../sub/f.txt", "l ./caf\u00e9:x.  sub//f.txt", "l ./dangling nowhere",
            "l ./new/deep/up ../../sub/./f.txt", "l ./self .", "l ./sub/back .."])
        self.assertNoTree()

    def test_records_that_leave_the_folder_or_break_the_format_are_damage(self):
        long_target = "a/" * 2047 + "b"
        cases = [
            ("absolute path", [("/etc/x", "y")]),
            ("path with ..", [("a/../../x", "y")]),
            ("path of ..", [("..", "y")]),
            ("empty path", [("", "y")]),
            ("empty name in the path", [("a//b", "y")]),
            ("path ending in /", [("a/", "y")]),
            ("path of .", [(".", "y")]),
            ("absolute target", [("x", "/etc/passwd")]),
            ("target above the folder", [("x", "..")]),
            ("target above the folder from a subfolder", [("a/x", "../..")]),
            ("target that comes back after leaving", [("x", "../tmp/onefile_1_1/list")]),
            ("empty target", [("x", "")]),
            ("target of 4,096 bytes", [("x", long_target + "c")]),
            ("zero byte in the path", [("x\0y", "z")]),
            ("zero byte in the target", [("x", "y\0z")]),
            ("second link bad", [("ok", "list"), ("bad", "/")]),
            # Each passes the '..' count alone; through the first, the
            # second leads to the temporary directory.
            ("target through a link that leads up", [("d/up", ".."), ("esc", "d/up/..")]),
            ("target through a link later in the record", [("esc", "d/up/.."), ("d/up", "..")]),
            ("target through a link, deeper", [("a/b/up", "../.."), ("a/esc", "b/up/../x")]),
            # Refused alike when it stays inside: a target goes through no link.
            ("target through a link that stays inside", [("d/up", ".."), ("x", "d/up/list")]),
        ]
        for case, links in cases:
            with self.subTest(case=case):
                result = self.run_app(self.linked_app(links))
                self.assertEqual(result.returncode, 3)
                self.assertRegex(result.stderr, DAMAGED_OPTIONS)
                self.assertNoTree()
        raw = [
            ("empty record", b""),
            ("length past the record", b"\x05\x00ab"),
            ("target length missing", onefile_format.links_value([("x", "y")])[:3]),
            ("target cut short", onefile_format.links_value([("x", "yy")])[:-1]),
        ]
        for case, value in raw:
            with self.subTest(case=case):
                result = self.run_app(self.linked_app(value=value))
                self.assertEqual(result.returncode, 3)
                self.assertRegex(result.stderr, DAMAGED_OPTIONS)
                self.assertNoTree()
        with self.subTest(case="two links records"):
            value = onefile_format.links_value([("x", "list")])
            result = self.run_app(self.linked_app(value=value, records=[(LINKS, value)]))
            self.assertEqual(result.returncode, 3)
            self.assertRegex(result.stderr, DAMAGED_OPTIONS)
        with self.subTest(case="target of 4,095 bytes"):
            result = self.run_app(self.linked_app([("x", long_target)]))
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertIn("l ./x " + long_target, result.stdout.decode().splitlines())

    def test_links_to_links(self):
        # A link as the target's last name: it is held to the rules itself.
        app = self.linked_app([("d/up", ".."), ("top", "d/up"), ("chain", "top")])
        result = self.run_app(app)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode().splitlines(), [
            "d ./d ", "f ./list ", "l ./chain top", "l ./d/up ..", "l ./top d/up"])
        self.assertNoTree()

    def test_a_link_that_cannot_be_made_ends_the_run(self):
        cases = [
            # An entry of that name: links never replace files.
            ("name taken by a file", [("list", "other")], "File exists"),
            # A folder on the way that is a link made before: the new link
            # would be made wherever that one leads.
            ("below another link", [("sub", "."), ("sub/x", "list")], "Not a directory"),
        ]
        for case, links, reason in cases:
            with self.subTest(case=case):
                app = self.linked_app(links)
                result = self.run_app(app)
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr.decode(), r"\AError, failed to create the link '%s/onefile_\d+_\d+/%s'"
                                 r"\.\n%s\n\Z" % (re.escape(str(self.temp_dir)), re.escape(links[-1][0]), reason))
                self.assertNoTree()
