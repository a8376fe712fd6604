"""The packed exe takes on its program's identity: Wine's own programs (which
this project did not write) packed with default options keep their subsystem,
icons and version information byte for byte, as Debian's pefile and icoutils
read them; the manifest asks for the program's execution level; the checksum
is right; and the packed exe still runs, also once signed."""

import os
import shutil
import struct
import subprocess
import unittest
import xml.dom.minidom

import pefile

import onefile_format as fmt
import wine

WINE_PROGRAMS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
PROBE_ADMIN = os.path.join(wine.WINDOWS_BUILD_DIR, "tests", "tools", "onefile-probe-admin.exe")
ICON_LAUNCHER = os.path.join(wine.WINDOWS_BUILD_DIR, "tests", "tools", "onefile-icon-launcher.exe")
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IDENTITY_TYPES = (RT_ICON, RT_GROUP_ICON, RT_VERSION)
LAUNCHERS = {2: wine.LAUNCHER, 3: wine.LAUNCHER_CONSOLE}

# (program, subsystem, resource types it carries): a GUI program with icons
# only, one with six icon groups, version information and a manifest, a
# console program with none, a console program with version information.
PROGRAMS = [
    ("notepad.exe", 2, {RT_ICON, RT_GROUP_ICON}),
    ("regedit.exe", 2, {RT_ICON, RT_GROUP_ICON, RT_VERSION}),
    ("reg.exe", 3, set()),
    ("setx.exe", 3, {RT_VERSION}),
]


def resources(path):
    """{(type, name, language): (code page, bytes)} as pefile reads them."""
    image = pefile.PE(path)
    found = {}
    if not hasattr(image, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for type_entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        type_key = type_entry.id if type_entry.name is None else str(type_entry.name)
        for name_entry in type_entry.directory.entries:
            name_key = name_entry.id if name_entry.name is None else str(name_entry.name)
            for language in name_entry.directory.entries:
                data = language.data.struct
                found[(type_key, name_key, language.id)] = (data.CodePage,
                                                            image.get_data(data.OffsetToData, data.Size))
    return found


def of_types(found, types):
    return {key: value for key, value in found.items() if key[0] in types}


def manifests(path):
    return {key: data for key, (_, data) in of_types(resources(path), {RT_MANIFEST}).items()}


def group_ids(group):
    """The RT_ICON ids an RT_GROUP_ICON's 14-byte entries name."""
    count = struct.unpack_from("<H", group, 4)[0]
    return [struct.unpack_from("<H", group, 6 + 14 * i + 12)[0] for i in range(count)]


def run_tool(*args):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def pack(program, output, *options):
    result = subprocess.run([wine.PACKER, *options, "-o", output, program], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    return result


class ProgramIdentity(unittest.TestCase):
    def setUp(self):
        self.scratch = wine.scratch_for(self)

    def app(self, source, name=None):
        """A folder holding a copy of source alone; returns the copy."""
        folder = self.scratch.file("app-" + (name or os.path.basename(source)))
        os.makedirs(folder)
        return shutil.copy(source, os.path.join(folder, name or os.path.basename(source)))

    def packed(self, program, *options, name="packed.exe"):
        output = self.scratch.file(name)
        result = pack(program, output, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output, result.stderr

    def assert_probe_runs(self, output, word):
        """The packed probe starts under Wine and says word."""
        run = wine.run(output, wine.command_line(wine.wine_path(output), "say=" + word),
                       temp_dir=self.scratch.temp)
        self.assertEqual(run.exit_code, 0, run.stderr)
        self.assertIn(word.encode() + b"\n", run.stdout)

    def test_wine_programs_keep_their_identity(self):
        for name, subsystem, types in PROGRAMS:
            with self.subTest(name):
                program = self.app(os.path.join(WINE_PROGRAMS, name))
                output, summary = self.packed(program, name=name)
                variant = "GUI" if subsystem == 2 else "console"
                self.assertRegex(summary, r"; %s launcher: the program is a %s program\n$" % (variant, variant))
                image = pefile.PE(output)
                self.assertEqual(image.OPTIONAL_HEADER.Subsystem, subsystem)
                self.assertEqual(image.OPTIONAL_HEADER.CheckSum, image.generate_checksum())
                self.assertNotEqual(image.OPTIONAL_HEADER.CheckSum, 0)
                # The header sums that follow the section table, as the
                # linker computed them for the launcher.
                last = image.sections[-1]
                self.assertEqual(image.OPTIONAL_HEADER.SizeOfImage,
                                 -(-(last.VirtualAddress + last.Misc_VirtualSize) // 0x1000) * 0x1000)
                self.assertEqual(image.OPTIONAL_HEADER.SizeOfInitializedData,
                                 sum(s.SizeOfRawData for s in image.sections if s.Characteristics & 0x40))
                self.assertEqual(image.get_warnings(), [])

                # The launcher's sections unchanged, and the resources: the
                # program's identity byte for byte, the launcher's manifest.
                data = wine.read_file(output)
                launcher = wine.read_file(LAUNCHERS[subsystem])
                start = fmt.read_payload(data).start
                self.assertEqual(fmt.sections_without_resources(data[:start]),
                                 fmt.sections_without_resources(launcher))
                packed, original = resources(output), resources(program)
                self.assertEqual({key[0] for key in of_types(original, IDENTITY_TYPES)}, types)
                self.assertEqual(of_types(packed, IDENTITY_TYPES), of_types(original, IDENTITY_TYPES))
                self.assertEqual(of_types(packed, {RT_MANIFEST}), of_types(resources(LAUNCHERS[subsystem]),
                                                                           {RT_MANIFEST}))
                self.assertEqual({key[0] for key in packed}, types | {RT_MANIFEST})

                # icoutils sees the same icons: the first group as an .ico.
                if RT_GROUP_ICON in types:
                    extracted = []
                    for path in (program, output):
                        ico = self.scratch.file(os.path.basename(path) + ".ico")
                        listed = run_tool("wrestool", "-x", "--type=14", "-o", ico, path)
                        self.assertEqual(listed.returncode, 0, listed.stderr)
                        extracted.append((wine.read_file(ico), run_tool("icotool", "-l", ico).stdout))
                    self.assertEqual(extracted[0], extracted[1])
                    self.assertTrue(extracted[1][1])

                # The same inputs give the same bytes.
                again, _ = self.packed(program, name="again-" + name)
                self.assertEqual(wine.read_file(again), data)

    def test_32_bit_program(self):
        # Wine ships no 32-bit program, but a 32-bit DLL with version
        # information: with its DLL flag cleared it is a PE32 console image.
        dll = bytearray(wine.read_file(os.path.join(os.path.dirname(WINE_PROGRAMS), "i386-windows", "zlib1.dll")))
        header = struct.unpack_from("<I", dll, 0x3C)[0] + 4
        flags = struct.unpack_from("<H", dll, header + 18)[0]
        struct.pack_into("<H", dll, header + 18, flags & ~0x2000)
        program = wine.write_file(self.scratch.file("app32", "zlib1.exe"), bytes(dll))
        output, summary = self.packed(program)
        self.assertTrue(summary.endswith("; console launcher: the program is a console program\n"), summary)
        original = of_types(resources(program), IDENTITY_TYPES)
        self.assertEqual({key[0] for key in original}, {RT_VERSION})
        self.assertEqual(of_types(resources(output), IDENTITY_TYPES), original)

    def test_packed_console_program_prints_and_signed_still_runs(self):
        program = self.app(os.path.join(WINE_PROGRAMS, "reg.exe"))
        direct = wine.run(program, wine.command_line(wine.wine_path(program), "/?"))
        self.assertIn(b"REG [operation]", direct.stdout)
        output, _ = self.packed(program)

        key, cert = self.scratch.file("key.pem"), self.scratch.file("cert.pem")
        made = run_tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650",
                        "-subj", "/CN=Test Signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout", key,
                        "-out", cert)
        self.assertEqual(made.returncode, 0, made.stderr)
        signed = self.scratch.file("signed.exe")
        signing = run_tool("osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", output,
                           "-out", signed)
        self.assertEqual(signing.returncode, 0, signing.stdout + signing.stderr)
        verified = run_tool("osslsigncode", "verify", "-CAfile", cert, "-in", signed)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        # Signing recomputes the checksum, over the certificate table too.
        image = pefile.PE(signed)
        self.assertEqual(image.OPTIONAL_HEADER.CheckSum, image.generate_checksum())

        for exe in (output, signed):
            with self.subTest(os.path.basename(exe)):
                run = wine.run(exe, wine.command_line(wine.wine_path(exe), "/?"), temp_dir=self.scratch.temp)
                self.assertEqual((run.exit_code, run.stdout, run.stderr), (direct.exit_code, direct.stdout,
                                                                         direct.stderr))
                self.assertEqual(wine.onefile_dirs(self.scratch.temp), [])

    def test_no_program_resources_keeps_the_launchers_identity(self):
        program = self.app(os.path.join(WINE_PROGRAMS, "regedit.exe"))
        output, _ = self.packed(program, "--no-program-resources")
        self.assertEqual(resources(output), resources(wine.LAUNCHER))

    def test_icon_ids_that_clash_are_renumbered(self):
        # The launcher keeps image 1, which no group of its own names; its
        # group 7 and the image 2 it names give way to notepad's group.
        program = self.app(os.path.join(WINE_PROGRAMS, "notepad.exe"))
        output, _ = self.packed(program, "--launcher", ICON_LAUNCHER)
        packed, original, launcher = resources(output), resources(program), resources(ICON_LAUNCHER)
        icons = {key[1]: value for key, value in of_types(packed, {RT_ICON}).items()}
        program_icons = {key[1]: value for key, value in of_types(original, {RT_ICON}).items()}
        self.assertEqual(sorted(program_icons), list(range(1, 11)))
        self.assertEqual(icons[1], launcher[(RT_ICON, 1, 1033)])
        self.assertEqual(icons[11], program_icons[1])
        self.assertEqual({i: icons[i] for i in range(2, 11)}, {i: program_icons[i] for i in range(2, 11)})
        self.assertEqual(sorted(icons), list(range(1, 12)))
        # The group names 11 where it named 1, and icoutils, which follows
        # the group's ids, extracts the same icon as from notepad.
        (group_key, (code_page, group)), = of_types(packed, {RT_GROUP_ICON}).items()
        (original_key, (original_page, original_group)), = of_types(original, {RT_GROUP_ICON}).items()
        self.assertEqual((group_key, code_page), (original_key, original_page))
        self.assertEqual(group_ids(group), [11 if i == 1 else i for i in group_ids(original_group)])
        self.assertEqual(len(group), len(original_group))
        extracted = []
        for path in (program, output):
            ico = self.scratch.file(os.path.basename(path) + ".ico")
            self.assertEqual(run_tool("wrestool", "-x", "--type=14", "-o", ico, path).returncode, 0)
            extracted.append(wine.read_file(ico))
        self.assertEqual(extracted[0], extracted[1])

        # This launcher has no manifest: it gets one that names the level,
        # so that Windows never guesses elevation from the file's name.
        (key, (_, manifest)), = of_types(packed, {RT_MANIFEST}).items()
        self.assertEqual(key, (RT_MANIFEST, 1, 0))
        level = xml.dom.minidom.parseString(manifest).getElementsByTagName("requestedExecutionLevel")[0]
        self.assertEqual((level.getAttribute("level"), level.getAttribute("uiAccess")), ("asInvoker", "false"))

    def test_resource_section_that_cannot_go_stays(self):
        # Without a base relocation directory nothing says that the section
        # after the resources may move: the old resource section stays in
        # place, unreferenced, and the new one follows the last section.
        image = bytearray(wine.read_file(wine.LAUNCHER_CONSOLE))
        optional = struct.unpack_from("<I", image, 0x3C)[0] + 24
        struct.pack_into("<II", image, optional + 112 + 8 * 5, 0, 0)
        launcher = wine.write_file(self.scratch.file("launcher.exe"), bytes(image))
        program = self.app(PROBE_ADMIN, "probe.exe")
        output, _ = self.packed(program, "--launcher", launcher)

        data = wine.read_file(output)
        before, after = fmt.sections(bytes(image)), fmt.sections(data[:fmt.read_payload(data).start])
        self.assertEqual(after[:-1], before)
        self.assertEqual(after[-1][0], ".rsrc")
        self.assertEqual(manifests(output), {key: value.replace(b'"asInvoker"', b'"requireAdministrator"')
                                             for key, value in manifests(launcher).items()})
        packed = pefile.PE(output)
        self.assertEqual(packed.OPTIONAL_HEADER.CheckSum, packed.generate_checksum())
        self.assertEqual(packed.OPTIONAL_HEADER.SizeOfImage, after[-1][1] + 0x1000)
        self.assert_probe_runs(output, "kept-section-ran")

    def test_execution_level_follows_the_program_unless_given(self):
        program = self.app(PROBE_ADMIN)
        launcher_manifest = manifests(wine.LAUNCHER_CONSOLE)
        self.assertEqual(len(launcher_manifest), 1)
        self.assertIn(b'level="asInvoker"', list(launcher_manifest.values())[0])

        def with_level(level):
            return {key: data.replace(b'level="asInvoker"', b'level="%s"' % level.encode())
                    for key, data in launcher_manifest.items()}

        cases = [
            ((), "requireAdministrator", "execution level requireAdministrator: from the program's manifest\n"),
            (("--execution-level", "asInvoker"), "asInvoker", ""),
            (("--execution-level=highestAvailable",), "highestAvailable",
             "execution level highestAvailable: given with --execution-level\n"),
        ]
        for options, level, line in cases:
            with self.subTest(options=options):
                output, summary = self.packed(program, *options)
                self.assertEqual(manifests(output), with_level(level))
                self.assertTrue(summary.endswith(line), summary)
                if line:
                    self.assertTrue(summary.endswith("onefile-pack: " + line), summary)

        # Wine starts it whatever it asks for: the packed program runs.
        output, _ = self.packed(program, name="admin.exe")
        self.assert_probe_runs(output, "elevated-probe-ran")

    def test_program_manifest_that_cannot_be_read(self):
        original = wine.read_file(PROBE_ADMIN)
        declaration = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        # Same-length changes of the embedded manifest.
        cases = [
            ("mismatched end tag", b"</assembly>", b"</assemblx>", "</assembly> expected (line 11)"),
            ("unknown level", b"'requireAdministrator'", b"'requireAdministrat0r'",
             "the unknown execution level 'requireAdministrat0r' (line 7)"),
            ("a DOCTYPE", declaration, b"<!DOCTYPE assembly>".ljust(len(declaration)),
             "a DOCTYPE is not allowed in a manifest (line 1)"),
            ("a bare ampersand", b"uiAccess='false'", b"uiAccess='f&lse'",
             "a reference to an undeclared entity (line 7)"),
            ("not UTF-8", b"Onefile.Probe", b"Onefile\xff\xfeobe", "the manifest is not valid UTF-8 (line 3)"),
        ]
        for case, old, new, words in cases:
            with self.subTest(case):
                self.assertEqual(original.count(old), 1)
                program = os.path.join(self.scratch.file("broken-" + case.replace(" ", "-")), "probe.exe")
                wine.write_file(program, original.replace(old, new))
                output = self.scratch.file("broken.exe")
                result = pack(program, output)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "onefile-pack: the manifest of the program '%s' cannot be read: %s; "
                                 "name the level with --execution-level\n" % (program, words))
                self.assertFalse(os.path.exists(output))
                # Given a level, the packer does not need to read it.
                self.packed(program, "-q", "--execution-level", "requireAdministrator")


if __name__ == "__main__":
    unittest.main()
