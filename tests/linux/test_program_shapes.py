"""Programs of every shape on Linux: the first entry runs wherever it is in
the tree, fixed arguments come before the caller's, every program learns the
unpacked folder's full path, and the payload's variables follow it, with
{dir} expanded in both. Payloads are built with onefile_format, not with the
packer."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import onefile_format
from linux_launcher import EMULATED, QEMU_ENVIRONMENT, LinuxLauncherTestCase, probe_bytes, read_report

ARGUMENT = 0x0002
VARIABLE = 0x0003
LIST_VARIABLE = 0x0007
PREPEND, APPEND = 1, 2
TEXT_LIMIT = 16384

TOO_LONG = re.compile(rb"\AError, (fixed argument|variable) \d+ of '[^']*' is longer than 16384 bytes once "
                      rb"\{dir\} is expanded; nothing was started\.\n\Z")
DAMAGED_OPTIONS = re.compile(rb"\AError, the packed data of '[^']*' is damaged: its options block breaks the "
                             rb"format's rules; the file is incomplete or was altered\.\n\Z")


def arguments(*texts):
    return [(ARGUMENT, text) for text in texts]


def variables(*texts):
    return [(VARIABLE, text) for text in texts]


def list_variable(mode, text):
    return (LIST_VARIABLE, bytes([mode]) + text)


class ProgramShapes(LinuxLauncherTestCase):

    def shaped_app(self, records, entries=None):
        """The probe (or entries) behind an options block of records."""
        stream = onefile_format.build_entry_stream(entries or [("probe", probe_bytes())])
        block = onefile_format.options_block(*records)
        return self.write_packed(block + onefile_format.zstd_frame(stream), raw=True)

    def run_shaped(self, app, args=(), **options):
        result = self.run_app(app, args, **options)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        report = read_report(self.report)
        self.report.unlink()
        self.assertNoTree()
        return report

    def environment_of(self, report):
        """The probe's environment as [(name, value)] in order."""
        return [tuple(entry.split(b"=", 1)) for entry in report.get("env", [])]

    def test_argv_with_fixed_arguments_byte_for_byte(self):
        fixed = [b"-x", b"{dir}/data", b"", b"two words", "caf\u00e9 \U0001F600".encode(), b"{{literal}}",
                 b"{dir}{dir}", b"\"quoted\" \\ back\\"]
        caller = [b"c1", b"", b"c 2", b"\xff not UTF-8"]
        app = self.shaped_app(arguments(*fixed))
        report = self.run_shaped(app, caller, argv0="any-name")
        directory = pathlib.Path(os.fsdecode(report["exe"][0])).parent
        d = os.fsencode(directory)
        self.assertEqual(report["arg"], [d + b"/probe", b"-x", d + b"/data", b"", b"two words",
                                         "caf\u00e9 \U0001F600".encode(), b"{literal}", d + d,
                                         b"\"quoted\" \\ back\\", *caller])

    def test_without_argument_records_argv_is_the_callers(self):
        for name, records in [("no block", None), ("variables only", variables(b"A=1")),
                              ("format record only", [(0x8001, b"onefile-pack 0.1.0")])]:
            with self.subTest(case=name):
                app = self.probe_app() if records is None else self.shaped_app(records)
                report = self.run_shaped(app, ["a", "", "b c"], argv0="called as")
                self.assertEqual(report["arg"], [b"called as", b"a", b"", b"b c"])

    def test_directory_variable_and_variables_in_order(self):
        app = self.shaped_app(variables(b"ONEFILE_T_A={dir}/lib", b"ONEFILE_T_B=", b"ONEFILE_T_A=again:{dir}",
                                        b"ONEFILE_T_INHERITED=replaced", "ONEFILE_T_\u00e9={{\u00e9}}".encode(),
                                        b"ONEFILE_T_C=x=y", b"ZALTEN_ONEFILE_PARENT=forged"))
        env = self.environment()
        env["ONEFILE_T_INHERITED"] = "from the caller"
        report = self.run_shaped(app, env=env)
        directory = os.fsencode(pathlib.Path(os.fsdecode(report["exe"][0])).parent)
        seen = self.environment_of(report)
        names = [name for name, _ in seen]
        self.assertEqual(len(names), len(set(names)), "a name twice in the environment: %r" % names)
        values = dict(seen)
        self.assertEqual(values[b"ZALTEN_ONEFILE_DIRECTORY"], directory)
        self.assertEqual(values[b"ONEFILE_T_A"], b"again:" + directory)
        self.assertEqual(values[b"ONEFILE_T_B"], b"")
        self.assertEqual(values[b"ONEFILE_T_INHERITED"], b"replaced")
        self.assertEqual(values["ONEFILE_T_\u00e9".encode()], "{\u00e9}".encode())
        self.assertEqual(values[b"ONEFILE_T_C"], b"x=y")
        # The launcher's own pid, whatever the payload says.
        self.assertEqual(values[b"ZALTEN_ONEFILE_PARENT"], report["parent"][0])
        self.assertNotEqual(report["parent"][0], b"forged")
        # New names follow the directory's, in their records' order.
        new = [n for n in names if n in (b"ZALTEN_ONEFILE_DIRECTORY", b"ONEFILE_T_A", b"ONEFILE_T_B", b"ONEFILE_T_C")]
        with self.subTest(check="order"):
            if EMULATED:
                self.skipTest(QEMU_ENVIRONMENT)
            self.assertEqual(new, [b"ZALTEN_ONEFILE_DIRECTORY", b"ONEFILE_T_A", b"ONEFILE_T_B", b"ONEFILE_T_C"])

    def test_list_variables_join_the_callers_value(self):
        # The caller's value (None: unset), the mode, and what the program
        # sees; an empty value counts as none, so that no empty element
        # (the current folder, in PATH) comes in.
        cases = [(None, PREPEND, b"{dir}/bin"), (b"", PREPEND, b"{dir}/bin"),
                 (b"/usr/bin:/bin", PREPEND, b"{dir}/bin:/usr/bin:/bin"),
                 (None, APPEND, b"{dir}/bin"), (b"", APPEND, b"{dir}/bin"),
                 (b"/usr/bin:/bin", APPEND, b"/usr/bin:/bin:{dir}/bin"),
                 (b":", APPEND, b"::{dir}/bin"), (b"/opt/x", PREPEND, b"{dir}/bin:/opt/x")]
        for name in ("PATH", "LD_LIBRARY_PATH"):
            for caller, mode, expected in cases:
                with self.subTest(name=name, caller=caller, mode=mode):
                    app = self.shaped_app([list_variable(mode, name.encode() + b"={dir}/bin")])
                    env = self.environment()
                    env.pop(name, None)
                    if caller is not None:
                        env[name] = os.fsdecode(caller)
                    report = self.run_shaped(app, env=env)
                    directory = os.fsencode(pathlib.Path(os.fsdecode(report["exe"][0])).parent)
                    self.assertEqual(dict(self.environment_of(report))[name.encode()],
                                     expected.replace(b"{dir}", directory))

    def test_list_variables_in_order_with_the_variables(self):
        # Each record joins the value its name has at that point: the
        # caller's, or one that a record before it set.
        records = [(VARIABLE, b"ONEFILE_T_L=a"), list_variable(APPEND, b"ONEFILE_T_L=b"),
                   list_variable(PREPEND, b"ONEFILE_T_L={{c}}"), (VARIABLE, b"ONEFILE_T_E="),
                   list_variable(APPEND, b"ONEFILE_T_E={dir}"), list_variable(PREPEND, b"ONEFILE_T_K=k"),
                   list_variable(APPEND, b"ONEFILE_T_N=")]
        env = self.environment()
        env.update(ONEFILE_T_L="from the caller", ONEFILE_T_K="kept", ONEFILE_T_N="n")
        report = self.run_shaped(self.shaped_app(records), env=env)
        directory = os.fsencode(pathlib.Path(os.fsdecode(report["exe"][0])).parent)
        values = dict(self.environment_of(report))
        self.assertEqual((values[b"ONEFILE_T_L"], values[b"ONEFILE_T_E"], values[b"ONEFILE_T_K"],
                          values[b"ONEFILE_T_N"]), (b"{c}:a:b", directory, b"k:kept", b"n:"))

    def test_list_variable_joined_past_the_limit_is_refused(self):
        # "ONEFILE_T_L=", a value of 8,000 bytes, ':' and the caller's: at
        # the launcher's limit, and one byte past it.
        head, value = b"ONEFILE_T_L=", b"v" * 8000
        caller_at_limit = TEXT_LIMIT - len(head) - len(value) - 1
        for mode in (PREPEND, APPEND):
            for past in (0, 1):
                with self.subTest(mode=mode, past=past):
                    app = self.shaped_app([list_variable(mode, head + value)])
                    env = self.environment()
                    env["ONEFILE_T_L"] = "c" * (caller_at_limit + past)
                    if past == 0:
                        report = self.run_shaped(app, env=env)
                        seen = dict(self.environment_of(report))[b"ONEFILE_T_L"]
                        self.assertEqual(len(head) + len(seen), TEXT_LIMIT)
                        joined = [value, b"c" * caller_at_limit]
                        self.assertEqual(seen, b":".join(joined if mode == PREPEND else joined[::-1]))
                    else:
                        result = self.run_app(app, env=env)
                        self.assertEqual(result.returncode, 1, result)
                        self.assertRegex(result.stderr, TOO_LONG)
                        self.assertFalse(self.report.exists(), "the program ran")
                        self.assertNoTree()

    def test_directory_is_a_full_path_from_a_relative_tmpdir(self):
        app = self.shaped_app(arguments(b"{dir}"))
        env = self.environment()
        env["TMPDIR"] = "tmp"
        report = self.run_shaped(app, env=env, cwd=self.scratch)
        directory = report["arg"][1]
        self.assertTrue(directory.startswith(os.fsencode(self.temp_dir) + b"/onefile_"), directory)
        self.assertEqual(dict(self.environment_of(report))[b"ZALTEN_ONEFILE_DIRECTORY"], directory)
        self.assertEqual(report["arg"][0], directory + b"/probe")

    def test_every_program_gets_the_directory(self):
        report = self.run_shaped(self.probe_app())
        directory = os.fsencode(pathlib.Path(os.fsdecode(report["exe"][0])).parent)
        self.assertEqual(dict(self.environment_of(report))[b"ZALTEN_ONEFILE_DIRECTORY"], directory)

    def test_deep_first_entry_runs_with_its_tree(self):
        app = self.shaped_app(arguments(b"{dir}/lib/data.txt"),
                              entries=[("bin\\probe", probe_bytes()), ("lib\\data.txt", b"data"),
                                       ("lib\\deeper\\more.bin", b"\0" * 10)])
        report = self.run_shaped(app, ["after"])
        exe = pathlib.Path(os.fsdecode(report["exe"][0]))
        self.assertEqual(exe.name, "probe")
        self.assertEqual(exe.parent.name, "bin")
        directory = os.fsencode(exe.parent.parent)
        self.assertEqual(report["arg"], [directory + b"/bin/probe", directory + b"/lib/data.txt", b"after"])

    def test_expanded_texts_within_the_limit(self):
        # The longest argument the format allows, and {dir} many times over
        # (a folder path is 60 to 100 bytes here) staying below the limit.
        longest = b"a" * 4096
        repeated = b"{dir}" * 100
        app = self.shaped_app(arguments(longest, repeated) + variables(b"ONEFILE_T_LONG=" + b"{dir}" * 100))
        report = self.run_shaped(app)
        directory = os.fsencode(pathlib.Path(os.fsdecode(report["exe"][0])).parent)
        self.assertLess(len(directory) * 100, TEXT_LIMIT)
        self.assertEqual(report["arg"][1:], [longest, directory * 100])
        self.assertEqual(dict(self.environment_of(report))[b"ONEFILE_T_LONG"], directory * 100)

    def test_expanded_texts_beyond_the_limit_are_refused(self):
        # 819 times {dir}: 4,095 bytes, at least 40 KiB expanded.
        for name, records in [("argument", arguments(b"ok", b"{dir}" * 819)),
                              ("variable", variables(b"ONEFILE_T=" + b"{dir}" * 819)),
                              ("variable of the longest name", variables(b"N" * 255 + b"=" + b"{dir}" * 819))]:
            with self.subTest(case=name):
                result = self.run_app(self.shaped_app(records))
                self.assertEqual(result.returncode, 1, result)
                self.assertRegex(result.stderr, TOO_LONG)
                self.assertFalse(self.report.exists(), "the program ran")
                self.assertNoTree()

    def test_records_that_break_the_rules_refuse_the_file(self):
        cases = [
            ("argument longer than 4096 bytes", arguments(b"a" * 4097)),
            ("unknown placeholder", arguments(b"{directory}")),
            ("lone closing brace", arguments(b"a}")),
            ("brace left open at the end", arguments(b"{dir}{")),
            ("not UTF-8", arguments(b"\xc0\xaf")),
            ("a surrogate in UTF-8", arguments(b"\xed\xb0\x80")),
            ("zero byte", arguments(b"a\0b")),
            ("variable without '='", variables(b"NAME")),
            ("variable with an empty name", variables(b"=value")),
            ("variable name of 256 bytes", variables(b"N" * 256 + b"=v")),
            ("variable longer than 8192 bytes", variables(b"N=" + b"v" * 8191)),
            ("brace in a variable's value", variables(b"N={x}")),
        ]
        for name, records in cases:
            with self.subTest(case=name):
                result = self.run_app(self.shaped_app(records))
                self.assertEqual(result.returncode, 3, result)
                self.assertRegex(result.stderr, DAMAGED_OPTIONS)
                self.assertFalse(self.report.exists(), "the program ran")
                self.assertNoTree()

    def test_limits_of_the_records_themselves_are_accepted(self):
        app = self.shaped_app(arguments(b"") + variables(b"N" * 255 + b"=", b"B{x}=" + b"v" * (8192 - 5)))
        report = self.run_shaped(app, ["c"], argv0="zero")
        self.assertEqual(report["arg"][1:], [b"", b"c"])
        values = dict(self.environment_of(report))
        self.assertEqual(values[b"N" * 255], b"")
        self.assertEqual(values[b"B{x}"], b"v" * 8187)


@unittest.skipUnless(shutil.which("node"), "node is not installed (scripts/setup installs it)")
class NodeWithAnApp(LinuxLauncherTestCase):
    """A real interpreter that we did not write: the machine's node, packed
    by hand beside an app.js that it is told to run through a fixed
    argument."""

    APP = b"""
const fs = require('fs');
const path = require('path');
console.log(JSON.stringify({
  argv: process.argv.slice(2),
  execPath: process.execPath,
  dirname: __dirname,
  directory: process.env.ZALTEN_ONEFILE_DIRECTORY,
  home: process.env.ONEFILE_T_APP_HOME,
  data: fs.readFileSync(path.join(__dirname, 'lib', 'data.txt'), 'utf8'),
}));
process.exitCode = 7;
"""

    def test_node_runs_app_js_beside_it(self):
        node = pathlib.Path(os.path.realpath(shutil.which("node"))).read_bytes()
        stream = onefile_format.build_entry_stream([("node", node), ("app.js", self.APP),
                                                    ("lib\\data.txt", "donn\u00e9es".encode())])
        block = onefile_format.options_block((ARGUMENT, b"{dir}/app.js"), (ARGUMENT, b"--fixed"),
                                             (VARIABLE, b"ONEFILE_T_APP_HOME={dir}/lib"))
        app = self.write_packed(block + onefile_format.zstd_frame(stream), raw=True)
        result = self.run_app(app, ["caller's", "", "caf\u00e9"], timeout=120)
        self.assertEqual((result.returncode, result.stderr), (7, b""), result)
        seen = json.loads(result.stdout)
        directory = seen["directory"]
        self.assertRegex(directory, "^" + re.escape(str(self.temp_dir)) + r"/onefile_\d+_\d+$")
        self.assertEqual(seen, {"argv": ["--fixed", "caller's", "", "caf\u00e9"],
                                "execPath": directory + "/node", "dirname": directory,
                                "directory": directory, "home": directory + "/lib", "data": "donn\u00e9es"})
        self.assertNoTree()


@unittest.skipUnless(shutil.which("jlink") and shutil.which("javac") and shutil.which("jar"),
                     "no JDK on this machine (scripts/setup installs one)")
class JavaRuntimeWithAJar(LinuxLauncherTestCase):
    """A real tree that we did not write, of the bin/ + lib/ shape: a Java
    runtime made by jlink, whose bin/java finds its libraries through
    $ORIGIN/../lib, packed by hand with bin/java first and told to run a jar
    beside it."""

    HELLO = b"""
public class Hello {
    public static void main(String[] args) {
        System.out.println(String.join("|", args));
        System.out.println(System.getenv("ZALTEN_ONEFILE_DIRECTORY"));
        System.out.println(System.getProperty("java.home"));
        System.exit(9);
    }
}
"""

    def test_java_runs_a_jar_from_its_bin_folder(self):
        with tempfile.TemporaryDirectory(prefix="onefile-jdk-") as work:
            work = pathlib.Path(work)
            runtime = work / "runtime"
            subprocess.run(["jlink", "--add-modules", "java.base", "--output", str(runtime), "--strip-debug",
                            "--no-header-files", "--no-man-pages"], check=True, stdout=subprocess.DEVNULL)
            (work / "Hello.java").write_bytes(self.HELLO)
            subprocess.run(["javac", "-d", str(work / "classes"), str(work / "Hello.java")], check=True)
            jar = runtime / "app" / "hello.jar"
            jar.parent.mkdir()
            subprocess.run(["jar", "--create", "--file", str(jar), "--main-class", "Hello", "-C",
                            str(work / "classes"), "."], check=True)
            files = sorted(p for p in runtime.rglob("*") if p.is_file() and not p.is_symlink())
            program = runtime / "bin" / "java"
            entries = [("bin\\java", program.read_bytes())] + [
                ("\\".join(p.relative_to(runtime).parts), p.read_bytes()) for p in files if p != program]
            stream = onefile_format.build_entry_stream(entries)
        block = onefile_format.options_block((ARGUMENT, b"-jar"), (ARGUMENT, b"{dir}/app/hello.jar"))
        app = self.write_packed(block + onefile_format.zstd_frame(stream), raw=True)
        result = self.run_app(app, ["one", "two words"], timeout=120)
        self.assertEqual((result.returncode, result.stderr), (9, b""), result)
        arguments, directory, home = result.stdout.decode().splitlines()
        self.assertEqual(arguments, "one|two words")
        self.assertRegex(directory, "^" + re.escape(str(self.temp_dir)) + r"/onefile_\d+_\d+$")
        self.assertEqual(home, directory)
        self.assertNoTree()


if __name__ == "__main__":
    unittest.main()
