"""The tree and the run settings on the packer's command line: --root with
the program anywhere inside it, --arg and --env as the payload's argument
and variable records (read back with the tests' own reader), their syntax and
limits, and --exclude."""

import os
import re
import shutil

import onefile_format
from packer_testing import HOST_BUILD_DIR, PROGRAM_IMAGE, WINDOWS_BUILD_DIR, PackerTestCase, make_tree

LINUX_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher"
PROBE = HOST_BUILD_DIR / "tests" / "linux" / "onefile-linux-probe"
USAGE, BAD = 2, 1


class TreeOptions(PackerTestCase):
    def setUp(self):
        super().setUp()
        self.linux_launcher = self.tmp / "onefile-launcher"
        shutil.copy2(LINUX_LAUNCHER, self.linux_launcher)

    def pack_linux(self, program, *options, expect_status=0):
        output = self.tmp / "packed"
        result = self.pack(program, output, *options, launcher=self.linux_launcher, expect_status=expect_status)
        return result, (onefile_format.read_payload(output.read_bytes()) if expect_status == 0 else None)

    def refused(self, program, *options, status, words):
        result, _ = self.pack_linux(program, *options, expect_status=status)
        self.assertIn(words, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertFalse((self.tmp / "packed").exists())

    def test_root_puts_the_program_first_under_its_path_in_the_tree(self):
        make_tree(self.tmp / "jdk", {"bin/java": PROBE.read_bytes(), "bin/keytool": b"k", "lib/libjli.so": b"l",
                                     "release": b"r"})
        _, payload = self.pack_linux(self.tmp / "jdk" / "bin" / "java", "--root", self.tmp / "jdk")
        self.assertEqual([name for name, _ in payload.entries],
                         ["bin\\java", "bin\\keytool", "lib\\libjli.so", "release"])
        # The same tree through another spelling of the program's folder.
        _, again = self.pack_linux(self.tmp / "jdk" / "lib" / ".." / "bin" / "java", "--root", self.tmp / "jdk")
        self.assertEqual(again.entries, payload.entries)

    def test_root_refusals(self):
        make_tree(self.tmp / "app", {"bin/prog": PROBE.read_bytes()})
        make_tree(self.tmp / "other", {"x": b"x"})
        program = self.tmp / "app" / "bin" / "prog"
        self.refused(program, "--root", self.tmp / "other", status=BAD,
                     words="the program '%s' is not inside the root '%s'" % (program, self.tmp / "other"))
        self.refused(program, "--root", self.tmp / "app" / "bin" / "prog", status=BAD, words="is not a folder")
        self.refused(program, "--root", self.tmp / "nowhere", status=BAD, words="is not a folder")
        self.refused(program, "--root", "", status=USAGE, words="the root path is empty")
        self.refused(program, "--root", self.tmp / "app", "--root", self.tmp / "app", status=USAGE,
                     words="--root given twice")

    def test_arguments_and_variables_become_records_in_order(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        texts = ["-jar", "{dir}/app.jar", "", "two words", "caf\u00e9 \U0001F600", "{{literal}}", "{dir}{dir}"]
        options = []
        for text in texts:
            options += ["--arg", text]
        options += ["--arg=--inline", "--env", "A={dir}/lib", "--env", "B{x}=v=w", "--env", "A=again", "--env", "E="]
        _, payload = self.pack_linux(self.tmp / "app" / "prog", *options)
        self.assertEqual(payload.options,
                         [(onefile_format.OPTION_ARGUMENT, text.encode()) for text in texts + ["--inline"]] +
                         [(onefile_format.OPTION_VARIABLE, text) for text in
                          (b"A={dir}/lib", b"B{x}=v=w", b"A=again", b"E=")] +
                         [(onefile_format.OPTION_ENTRY_ATTRIBUTES, b"")])

    def test_list_variables_become_records_in_order_with_the_variables(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        _, payload = self.pack_linux(self.tmp / "app" / "prog", "--env", "A=1", "--env-prepend", "PATH={dir}/bin",
                                     "--env-append=A={dir}/x:{{y}}", "--env", "B=2", "--env-prepend", "A=")
        P, A = onefile_format.LIST_PREPEND, onefile_format.LIST_APPEND
        self.assertEqual(payload.options, [(onefile_format.OPTION_VARIABLE, b"A=1"),
                                           (onefile_format.OPTION_LIST_VARIABLE, bytes([P]) + b"PATH={dir}/bin"),
                                           (onefile_format.OPTION_LIST_VARIABLE, bytes([A]) + b"A={dir}/x:{{y}}"),
                                           (onefile_format.OPTION_VARIABLE, b"B=2"),
                                           (onefile_format.OPTION_LIST_VARIABLE, bytes([P]) + b"A="),
                                           (onefile_format.OPTION_ENTRY_ATTRIBUTES, b"")])

    def test_list_variables_are_held_to_the_rules_of_variables(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        program = self.tmp / "app" / "prog"
        for flag in ("--env-prepend", "--env-append"):
            accepted = [("name of 255 bytes", [flag, "N" * 255 + "=v"]),
                        ("NAME=VALUE of 8,192 bytes", [flag, "N=" + "v" * 8190]),
                        # With the entry attributes' record, 255 fill the block.
                        ("255 with --env", ["--env=N=v"] * 128 + [flag + "=N=v"] * 127)]
            for case, options in accepted:
                with self.subTest(flag=flag, case=case):
                    self.pack_linux(program, *options)
                    (self.tmp / "packed").unlink()
            refused = [
                ("name of 256 bytes", [flag, "N" * 256 + "=v"], "its NAME is 256 bytes long, more than the 255"),
                ("NAME=VALUE of 8,193 bytes", [flag, "N=" + "v" * 8191], "8193 bytes long, more than the 8192"),
                ("257 with --env", ["--env=N=v"] * 128 + [flag + "=N=v"] * 129,
                 "--env, --env-prepend and --env-append given 257 times; a packed file holds at most 256"),
                ("no name", [flag, "=v"], "%s '=v': it takes NAME=VALUE" % flag),
                ("no equals sign", [flag, "PATH"], "%s 'PATH': it takes NAME=VALUE" % flag),
                ("a lone brace", [flag, "N={bin}"], "%s 'N={bin}': the '{' at byte 3 is neither part of {dir}" % flag),
                ("not UTF-8", [flag, os.fsdecode(b"N=\xff")], "it is not valid Unicode"),
                ("Linux expanded past 16,384", [flag, "N=" + "{dir}" * 16],
                 "%s 'N={dir}{dir}{dir}{dir}{dir}{dir}{dir}{di...': it is 16,386 bytes long once {dir} is counted as "
                 "1,024, more than the 16,384 a variable of the Linux launcher may have" % flag),
            ]
            for case, options, words in refused:
                with self.subTest(flag=flag, case=case):
                    self.refused(program, *options, status=USAGE, words=words)

    def test_braces_outside_dir_are_refused(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        for option, text, position in [("--arg", "{dirx}", 1), ("--arg", "a}", 2), ("--arg", "{", 1),
                                       ("--arg", "{{dir}", 6), ("--arg", "{DIR}", 1), ("--env", "N={home}", 1),
                                       ("--env", "N=}", 1)]:
            with self.subTest(option=option, text=text):
                self.refused(self.tmp / "app" / "prog", option, text, status=USAGE,
                             words="%s '%s': the '%s' at byte %d is neither part of {dir} nor doubled" %
                             (option, text, text[position - 1 + (2 if option == "--env" else 0)],
                              position + (2 if option == "--env" else 0)))

    def test_limits_at_capacity_and_one_past(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        program = self.tmp / "app" / "prog"
        # The block's 256 records hold the files' attributes record too,
        # unless the launcher reads none (level 4).
        level_4 = self.tmp / "level-4-launcher"
        level_4.write_bytes(onefile_format.launcher_at_level(LINUX_LAUNCHER.read_bytes(), 4))
        accepted = [
            ("argument of 4,096 bytes", ["--arg", "a" * 4096]),
            ("256 arguments", ["--arg=x"] * 256, level_4),
            ("255 arguments beside the attributes record", ["--arg=x"] * 255),
            ("name of 255 bytes", ["--env", "N" * 255 + "=v"]),
            ("variable of 8,192 bytes", ["--env", "N=" + "v" * 8190]),
            ("256 variables", ["--env=N=v"] * 256, level_4),
            ("255 variables beside the attributes record", ["--env=N=v"] * 255),
        ]
        for case, options, *launcher in accepted:
            with self.subTest(case=case):
                self.linux_launcher = launcher[0] if launcher else self.tmp / "onefile-launcher"
                self.pack_linux(program, *options)
        self.linux_launcher = self.tmp / "onefile-launcher"
        result, _ = self.pack_linux(program, *["--arg=x"] * 256, expect_status=BAD)
        self.assertIn("the packed file would have 257 options, more than the 256 a payload can hold", result.stderr)
        refused = [
            ("argument of 4,097 bytes", ["--arg", "a" * 4097], "4097 bytes long, more than the 4096"),
            ("257 arguments", ["--arg=x"] * 257, "--arg given 257 times; a packed file holds at most 256"),
            ("name of 256 bytes", ["--env", "N" * 256 + "=v"], "its NAME is 256 bytes long, more than the 255"),
            ("variable of 8,193 bytes", ["--env", "N=" + "v" * 8191], "8193 bytes long, more than the 8192"),
            ("257 variables", ["--env=N=v"] * 257,
             "--env, --env-prepend and --env-append given 257 times; a packed file holds at most 256"),
            ("no name", ["--env", "=v"], "it takes NAME=VALUE"),
            ("no equals sign", ["--env", "NAME"], "it takes NAME=VALUE"),
            ("not UTF-8", ["--arg", os.fsdecode(b"\xff")], "it is not valid Unicode"),
            # Each text within its own limit, all together past the block's.
            ("the options block", ["--arg", "a" * 4096] * 16, "more than the 65536 bytes a payload can hold"),
        ]
        for case, options, words in refused:
            with self.subTest(case=case):
                result, _ = self.pack_linux(program, *options, expect_status=BAD if "block" in case else USAGE)
                self.assertIn(words, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_what_the_target_system_can_start(self):
        # Windows: the fixed arguments as the command line holds them (a
        # space and quotes each, {dir} as 260) take at most 16,384 of its
        # 32,767 characters; a variable at most 32,767. Linux: a text at most
        # 16,384 bytes ({dir} as 1,024), all of them at most 1 MiB.
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes(), "app.exe": PROGRAM_IMAGE})
        windows = (self.tmp / "app" / "app.exe", WINDOWS_BUILD_DIR / "onefile-launcher-console.exe")
        linux = (self.tmp / "app" / "prog", self.linux_launcher)
        big = ["--arg", "a" * 4096] * 3
        cases = [
            ("Windows arguments at 16,384", windows, big + ["--arg", "a" * 4084], None),
            ("Windows arguments at 16,385", windows, big + ["--arg", "a" * 4085],
             "the fixed arguments take up to 16,385 characters of the Windows command line once {dir} is counted "
             "as 260, more than the 16,384 of its 32,767 they may take"),
            ("eight Windows arguments of 4 KiB", windows, ["--arg", "a" * 4096] * 8, "take up to 32,792 characters"),
            ("Windows argument of 63 {dir}", windows, ["--arg", "{dir}" * 63], None),
            ("Windows argument of 64 {dir}", windows, ["--arg", "{dir}" * 64], "take up to 16,643 characters"),
            ("Windows variable at 32,762", windows, ["--env", "N=" + "{dir}" * 126], None),
            ("Windows list variable at 32,762", windows, ["--env-append", "N=" + "{dir}" * 126], None),
            ("Windows list variable at 33,022", windows, ["--env-prepend", "N=" + "{dir}" * 127],
             "it is 33,022 characters long once {dir} is counted as 260, more than the 32,767 a variable on "
             "Windows may have"),
            ("Windows variable at 33,022", windows, ["--env", "N=" + "{dir}" * 127],
             "it is 33,022 characters long once {dir} is counted as 260, more than the 32,767 a variable on "
             "Windows may have"),
            ("Linux argument at 16,384", linux, ["--arg", "{dir}" * 16], None),
            ("Linux argument at 17,408", linux, ["--arg", "{dir}" * 17],
             "it is 17,408 bytes long once {dir} is counted as 1,024, more than the 16,384 the Linux launcher "
             "passes on"),
            ("Linux variable at 16,386", linux, ["--env", "N=" + "{dir}" * 16], "it is 16,386 bytes long"),
            ("Linux texts at 1,032,759 bytes", linux, ["--arg", "{dir}" * 16] * 63, None),
            ("Linux texts at 1,049,152 bytes", linux, ["--arg", "{dir}" * 16] * 64,
             "the fixed arguments and variables take up to 1,049,152 bytes once {dir} is counted as 1,024, more "
             "than the 1,048,576 they may take"),
        ]
        for case, (program, launcher), options, words in cases:
            with self.subTest(case=case):
                output = self.tmp / "packed"
                result = self.pack(program, output, *options, launcher=launcher,
                                   expect_status=0 if words is None else USAGE)
                if words is not None:
                    self.assertIn(words, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertFalse(output.exists())
                output.unlink(missing_ok=True)

    def test_a_launcher_below_level_two_is_refused(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        old = self.tmp / "old-launcher"
        old.write_bytes(onefile_format.launcher_at_level(LINUX_LAUNCHER.read_bytes(), 1))
        for option in (["--arg", "x"], ["--env", "A=b"]):
            with self.subTest(option=option[0]):
                result = self.pack(self.tmp / "app" / "prog", self.tmp / "packed", *option, launcher=old,
                                   expect_status=BAD)
                self.assertEqual(result.stderr, "onefile-pack: the launcher '%s' reads payload options up to level "
                                 "1, but %s needs level 2; use a launcher of this build\n" % (old, option[0]))

    def test_a_launcher_below_the_list_variables_level_is_refused(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        old = self.tmp / "old-launcher"
        old.write_bytes(onefile_format.launcher_at_level(LINUX_LAUNCHER.read_bytes(), 5))
        self.pack(self.tmp / "app" / "prog", self.tmp / "packed", "--env", "A=b", launcher=old)
        for flag in ("--env-prepend", "--env-append"):
            with self.subTest(flag=flag):
                result = self.pack(self.tmp / "app" / "prog", self.tmp / "packed", "--env", "A=b", flag, "PATH=x",
                                   launcher=old, expect_status=BAD)
                self.assertEqual(result.stderr, "onefile-pack: the launcher '%s' reads payload options up to level "
                                 "5, but %s needs level 6; use a launcher of this build\n" % (old, flag))

    def test_exclude_patterns(self):
        files = {"prog": PROBE.read_bytes(), "a.pyc": b"", "lib/x.pyc": b"", "lib/deep/y.pyc": b"",
                 "lib/keep.py": b"", "docs/index.html": b"", "docs/img/logo.png": b"", "bin/tool": b"",
                 "bin/tool.debug": b"", "node_modules/.cache/big": b"", "node_modules/pkg/index.js": b"",
                 "data?.txt": b"", "dataX.txt": b""}
        make_tree(self.tmp / "app", files)
        cases = [
            (["**/*.pyc"], ["a.pyc", "lib/x.pyc", "lib/deep/y.pyc"]),
            (["*.pyc"], ["a.pyc", "lib/x.pyc", "lib/deep/y.pyc"]),
            (["/*.pyc"], ["a.pyc"]),
            (["./*.pyc"], ["a.pyc"]),
            (["deep"], ["lib/deep/y.pyc"]),
            (["img/logo.png"], []),
            (["lib/*.pyc"], ["lib/x.pyc"]),
            (["docs"], ["docs/index.html", "docs/img/logo.png"]),
            (["docs/**"], ["docs/index.html", "docs/img/logo.png"]),
            (["./docs/img/", "/bin/*.debug"], ["docs/img/logo.png", "bin/tool.debug"]),
            (["**/.cache"], ["node_modules/.cache/big"]),
            (["data?.txt"], ["data?.txt", "dataX.txt"]),
            (["b*/t??l"], ["bin/tool"]),
            (["lib/**/*.py*"], ["lib/x.pyc", "lib/deep/y.pyc", "lib/keep.py"]),
            (["nothing/matches"], []),
        ]
        everything = sorted(name.replace("/", "\\") for name in files if name != "prog")
        for patterns, left_out in cases:
            with self.subTest(patterns=patterns):
                options = [word for pattern in patterns for word in ("--exclude", pattern)]
                result, payload = self.pack_linux(self.tmp / "app" / "prog", *options)
                kept = [name for name, _ in payload.entries]
                self.assertEqual(kept[0], "prog")
                self.assertEqual(sorted(kept[1:]),
                                 sorted(set(everything) - {name.replace("/", "\\") for name in left_out}))
                summary = result.stderr.splitlines()[-1]
                if left_out:
                    self.assertIn(", %d %s left out by --exclude;" % (
                        len(left_out), "file" if len(left_out) == 1 else "files"), summary)
                else:
                    self.assertNotIn("left out", summary)

    def test_an_excluded_folder_is_not_looked_at(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes(), "cache/ok": b""})
        os.mkfifo(self.tmp / "app" / "cache" / "pipe")
        self.refused(self.tmp / "app" / "prog", status=BAD, words="special file")
        result, payload = self.pack_linux(self.tmp / "app" / "prog", "--exclude", "cache")
        self.assertEqual([name for name, _ in payload.entries], ["prog"])
        self.assertIn(", 2 files left out by --exclude;", result.stderr)

    def test_exclude_refusals(self):
        make_tree(self.tmp / "app", {"bin/prog": PROBE.read_bytes()})
        program = self.tmp / "app" / "bin" / "prog"
        for pattern in ("bin/*", "bin", "bin/**", "/bin", "b?n"):
            with self.subTest(pattern=pattern):
                self.refused(program, "--root", self.tmp / "app", "--exclude", pattern, status=BAD,
                             words="the program '%s' is left out by --exclude '%s'; it must be packed"
                             % (program, pattern))
        for pattern in ("", "/", "a//b", "../x", "a/./b"):
            with self.subTest(pattern=pattern):
                self.refused(program, "--exclude", pattern, status=USAGE,
                             words="--exclude takes a pattern" if pattern == "" else "names no path below the root")

    def test_summary_counts_the_whole_file(self):
        make_tree(self.tmp / "app", {"prog": PROBE.read_bytes()})
        result, _ = self.pack_linux(self.tmp / "app" / "prog")
        out = int(re.search(r", (\d+) bytes out", result.stderr).group(1))
        self.assertEqual(out, (self.tmp / "packed").stat().st_size)
