"""The benchmark's two corpora, generated reproducibly from the machine's own
files with a fixed seed (the same machine gives the same bytes; the digest in
the manifest tells whether two runs used the same corpus).

A, application-like: about 200 MB in about 2,000 files in a few hundred
   folders up to 4 levels deep. Many small text files (under 32 KB, from
   /usr/share), a few hundred files of 32 KB to 1 MB (/usr/lib and
   /usr/share), and a few dozen binaries of 1 to 16 MB (/usr/lib), each a
   real file copied whole, so that the mix compresses like real programs do.
B, one file of 256 MiB of mixed content: pieces of 64 KiB to 4 MiB of real
   binaries and texts one after the other.

The trivial program is the first entry of both, as PROGRAM_NAME at the top.
"""

import hashlib
import json
import os
import random
import re
import shutil

SEED = 20261218
# Bump when the generator changes, so that old corpora are made anew.
VERSION = 1

PROGRAM_NAME = "App.exe"

A_TARGET_BYTES = 200_000_000
A_SMALL_FILES = 1_680
A_MEDIUM_FILES = 300
A_FOLDERS = 300
A_MAX_DEPTH = 4
B_BYTES = 256 * 1024 * 1024

SMALL_MAX = 32 * 1024
MEDIUM_MAX = 1024 * 1024
LARGE_MAX = 16 * 1024 * 1024

# Already compressed: a real program ships few of them among its small files.
_COMPRESSED = re.compile(r"\.(gz|xz|bz2|zst|lz4|lzma|zip|jar|png|jpe?g|gif|mo|woff2?)$", re.I)
_DEVICE = re.compile(r"^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)", re.I)
_FOLDER_WORDS = ["bin", "lib", "share", "data", "plugins", "modules", "locale", "resources", "icons",
                 "themes", "fonts", "docs", "scripts", "config", "assets", "platforms", "styles",
                 "translations", "templates", "shaders", "audio", "extensions", "runtime", "tools"]


def _regular_files(top, low, high):
    """(path, size) of the regular files below top with low <= size < high,
    in a fixed order (links are skipped: they would duplicate content)."""
    found = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            try:
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                size = os.path.getsize(path)
                if low <= size < high and os.access(path, os.R_OK):
                    found.append((path, size))
            except OSError:
                continue
    return found


class _Sources:
    """The machine's files by size class, listed once."""

    def __init__(self):
        lib_all = _regular_files("/usr/lib", 1, LARGE_MAX)
        share_all = _regular_files("/usr/share", 1, LARGE_MAX)
        self.small_text = [f for f in share_all if f[1] < SMALL_MAX and not _COMPRESSED.search(f[0])]
        self.medium = [f for f in lib_all + share_all if SMALL_MAX <= f[1] < MEDIUM_MAX]
        self.large = [f for f in lib_all if f[1] >= MEDIUM_MAX]
        self.pieces = [f for f in lib_all + share_all if f[1] >= 64 * 1024]
        for name, pool, least in (("small texts", self.small_text, A_SMALL_FILES),
                                  ("medium files", self.medium, A_MEDIUM_FILES),
                                  ("large binaries", self.large, 10)):
            if len(pool) < least:
                raise RuntimeError("corpus: the machine has only %d %s to copy, %d needed"
                                   % (len(pool), name, least))


def _windows_name(name, taken):
    """name made safe for Windows and unique (case-insensitively) among taken."""
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", name)[-60:].rstrip(". ") or "file"
    if _DEVICE.match(name):
        name = "x" + name
    candidate, n = name, 1
    while candidate.lower() in taken:
        n += 1
        candidate = "%d_%s" % (n, name)
    taken.add(candidate.lower())
    return candidate


def _folders(rng):
    """A_FOLDERS relative folder paths, up to A_MAX_DEPTH deep."""
    folders = [""]
    children = {"": set()}
    for i in range(A_FOLDERS):
        # The first dozen are top-level; later ones hang anywhere not too deep.
        parents = [f for f in folders if (f == "") == (i < 12) and f.count("/") < A_MAX_DEPTH - 1]
        parent = rng.choice(parents)
        name = _windows_name("%s%d" % (rng.choice(_FOLDER_WORDS), rng.randrange(100)), children[parent])
        path = parent + "/" + name if parent else name
        folders.append(path)
        children[path] = set()
    return folders, children


def _digest_tree(top):
    """sha256 over the relative paths and contents, the program left out."""
    digest = hashlib.sha256()
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if root == top and name == PROGRAM_NAME:
                continue
            digest.update(os.path.relpath(path, top).encode() + b"\0")
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
    return digest.hexdigest()


def _write_a(top, sources, rng):
    folders, children = _folders(rng)
    small = rng.sample(sources.small_text, A_SMALL_FILES)
    medium = rng.sample(sources.medium, A_MEDIUM_FILES)
    total = sum(s for _, s in small) + sum(s for _, s in medium)
    large = []
    for path, size in rng.sample(sources.large, len(sources.large)):
        if total >= A_TARGET_BYTES:
            break
        if total + size <= A_TARGET_BYTES + MEDIUM_MAX:
            large.append((path, size))
            total += size
    chosen = small + medium + large
    rng.shuffle(chosen)
    for source, _ in chosen:
        folder = rng.choice(folders)
        name = _windows_name(os.path.basename(source), children[folder])
        target = os.path.join(top, folder, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
    return {"files": 1 + len(chosen), "small": len(small), "medium": len(medium), "large": len(large),
            "folders": len(folders) - 1}


def _write_b(top, sources, rng):
    left = B_BYTES
    with open(os.path.join(top, "data.bin"), "wb") as out:
        while left:
            path, size = rng.choice(sources.pieces)
            length = min(left, rng.randrange(64 * 1024, 4 * 1024 * 1024 + 1), size)
            with open(path, "rb") as f:
                f.seek(rng.randrange(size - length + 1))
                piece = f.read(length)
            out.write(piece)
            left -= len(piece)
    return {"files": 2}


def ensure(work, which, program):
    """Makes corpus which ("a" or "b") below work unless it is there already,
    with program as its first entry, and returns its manifest: the folder,
    PROGRAM_NAME's path, file count, total bytes, digest."""
    top = os.path.join(work, "corpus-" + which)
    manifest_path = top + ".json"
    manifest = None
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
        if manifest.get("version") != VERSION or manifest.get("seed") != SEED or not os.path.isdir(top):
            manifest = None
    program_path = os.path.join(top, PROGRAM_NAME)
    if manifest is None:
        print("bench: generating corpus %s in %s" % (which.upper(), top), flush=True)
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        rng = random.Random("%d-%s" % (SEED, which))
        manifest = (_write_a if which == "a" else _write_b)(top, _Sources(), rng)
        manifest.update(version=VERSION, seed=SEED, digest=_digest_tree(top))
        with open(manifest_path, "w") as f:
            json.dump(manifest, f, indent=1)
    # Always the current build of the program (not part of the digest).
    shutil.copyfile(program, program_path)
    manifest["folder"] = top
    manifest["program"] = program_path
    manifest["bytes"] = sum(os.path.getsize(os.path.join(r, n)) for r, _, names in os.walk(top) for n in names)
    return manifest
