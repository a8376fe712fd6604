"""Size of the built launchers, and what they carry.

Each launcher must stay under SIZE_CEILING, keep its fixed buffers in .bss
rather than in file-backed zeros, import only system DLLs, and link none of
the runtime machinery it does not use (C99 formatting, C++ exceptions,
iostreams, pthreads). The stripped exes give the sizes, sections and
imports; their unstripped twins (tests/size/CMakeLists.txt) give the symbols.

Paths and tools come from CTest: ONEFILE_OBJDUMP, ONEFILE_NM,
ONEFILE_LAUNCHER[_CONSOLE] and ONEFILE_LAUNCHER[_CONSOLE]_SYMBOLS.
"""

import os
import re
import subprocess
import unittest

# The GUI launcher's goal was 96 KiB, until the frames decoded ahead on
# threads (the pool, its Windows threads and locks, the positional reads and
# the writes straight from a frame: about 3.5 KB) and the removal on threads
# (about 1 KB more) took it to 99,840 bytes: 100 KiB since. The entry files'
# writer thread took it to 101,888. The console one is the same code.
SIZE_CEILING = 102_400

# The launcher's fixed buffers: exe_path, extract_dir and entry_path (4096
# wide characters each), entry_name and launch_path (1024 each) and the
# 32 KiB copy_buffer. In .bss they cost no file bytes.
FIXED_BUFFERS = 3 * 4096 * 2 + 2 * 1024 * 2 + 32768

# Zero bytes in a row that betray a zero-filled array in a file-backed
# section (-fdata-sections puts them there); code and tables have at most a
# few dozen.
ZERO_RUN_LIMIT = 1024

# Initialised data stays small: strings, the decoder's constant tables
# (.rdata: 8,512 bytes once a damaged payload's line names what is wrong).
DATA_SECTION_LIMIT = 12288

# The only DLLs the launcher links; anything else (shell32.dll for a shell
# call, a mingw runtime DLL) is a new dependency to be looked at.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}

UNWANTED_SYMBOLS = [
    ("mingw's C99 printf (about 20 KB)", re.compile(r"__mingw_pformat|__pformat_|__mingw_v?[sf]?n?printf")),
    ("gdtoa float conversion", re.compile(r"gdtoa|_D2A$")),
    ("C++ exception machinery",
     re.compile(r"__cxa_(throw|begin_catch|allocate_exception|rethrow)|__gxx_personality|_Unwind_|"
                r"_GCC_specific_handler|^_ZSt9terminate")),
    ("RTTI", re.compile(r"^_ZTI")),
    ("operator new and delete", re.compile(r"^_Zn[wa]|^_Zd[la]")),
    ("iostreams and locales", re.compile(r"^_ZNSt8ios_base|^_ZSt4c(out|err)|^_ZNSt6locale")),
    ("winpthread", re.compile(r"pthread_")),
    ("emulated thread-local storage", re.compile(r"__emutls")),
]

# Symbols that must be there, or the symbol table is not the launcher's.
EXPECTED_SYMBOLS = ["WinMain", "ZSTD_decompressStream"]

LAUNCHERS = [("GUI", "ONEFILE_LAUNCHER"), ("console", "ONEFILE_LAUNCHER_CONSOLE")]


def tool(name):
    return os.environ.get("ONEFILE_" + name.upper(), "x86_64-w64-mingw32-" + name)


def run_tool(name, *args):
    return subprocess.run([tool(name), *args], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout.decode()


def sections(exe):
    """{name: (size, file offset, flags)} from the section table."""
    found = {}
    lines = run_tool("objdump", "-h", exe).splitlines()
    for line, flag_line in zip(lines, lines[1:]):
        match = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if match:
            flags = {f.strip() for f in flag_line.split(",")}
            found[match.group(1)] = (int(match.group(2), 16), int(match.group(3), 16), flags)
    return found


def loaded(table):
    """The sections that become part of the image (debug info does not)."""
    return {name: entry[0] for name, entry in table.items() if "ALLOC" in entry[2]}


def imported_dlls(exe):
    return re.findall(r"^\s*DLL Name:\s*(\S+)", run_tool("objdump", "-p", exe), re.M)


def defined_symbols(exe):
    symbols = []
    for line in run_tool("nm", exe).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] not in "UuIi":
            symbols.append(parts[2])
    return symbols


def longest_zero_run(data):
    return max((len(run) for run in re.findall(rb"\0+", data)), default=0)


class LauncherSizeTest(unittest.TestCase):
    maxDiff = None

    def launchers(self):
        for label, variable in LAUNCHERS:
            if variable not in os.environ:
                self.fail("%s is not set: run this test through CTest" % variable)
            yield label, os.environ[variable], os.environ[variable + "_SYMBOLS"]

    def test_size_under_ceiling(self):
        for label, exe, _ in self.launchers():
            with self.subTest(launcher=label):
                self.assertLessEqual(os.path.getsize(exe), SIZE_CEILING)

    def test_no_file_backed_zero_buffers(self):
        for label, exe, _ in self.launchers():
            table = sections(exe)
            with open(exe, "rb") as f:
                image = f.read()
            for name, (size, offset, flags) in table.items():
                if "CONTENTS" not in flags:
                    continue
                with self.subTest(launcher=label, section=name):
                    self.assertLess(longest_zero_run(image[offset:offset + size]), ZERO_RUN_LIMIT)
                    if "CODE" not in flags:
                        self.assertLessEqual(size, DATA_SECTION_LIMIT)
            with self.subTest(launcher=label, section=".bss"):
                self.assertIn(".bss", table)
                self.assertNotIn("CONTENTS", table[".bss"][2])
                self.assertGreaterEqual(table[".bss"][0], FIXED_BUFFERS)

    def test_imports_only_system_dlls(self):
        for label, exe, _ in self.launchers():
            with self.subTest(launcher=label):
                dlls = imported_dlls(exe)
                self.assertIn("kernel32.dll", [d.lower() for d in dlls])
                self.assertEqual([d for d in dlls if d.lower() not in SYSTEM_DLLS], [])

    def test_no_unused_runtime_machinery(self):
        for label, exe, twin in self.launchers():
            with self.subTest(launcher=label):
                # The twin is only evidence if it is the same image.
                self.assertEqual(loaded(sections(twin)), loaded(sections(exe)),
                                 "the unstripped twin is not linked like the launcher")
                symbols = set(defined_symbols(twin))
                for expected in EXPECTED_SYMBOLS:
                    self.assertTrue(expected in symbols, "no %s in the symbol table" % expected)
                found = {}
                for machinery, pattern in UNWANTED_SYMBOLS:
                    matches = sorted(s for s in symbols if pattern.search(s))
                    if matches:
                        found[machinery] = matches[:5]
                self.assertEqual(found, {})


if __name__ == "__main__":
    unittest.main()
