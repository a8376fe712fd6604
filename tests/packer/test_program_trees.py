"""Programs of every shape packed with one command each and run as they run
unpacked: a Java runtime made by jlink (bin/java, RPATH $ORIGIN/../lib)
packed with --root and told to run a jar; Debian's node running an app.js
through --arg, with npm's clutter left out by --exclude; a bin/lib program of
our own whose RUNPATH or RPATH is $ORIGIN/../lib; Debian's python3 finding
its application through a variable that names the unpacked folder; and
node for Windows running an app.js under Wine. Without --root, the bin/lib
programs get a warning that names their search path."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import wine
from packer_testing import HOST_BUILD_DIR, PackerTestCase, make_tree, run_packer

PACKER = HOST_BUILD_DIR / "onefile-pack"
RUN_TREE = re.compile(r"^/.*/onefile_\d+_\d+$")


def origin_warning(tag, entry, folder):
    return ("onefile-pack: warning: the program's %s names '%s', which lies outside the packed root '%s': the "
            "libraries there will be missing; pack the whole tree with --root" % (tag, entry, folder))


class ProgramTrees(PackerTestCase):
    def pack_tree(self, program, *options):
        output = self.tmp / "packed"
        result = run_packer("-o", output, "--level", "1", *options, program, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output, result.stderr.splitlines()

    def run_packed(self, output, *args, env=None):
        run = subprocess.run([str(output), *args], env=dict(os.environ, TMPDIR=str(self.tmp), **(env or {})),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("onefile_")], [])
        return run

    @unittest.skipUnless(shutil.which("jlink") and shutil.which("javac") and shutil.which("jar"),
                         "no JDK on this machine (scripts/setup installs one)")
    def test_java_runtime_with_root_runs_a_jar(self):
        runtime = self.tmp / "jdk"
        subprocess.run(["jlink", "--add-modules", "java.base", "--output", str(runtime), "--strip-debug",
                        "--no-header-files", "--no-man-pages"], check=True, stdout=subprocess.DEVNULL)
        (self.tmp / "Hello.java").write_text(
            "public class Hello { public static void main(String[] a) {"
            " System.out.println(String.join(\"|\", a));"
            " System.out.println(System.getProperty(\"java.home\"));"
            " System.out.println(System.getenv(\"ZALTEN_ONEFILE_DIRECTORY\")); System.exit(9); } }")
        subprocess.run(["javac", "-d", str(self.tmp / "classes"), str(self.tmp / "Hello.java")], check=True)
        (runtime / "app").mkdir()
        subprocess.run(["jar", "--create", "--file", str(runtime / "app" / "hello.jar"), "--main-class", "Hello",
                        "-C", str(self.tmp / "classes"), "."], check=True)
        java = runtime / "bin" / "java"
        unpacked = subprocess.run([str(java), "-jar", str(runtime / "app" / "hello.jar"), "one", "two words"],
                                  stdout=subprocess.PIPE, check=False)
        self.assertEqual(unpacked.returncode, 9)

        output, lines = self.pack_tree(java, "--root", runtime, "--arg", "-jar", "--arg", "{dir}/app/hello.jar")
        self.assertEqual([line for line in lines if "warning" in line], [])
        run = self.run_packed(output, "one", "two words")
        self.assertEqual((run.returncode, run.stderr), (9, b""))
        arguments, home, directory = run.stdout.decode().splitlines()
        self.assertEqual(arguments, "one|two words")
        self.assertRegex(directory, RUN_TREE)
        self.assertEqual(home, directory)

        # bin/ alone: packed as before, with the warning that says why it
        # will not start.
        output, lines = self.pack_tree(java)
        self.assertIn(origin_warning("RPATH", "$ORIGIN/../lib", runtime / "bin"), lines)
        run = self.run_packed(output, "-version")
        self.assertEqual(run.returncode, 127)
        self.assertIn(b"libjli.so", run.stderr)

    @unittest.skipUnless(shutil.which("node"), "node is not installed (scripts/setup installs it)")
    def test_node_runs_an_app_js_beside_it(self):
        app = self.tmp / "app"
        make_tree(app, {
            "app.js": b"const m = require('./node_modules/greet');\n"
                      b"console.log(JSON.stringify({argv: process.argv.slice(2), execPath: process.execPath,"
                      b" dirname: __dirname, greeting: m.greet(), mode: process.env.APP_MODE}));\n",
            "node_modules/greet/index.js": b"exports.greet = () => 'hello';\n",
            "node_modules/greet/README.md": b"docs" * 1000,
            "node_modules/greet/test/test.js": b"tests" * 1000,
            "node_modules/.cache/blob": os.urandom(200000),
        })
        shutil.copy2(os.path.realpath(shutil.which("node")), app / "node")
        output, lines = self.pack_tree(app / "node", "--arg", "{dir}/app.js", "--env", "APP_MODE=packed",
                                       "--exclude", "**/.cache", "--exclude", "node_modules/**/*.md",
                                       "--exclude", "node_modules/*/test")
        self.assertIn(", 3 files left out by --exclude;", lines[-1])
        run = self.run_packed(output, "caller's", "", "caf\u00e9")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        seen = json.loads(run.stdout)
        directory = seen["dirname"]
        self.assertRegex(directory, RUN_TREE)
        self.assertEqual(seen, {"argv": ["caller's", "", "caf\u00e9"], "execPath": directory + "/node",
                                "dirname": directory, "greeting": "hello", "mode": "packed"})

    def test_bin_lib_program_of_our_own(self):
        source = self.tmp / "src"
        make_tree(source, {
            "greet.c": b'#include <stdio.h>\nvoid greet(const char *who) { printf("hello, %s\\n", who); }\n',
            "main.c": b"void greet(const char *);\nint main(int c, char **v) { greet(c > 1 ? v[1] : \"nobody\");"
                      b" return 5; }\n"})
        for tag, dtags in (("RUNPATH", "--enable-new-dtags"), ("RPATH", "--disable-new-dtags")):
            with self.subTest(tag=tag):
                tree = self.tmp / ("tree-" + tag)
                (tree / "bin").mkdir(parents=True)
                (tree / "lib").mkdir()
                subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(tree / "lib" / "libgreet.so"),
                                str(source / "greet.c")], check=True)
                subprocess.run(["gcc", "-o", str(tree / "bin" / "greet"), str(source / "main.c"),
                                "-L" + str(tree / "lib"), "-lgreet", "-Wl," + dtags + ",-rpath,$ORIGIN/../lib"],
                               check=True)
                unpacked = subprocess.run([str(tree / "bin" / "greet"), "world"], stdout=subprocess.PIPE)
                self.assertEqual((unpacked.returncode, unpacked.stdout), (5, b"hello, world\n"))
                output, lines = self.pack_tree(tree / "bin" / "greet", "--root", tree)
                self.assertEqual([line for line in lines if "warning" in line], [])
                run = self.run_packed(output, "world")
                self.assertEqual((run.returncode, run.stdout, run.stderr), (5, b"hello, world\n", b""))
                _, lines = self.pack_tree(tree / "bin" / "greet")
                self.assertIn(origin_warning(tag, "$ORIGIN/../lib", tree / "bin"), lines)

    def test_interpreter_finds_its_application_through_a_variable(self):
        python = pathlib.Path(os.path.realpath(sys.executable))
        tree = self.tmp / "py"
        make_tree(tree, {"app/greeting.py": b"import os, sys, json\n"
                                            b"print(json.dumps({'argv': sys.argv[1:], 'file': __file__,"
                                            b" 'directory': os.environ['ZALTEN_ONEFILE_DIRECTORY'],"
                                            b" 'path': os.environ['PYTHONPATH']}))\n"})
        (tree / "bin").mkdir()
        shutil.copy2(python, tree / "bin" / "python3")
        output, _ = self.pack_tree(tree / "bin" / "python3", "--root", tree, "--env", "PYTHONPATH={dir}/app",
                                   "--arg", "-m", "--arg", "greeting")
        run = self.run_packed(output, "x", "{dir}")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        seen = json.loads(run.stdout)
        directory = seen["directory"]
        self.assertRegex(directory, RUN_TREE)
        self.assertEqual(seen, {"argv": ["x", "{dir}"], "file": directory + "/app/greeting.py",
                                "directory": directory, "path": directory + "/app"})

    def test_script_is_a_linux_program(self):
        # The kernel names the script to its interpreter by the launcher's
        # descriptor (/dev/fd/N/run.sh): its folder still holds its files.
        make_tree(self.tmp / "tool", {"run.sh": b"#!/bin/sh\necho \"$@\"; cat \"$(dirname \"$0\")/data\"\n"
                                                b"cmp \"$0\" \"$ZALTEN_ONEFILE_DIRECTORY/run.sh\" && echo same\n",
                                      "data": b"data\n"})
        (self.tmp / "tool" / "run.sh").chmod(0o755)
        output, lines = self.pack_tree(self.tmp / "tool" / "run.sh")
        self.assertIn("Linux launcher: the program is a script ('#!')", lines[-1])
        run = self.run_packed(output, "a b")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout, b"a b\ndata\nsame\n")


class NodeForWindows(unittest.TestCase):
    """npm's node for Windows packed by the host packer with --root and
    --arg, run by the console launcher under Wine in a prefix that says
    Windows 10."""

    def test_node_runs_an_app_js_beside_it(self):
        node = wine.node_for_windows()
        env = wine.windows_10_environment()
        scratch = wine.scratch_for(self)
        tree = pathlib.Path(scratch.file("tree"))
        make_tree(tree, {"bin/node.exe": pathlib.Path(node).read_bytes(),
                         "app/app.js": b"const fs = require('fs');\n"
                                       b"fs.writeFileSync(process.env.ONEFILE_T_OUT, JSON.stringify({"
                                       b"argv: process.argv.slice(2), execPath: process.execPath,"
                                       b" dirname: __dirname, home: process.env.APP_HOME}));\n"
                                       b"process.exitCode = 7;\n",
                         "app/node_modules/.cache/x": b"x"})
        exe = scratch.file("app.exe")
        result = run_packer("-q", "-o", exe, "--level", "1", "--root", tree, "--arg", "{dir}\\app\\app.js",
                            "--env", "APP_HOME={dir}\\app", "--exclude", "**/.cache", tree / "bin" / "node.exe",
                            timeout=600)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        out = scratch.file("result.json")
        caller = ["caller's", "", "caf\u00e9", 'q"uote', "back\\"]
        run = wine.run(exe, wine.command_line(wine.wine_path(exe), *caller), temp_dir=scratch.temp, env=env,
                       windows_env={"ONEFILE_T_OUT": wine.wine_path(out)}, timeout=180)
        self.assertEqual((run.exit_code, run.stderr), (7, b""), run)
        seen = json.loads(wine.read_file(out))
        directory = seen["home"][:-len("\\app")]
        self.assertRegex(directory, r"\\onefile_\d+_\d+$")
        self.assertEqual(seen, {"argv": caller, "execPath": directory + "\\bin\\node.exe",
                                "dirname": directory + "\\app", "home": directory + "\\app"})
        self.assertEqual(wine.extraction_dirs(run, scratch.temp), [])
