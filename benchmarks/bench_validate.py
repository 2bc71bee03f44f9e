"""What validating costs beside reading: quorvel.validate against quorvel.read_table, over the
same files with one shared TableCache each, in one run.

Usage: PYTHONPATH=src python3 benchmarks/bench_validate.py [--repeat N] [FILE...]

Without files, every file of the corpus (derived-ed4 included). Each time is the best of
--repeat runs after one warm-up. The target is a ratio validate / read_table of 2 or less:
validate decodes each message once, as read_table does, and checks the decoded columns in the
compiled core, never a value at a time in Python.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import quorvel
# The corpus, the definitions and the best-of timing that the read benchmark uses.
from bench_read import CORPUS, DEFINITIONS, best, corpus_files


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    files = args.files or corpus_files()
    if not files:
        print(f"no files (the corpus is not at {CORPUS})", file=sys.stderr)
        return 1
    cache = quorvel.TableCache(definitions=DEFINITIONS, eager=True)

    def read_tables() -> int:
        rows = 0
        for path in files:
            rows += quorvel.read_table(path, tables=cache, errors="skip").num_rows
        return rows

    def validate() -> int:
        return sum(len(quorvel.validate(path, tables=cache)) for path in files)

    read_seconds, rows = best(read_tables, args.repeat)
    validate_seconds, found = best(validate, args.repeat)
    print(f"files {len(files)}, values {rows}, findings {found}")
    print(f"read_table  {read_seconds:8.3f} s")
    print(f"validate    {validate_seconds:8.3f} s")
    print(f"ratio       {validate_seconds / read_seconds:8.2f} (validate / read_table)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
