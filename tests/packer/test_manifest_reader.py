"""The packer's own manifest reader against Python's expat, a reader we did
not write: a program whose manifest expat finds well-formed is packed with
the level the manifest names, one that expat refuses is refused too. The
manifests go into a real program (the elevated probe) in place of its own,
padded with spaces to its length."""

import unittest
import xml.dom.minidom
import xml.parsers.expat

import pefile

from packer_testing import WINDOWS_BUILD_DIR, PackerTestCase, run_packer

PROBE_ADMIN = WINDOWS_BUILD_DIR / "tests" / "tools" / "onefile-probe-admin.exe"
DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def manifest(body, declaration=DECLARATION):
    return declaration + b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">' + body + \
        b"</assembly>"


def trust(element):
    return (b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>' + element +
            b"</requestedPrivileges></security></trustInfo>")


# (case, manifest, the level the packed exe asks for; None: refused)
CASES = [
    ("no trustInfo", manifest(b""), "asInvoker"),
    ("double quotes", manifest(trust(b'<requestedExecutionLevel level="highestAvailable" uiAccess="false"/>')),
     "highestAvailable"),
    ("prefixed, asm.v2", manifest(
        b'<ms_asmv2:trustInfo xmlns:ms_asmv2="urn:schemas-microsoft-com:asm.v2"><ms_asmv2:security>'
        b'<ms_asmv2:requestedPrivileges><ms_asmv2:requestedExecutionLevel level="requireAdministrator">'
        b"</ms_asmv2:requestedExecutionLevel></ms_asmv2:requestedPrivileges></ms_asmv2:security>"
        b"</ms_asmv2:trustInfo>"), "requireAdministrator"),
    ("references, comments, CDATA, a PI", manifest(
        b"<!-- a comment -->" + trust(b"<?tool data?><requestedExecutionLevel level='&#x72;equire&#65;dministrator'"
                                      b" uiAccess='&quot;&amp;&lt;&gt;&apos;'/><![CDATA[ <not markup> ]]>")),
     "requireAdministrator"),
    ("byte order mark, no declaration", b"\xef\xbb\xbf" + manifest(trust(
        b'<requestedExecutionLevel level="highestAvailable"/>'), declaration=b""), "highestAvailable"),
    ("non-ASCII text", manifest("<description>Ünïcødé ✓</description>".encode()), "asInvoker"),
    # refused by both
    ("unclosed comment", manifest(b"<!-- never closed"), None),
    ("-- inside a comment", manifest(b"<!-- a -- b -->"), None),
    ("attribute twice", manifest(trust(b'<requestedExecutionLevel level="asInvoker" level="asInvoker"/>')), None),
    ("unquoted attribute", manifest(trust(b"<requestedExecutionLevel level=asInvoker/>")), None),
    ("two roots", manifest(b"") + b"<assembly/>", None),
    ("text before the root", b"text" + manifest(b""), None),
    ("unterminated CDATA", manifest(b"<![CDATA[ open"), None),
    ("mismatched tags", manifest(b"<a></b>"), None),
    ("undeclared entity", manifest(b"<a>&nbsp;</a>"), None),
    ("no = after a name", manifest(trust(b'<requestedExecutionLevel level "asInvoker"/>')), None),
    ("control character", manifest(b"<a>\x01</a>"), None),
    ("bad UTF-8", manifest(b"<a>\xc3\x28</a>"), None),
    ("overlong UTF-8", manifest(b"<a>\xc0\xbc</a>"), None),
    ("< in an attribute", manifest(b'<a b="<"/>'), None),
    ("unclosed root", manifest(b"")[:-len(b"</assembly>")], None),
    ("character reference to 0", manifest(b"<a>&#0;</a>"), None),
    ("a second XML declaration", manifest(b'<?xml version="1.0"?>'), None),
    ("a declaration after a comment", b"<!-- first -->" + manifest(b""), None),
]


def expat_accepts(data):
    parser = xml.parsers.expat.ParserCreate()
    try:
        parser.Parse(data, True)
        return True
    except xml.parsers.expat.ExpatError:
        return False


class ManifestReader(PackerTestCase):
    def setUp(self):
        super().setUp()
        if not PROBE_ADMIN.is_file():
            self.fail("%s is missing: build the windows tree first (scripts/build)" % PROBE_ADMIN)
        self.original = PROBE_ADMIN.read_bytes()
        image = pefile.PE(data=self.original)
        (leaf,) = [language.data.struct for kind in image.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == 24
                   for name in kind.directory.entries for language in name.directory.entries]
        self.offset, self.size = image.get_offset_from_rva(leaf.OffsetToData), leaf.Size
        (self.tmp / "app").mkdir()

    def with_manifest(self, text):
        self.assertLessEqual(len(text), self.size)
        data = bytearray(self.original)
        data[self.offset:self.offset + self.size] = text.ljust(self.size)
        return bytes(data)

    def packed_level(self, text):
        program = self.tmp / "app" / "probe.exe"
        program.write_bytes(self.with_manifest(text))
        output = self.tmp / "out.exe"
        result = run_packer("-q", "--level", "1", "--launcher", self.launcher, "-o", output, program)
        if result.returncode != 0:
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^onefile-pack: the manifest of the program '.*' cannot be read: "
                                            r"[^\n]* \(line \d+\); name the level with --execution-level\n$")
            return None
        packed = pefile.PE(str(output))
        (text,) = [packed.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                   for kind in packed.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == 24
                   for name in kind.directory.entries for language in name.directory.entries]
        output.unlink()
        element = xml.dom.minidom.parseString(text).getElementsByTagName("requestedExecutionLevel")[0]
        return element.getAttribute("level")

    def test_verdicts_match_expat(self):
        for case, text, level in CASES:
            with self.subTest(case):
                self.assertEqual(expat_accepts(text.ljust(self.size)), level is not None)
                self.assertEqual(self.packed_level(text), level)

    def test_doctype_is_refused_though_well_formed(self):
        text = manifest(b"", declaration=DECLARATION + b"<!DOCTYPE assembly>")
        self.assertTrue(expat_accepts(text))
        self.assertIsNone(self.packed_level(text))


if __name__ == "__main__":
    unittest.main()
