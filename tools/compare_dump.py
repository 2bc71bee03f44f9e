"""Compares the text of `quorvel dump` at a git revision with the working tree's, for every file
of the corpus and every layout: a check that a change to the dump left its output unchanged.

Usage: PYTHONPATH=src python3 tools/compare_dump.py [--revision REV] [DIR...]

The package of REV (default main) is taken with `git archive` into a temporary directory,
beside a copy of the compiled module that the working tree imports (so an older revision must
call only functions the module still has). Each side dumps every file under DIRs (default the
corpus and corpus-edition3 of ../shared) in one process per side, in each layout (the default,
--per-subset, --json, --json=columns, and --subset 2 and --message 2 of the default and of
--json=columns), with what it writes to standard output and standard error and its exit
status. Prints each difference (file, layout and the first line that differs) and exits with 1
when there is any.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SHARED = REPO.parent / "shared"
LAYOUTS = [[], ["--per-subset"], ["--json"], ["--json=columns"], ["--subset", "2"],
           ["--subset", "2", "--json=columns"], ["--message", "2"],
           ["--message", "2", "--json=columns"]]

# Run in each side's interpreter: dumps every file in every layout into OUT/<n>.out, .err and
# .status, as `quorvel dump` run from the command line would (search path as the user has it).
DRIVER = r"""
import io, json, sys
from quorvel import cli
files, layouts, out = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
number = 0
for path in files:
    for layout in layouts:
        stdout = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", newline="")
        stderr = io.StringIO()
        sys.stdout, sys.stderr = stdout, stderr
        try:
            status = cli.main(["dump", "--no-progress", *layout, path])
        finally:
            sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        stdout.flush()
        with open(f"{out}/{number}.out", "wb") as sink:
            sink.write(stdout.buffer.getvalue())
        with open(f"{out}/{number}.err", "w") as sink:
            sink.write(f"{status}\n{stderr.getvalue()}")
        number += 1
"""


def dump_all(python_path: Path, files: list[str], out: Path) -> None:
    env = {**os.environ, "PYTHONPATH": str(python_path)}
    subprocess.run([sys.executable, "-c", DRIVER, json.dumps(files), json.dumps(LAYOUTS),
                    str(out)], env=env, check=True)


def old_package(revision: str, into: Path) -> Path:
    """The src/ of `revision` with the working tree's compiled module in its package."""
    into.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(REPO), "archive", revision, "src/quorvel"],
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(into)], input=archive, check=True)
    import quorvel._quorvel as module

    shutil.copy(module.__file__, into / "src" / "quorvel")
    return into / "src"


def first_difference(old: bytes, new: bytes) -> str:
    old_lines, new_lines = old.splitlines(), new.splitlines()
    for number, (a, b) in enumerate(zip(old_lines, new_lines), 1):
        if a != b:
            return f"line {number}:\n  old {a[:300]!r}\n  new {b[:300]!r}"
    return f"{len(old_lines)} lines before, {len(new_lines)} now"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="*", type=Path)
    parser.add_argument("--revision", default="main")
    args = parser.parse_args()
    dirs = args.dirs or [SHARED / "corpus", SHARED / "corpus-edition3"]
    files = sorted(str(p) for d in dirs for p in d.rglob("*")
                   if p.is_file() and p.suffix not in {".tsv", ".md"})
    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        old_src = old_package(args.revision, root / "old")
        sides = {}
        for side, python_path in [("old", old_src), ("new", REPO / "src")]:
            (root / side / "out").mkdir(parents=True)
            dump_all(python_path, files, root / side / "out")
            sides[side] = root / side / "out"
        differences = 0
        number = 0
        for path in files:
            for layout in LAYOUTS:
                for suffix in ("out", "err"):
                    old = (sides["old"] / f"{number}.{suffix}").read_bytes()
                    new = (sides["new"] / f"{number}.{suffix}").read_bytes()
                    if old != new:
                        differences += 1
                        where = "output" if suffix == "out" else "status and errors"
                        print(f"{path} {' '.join(layout) or '(default)'}: {where} differ, "
                              f"{first_difference(old, new)}")
                number += 1
    print(f"{len(files)} files, {len(LAYOUTS)} layouts each: {differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
