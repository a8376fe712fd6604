"""Programs of every shape under Wine: the first entry runs wherever it is in
the tree; fixed arguments make the command line the program's quoted path,
the arguments quoted as the runtime splits them and the caller's own
arguments verbatim; every program gets ZALTEN_ONEFILE_DIRECTORY, and the
payload's variables follow it, with {dir} expanded. Payloads are built with
onefile_format, not with the packer."""

import json
import re
import unittest

import onefile_format as fmt
import wine
from extraction_fixtures import append_on_start, extract_dir_units
from launcher_outcomes import PROBE_EXIT, PROBE_RUNS, REMOVED, Outcome, check_outcome, launch

ARGUMENT = 0x0002
VARIABLE = 0x0003
LIST_VARIABLE = 0x0007
PREPEND, APPEND = 1, 2
COMMAND_LINE_CAPACITY = 32767


def too_long(what: str) -> Outcome:
    return Outcome(1, b"", ("Error, %s is longer than 32767 characters once {dir} is expanded; nothing was started.\r\n"
                            % what).encode(), REMOVED)


def setUpModule():
    global LAUNCHER, PROBE
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    PROBE = wine.read_file(wine.PROBE)


def shaped_payload(records, entries=None) -> bytes:
    """The stream region's bytes: an options block of records, then the
    probe (or entries)."""
    stream = fmt.build_entry_stream(entries or [("probe.exe", PROBE)])
    return fmt.options_block(*records) + wine.zstd_frame(stream)


def expand(text: str, directory: str) -> str:
    """text with {dir} as directory and {{, }} as one brace."""
    return re.sub(r"\{dir\}|\{\{|\}\}", lambda m: directory if m.group() == "{dir}" else m.group()[0], text)


def argv_of(report):
    return [wine.units_from_hex(report["argv%d" % i]) for i in range(int(report["argc"]))]


class ProgramShapes(unittest.TestCase):

    def run_shaped(self, records, *, entries=None, caller=None, actions="argv cmdline", outcome=PROBE_RUNS,
                   windows_env=None):
        """Runs the probe behind records with the caller's command line
        caller (a function of the exe's Wine path; default: the path
        quoted) and more variables windows_env; returns the run and the
        probe's report."""
        scratch = wine.scratch_for(self)
        exe = scratch.file("app.exe")
        options = {}
        if caller is not None:
            options["command_line"] = caller(wine.wine_path(exe))
        if windows_env is not None:
            options["windows_env"] = windows_env
        run, report_path = launch(scratch, fmt.write_payload(LAUNCHER, shaped_payload(records, entries), raw=True),
                                  probe_actions=actions, **options)
        check_outcome(self, run, outcome, scratch, report_path)
        return run, wine.probe_report(report_path)

    def directory_of(self, report):
        return report["exe"].rsplit("\\", 1)[0]

    def test_quoting_table(self):
        table = ["plain", "two words", "tab\there", "", 'say "hi"', '"', "back\\slash", "ends with a backslash\\",
                 "space and backslash \\", "two before a quote \\\\\"x", "three\\\\\\",
                 "caf\u00e9 \u65e5\u672c \U0001F600", "{dir}\\sub dir\\file", "--home={dir}", "{{literal}}"]
        caller_args = ["c1", "", 'c "2"', "c3\\", "d\u00e9j\u00e0 vu"]
        run, report = self.run_shaped([(ARGUMENT, text.encode()) for text in table],
                                      caller=lambda exe: wine.command_line(exe, *caller_args))
        directory = self.directory_of(report)
        self.assertEqual(argv_of(report), [report["exe"]] + [expand(text, directory) for text in table] + caller_args)

    def test_callers_arguments_are_passed_verbatim(self):
        # Command lines after the program name, each run both directly (the
        # probe) and packed with one fixed argument: the program must split
        # the same arguments from both, and get the caller's text itself.
        rests = [
            "",
            " ",
            '  a  "b c" d\\"e ""f"" \\\\"g h\\\\" ',
            '\t"tab first"\tx',
            ' \u65e5\u672c "\U0001F600 x" \\\\server\\"q" "unterminated \\',
        ]
        for rest in rests:
            with self.subTest(rest=rest):
                def line(exe):
                    return '"' + exe + '"' + rest
                run, packed = self.run_shaped([(ARGUMENT, b"fixed one")], caller=line)
                launch_path = packed["exe"]
                self.assertEqual(wine.units_from_hex(packed["cmdline"]), '"%s" "fixed one"%s' % (launch_path, rest))
                scratch = wine.scratch_for(self)
                report_path = scratch.file("direct.txt")
                wine.run(wine.PROBE, line(wine.wine_path(wine.PROBE)),
                         env={"ONEFILE_PROBE": "out=%s argv" % wine.wine_path(report_path)})
                direct = wine.probe_report(report_path)
                self.assertEqual(argv_of(packed)[2:], argv_of(direct)[1:])

    def test_program_name_ends_as_the_runtime_reads_it(self):
        # The runtime's program name runs to the first space or tab outside
        # quotes: here 'app.exex', so 'x' is not an argument of the caller's.
        run, report = self.run_shaped([(ARGUMENT, b"fixed")],
                                      caller=lambda exe: '"' + exe + '"x  "y z" ')
        self.assertEqual(wine.units_from_hex(report["cmdline"]), '"%s" fixed  "y z" ' % report["exe"])
        self.assertEqual(argv_of(report)[1:], ["fixed", "y z"])

    def test_without_argument_records_the_command_line_is_unchanged(self):
        for name, records in [("variables only", [(VARIABLE, b"ONEFILE_T_A=1")]),
                              ("format record only", [(0x8001, b"onefile-pack 0.1.0")]), ("no records", [])]:
            with self.subTest(case=name):
                line = []

                def caller(exe):
                    line.append('"%s" a "b c" ""  \\"' % exe)
                    return line[0]
                run, report = self.run_shaped(records, caller=caller)
                self.assertEqual(wine.units_from_hex(report["cmdline"]), line[0])

    def test_directory_variable_and_variables_in_order(self):
        names = ["ZALTEN_ONEFILE_DIRECTORY", "ONEFILE_T_A", "ONEFILE_T_B", "ONEFILE_T_\u00c9", "ONEFILE_T_C"]
        records = [(VARIABLE, text.encode()) for text in
                   ["ONEFILE_T_A={dir}\\lib", "ONEFILE_T_B=", "ONEFILE_T_A=again;{dir}",
                    "ONEFILE_T_\u00c9={{\u65e5\u672c}}", "ONEFILE_T_C=x=y", "ZALTEN_ONEFILE_DIRECTORY={dir}\\x",
                    # check_outcome holds the probe's parent variable to the
                    # launcher's pid.
                    "ZALTEN_ONEFILE_PARENT=forged"]]
        run, report = self.run_shaped(records, actions=" ".join("env=" + n for n in names))
        directory = self.directory_of(report)
        seen = {name: wine.units_from_hex(report["env:" + name]) for name in names}
        self.assertEqual(seen, {"ZALTEN_ONEFILE_DIRECTORY": directory + "\\x", "ONEFILE_T_A": "again;" + directory,
                                "ONEFILE_T_B": "", "ONEFILE_T_\u00c9": "{\u65e5\u672c}", "ONEFILE_T_C": "x=y"})

    def test_list_variables_join_the_callers_value(self):
        # The caller's value (None: unset), the mode, and what the program
        # sees: ';' between, and nothing but the value for an unset or
        # empty one. Windows names are not case-sensitive: "Onefile_T_L"
        # is the caller's ONEFILE_T_L.
        cases = [(None, PREPEND, "{dir}\\bin"), ("", PREPEND, "{dir}\\bin"),
                 ("C:\\a;C:\\b", PREPEND, "{dir}\\bin;C:\\a;C:\\b"),
                 (None, APPEND, "{dir}\\bin"), ("", APPEND, "{dir}\\bin"),
                 ("C:\\a;C:\\b", APPEND, "C:\\a;C:\\b;{dir}\\bin"), (";", APPEND, ";;{dir}\\bin"),
                 ("\u00e9\u65e5 \U0001F600", PREPEND, "{dir}\\bin;\u00e9\u65e5 \U0001F600")]
        for caller, mode, expected in cases:
            with self.subTest(caller=caller, mode=mode):
                records = [(LIST_VARIABLE, bytes([mode]) + b"Onefile_T_L={dir}\\bin")]
                run, report = self.run_shaped(records, actions="env=ONEFILE_T_L",
                                              windows_env=None if caller is None else {"ONEFILE_T_L": caller})
                self.assertEqual(wine.units_from_hex(report["env:ONEFILE_T_L"]),
                                 expected.replace("{dir}", self.directory_of(report)))

    def test_list_variables_in_order_with_the_variables(self):
        records = [(VARIABLE, b"ONEFILE_T_L=a"), (LIST_VARIABLE, b"\x02ONEFILE_T_L=b"),
                   (LIST_VARIABLE, b"\x01ONEFILE_T_L={{c}}"), (VARIABLE, b"ONEFILE_T_E="),
                   (LIST_VARIABLE, b"\x02ONEFILE_T_E={dir}"), (LIST_VARIABLE, b"\x01ONEFILE_T_K=k"),
                   (LIST_VARIABLE, b"\x02ONEFILE_T_N=")]
        names = ["ONEFILE_T_L", "ONEFILE_T_E", "ONEFILE_T_K", "ONEFILE_T_N"]
        run, report = self.run_shaped(records, actions=" ".join("env=" + n for n in names),
                                      windows_env={"ONEFILE_T_L": "from the caller", "ONEFILE_T_K": "kept",
                                                   "ONEFILE_T_N": "n"})
        seen = [wine.units_from_hex(report["env:" + name]) for name in names]
        self.assertEqual(seen, ["{c};a;b", self.directory_of(report), "k;kept", "n;"])

    def test_list_variable_joined_past_the_limit_is_refused(self):
        # The value and the caller's, with ';', at the 32,767 characters of
        # a variable (its terminator included), and one past it.
        value = "v" * 8000
        caller_at_limit = COMMAND_LINE_CAPACITY - 1 - len(value) - 1
        joined_too_long = too_long("a variable of the payload")
        for mode in (PREPEND, APPEND):
            for past, outcome in [(0, PROBE_RUNS), (1, joined_too_long)]:
                with self.subTest(mode=mode, past=past):
                    caller = "c" * (caller_at_limit + past)
                    run, report = self.run_shaped([(LIST_VARIABLE, bytes([mode]) + b"ONEFILE_T_L=" + value.encode())],
                                                  actions="env=ONEFILE_T_L", outcome=outcome,
                                                  windows_env={"ONEFILE_T_L": caller})
                    if outcome is PROBE_RUNS:
                        joined = [value, caller]
                        self.assertEqual(wine.units_from_hex(report["env:ONEFILE_T_L"]),
                                         ";".join(joined if mode == PREPEND else joined[::-1]))

    def test_every_program_gets_the_directory(self):
        scratch = wine.scratch_for(self)
        payload = fmt.write_payload(LAUNCHER, fmt.build_entry_stream([("probe.exe", PROBE)]))
        run, report_path = launch(scratch, payload, probe_actions="env=ZALTEN_ONEFILE_DIRECTORY")
        check_outcome(self, run, PROBE_RUNS, scratch, report_path)
        report = wine.probe_report(report_path)
        # check_outcome has found the probe's folder to be the run's own.
        self.assertEqual(wine.units_from_hex(report["env:ZALTEN_ONEFILE_DIRECTORY"]), self.directory_of(report))

    def test_deep_first_entry_runs_with_its_tree(self):
        scratch = wine.scratch_for(self)
        entries = [("bin\\probe.exe", PROBE), ("lib\\data.txt", b"data"), ("lib\\deeper\\more.bin", b"\0" * 10)]
        payload = fmt.write_payload(LAUNCHER, shaped_payload([(ARGUMENT, b"{dir}\\lib\\data.txt")], entries),
                                    raw=True)
        run, report_path = launch(scratch, payload, probe_actions="argv read=..\\lib\\data.txt")
        self.assertEqual((run.exit_code, run.stderr), (PROBE_EXIT, b""))
        report = wine.probe_report(report_path)
        bin_dir = report["exe"].rsplit("\\", 1)[0]
        self.assertTrue(bin_dir.endswith("\\bin"), bin_dir)
        self.assertEqual(argv_of(report), [report["exe"], bin_dir[:-4] + "\\lib\\data.txt"])
        self.assertEqual(report["read:..\\lib\\data.txt"], b"data".hex())
        self.assertEqual(wine.extraction_dirs(run, scratch.temp), [])

    def test_command_line_at_its_limit(self):
        # The caller's part is fixed before the run; the fixed arguments are
        # made once the launcher's pid, and so its folder's name, is known,
        # to bring the whole line to exactly the limit, or one unit past it.
        caller_units = 20000
        for past, outcome in [(0, PROBE_RUNS), (1, too_long("the program's command line"))]:
            with self.subTest(units=COMMAND_LINE_CAPACITY - 1 + past):
                scratch = wine.scratch_for(self)
                exe = scratch.file("app.exe")
                wine.write_file(exe, LAUNCHER, executable=True)
                line = '"%s" %s' % (wine.wine_path(exe), "y" * caller_units)

                def payload(pid, past=past, temp=scratch.temp):
                    # The program's full path: the temporary path's own
                    # separator is not repeated.
                    launch_path = extract_dir_units(temp, pid) - 1 + len("\\probe.exe")
                    budget = COMMAND_LINE_CAPACITY - 1 + past - (2 + launch_path) - (1 + caller_units)
                    count = -(-budget // 4001)
                    sizes = [(budget - count) // count + (i < (budget - count) % count) for i in range(count)]
                    return fmt.write_payload(LAUNCHER, shaped_payload([(ARGUMENT, b"x" * s) for s in sizes]),
                                             raw=True)[len(LAUNCHER):]
                run, report_path = launch(scratch, LAUNCHER, probe_actions="cmdline", command_line=line,
                                          before_resume=append_on_start(exe, payload))
                check_outcome(self, run, outcome, scratch, report_path)
                if outcome is PROBE_RUNS:
                    child_line = wine.units_from_hex(wine.probe_report(report_path)["cmdline"])
                    self.assertEqual(len(child_line), COMMAND_LINE_CAPACITY - 1)
                    self.assertTrue(child_line.endswith(" " + "y" * caller_units))

    def test_variable_beyond_the_limit_is_refused(self):
        # 1,600 times {dir}: at least 80,000 units expanded.
        self.run_shaped([(VARIABLE, b"ONEFILE_T=" + b"{dir}" * 1600)], outcome=too_long("a variable of the payload"))

    def test_argument_beyond_the_limit_is_refused(self):
        self.run_shaped([(ARGUMENT, b"{dir}" * 819)], outcome=too_long("the program's command line"))


class NodeUnderWine(unittest.TestCase):
    """A real interpreter that we did not write: node for Windows, packed by
    hand beside an app.js that it is told to run through a fixed argument.
    Node refuses to start unless Windows says it is version 10, so it runs in
    a prefix of its own that says so."""

    APP = b"""
const fs = require('fs');
const path = require('path');
const result = JSON.stringify({
  argv: process.argv.slice(2),
  execPath: process.execPath,
  dirname: __dirname,
  directory: process.env.ZALTEN_ONEFILE_DIRECTORY,
  home: process.env.ONEFILE_T_APP_HOME,
  data: fs.readFileSync(path.join(__dirname, 'lib', 'data.txt'), 'utf8'),
});
fs.writeFileSync(process.env.ONEFILE_T_OUT, result);
process.exitCode = 7;
"""

    def setUp(self):
        self.node = wine.node_for_windows()
        self.env = wine.windows_10_environment()

    def test_node_runs_app_js_beside_it(self):
        scratch = wine.scratch_for(self)
        stream = fmt.build_entry_stream([("node.exe", wine.read_file(self.node)), ("app.js", self.APP),
                                         ("lib\\data.txt", "donn\u00e9es".encode())])
        block = fmt.options_block((ARGUMENT, b"{dir}\\app.js"), (ARGUMENT, b"--fixed value"),
                                  (VARIABLE, b"ONEFILE_T_APP_HOME={dir}\\lib"))
        exe = wine.write_file(scratch.file("app.exe"), fmt.write_payload(
            wine.read_file(wine.LAUNCHER_CONSOLE), block + wine.zstd_frame(stream), raw=True), executable=True)
        caller = ["caller's", "", "caf\u00e9", 'q"uote', "back\\"]
        # The result goes to a file: what a console child's standard handles
        # are under the runner is not the question here.
        result = scratch.file("result.json")
        run = wine.run(exe, wine.command_line(wine.wine_path(exe), *caller), temp_dir=scratch.temp, env=self.env,
                       windows_env={"ONEFILE_T_OUT": wine.wine_path(result)}, timeout=180)
        self.assertEqual((run.exit_code, run.stderr), (7, b""), run)
        seen = json.loads(wine.read_file(result))
        directory = seen["directory"]
        self.assertRegex(directory, r"\\onefile_\d+_\d+$")
        self.assertEqual(seen, {"argv": ["--fixed value", *caller], "execPath": directory + "\\node.exe",
                                "dirname": directory, "directory": directory, "home": directory + "\\lib",
                                "data": "donn\u00e9es"})
        self.assertEqual(wine.extraction_dirs(run, scratch.temp), [])


if __name__ == "__main__":
    unittest.main()
