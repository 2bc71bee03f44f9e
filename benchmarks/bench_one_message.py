"""One message per call, as a WIS2 subscriber decodes the message of each notification:
quorvel next to ecCodes' Python bindings on the same messages, in one run.

Usage: PYTHONPATH=src python3 benchmarks/bench_one_message.py [--repeat N] [--limit N] [FILE...]

Without files, the files of the corpus (derived-ed4 left out: its large files are not what
arrives one message at a time). Every call gets the octets of one message and nothing shared
with the calls before it but what the library keeps for the process itself:

  quorvel read_table   quorvel.read_table(octets): one Arrow table of the message's values.
  quorvel read         quorvel.read(octets), then message.values of its message.
  eccodes              codes_new_from_message, unpack=1, numericValues as a NumPy array,
                       codes_release.

Messages that either library refuses are left out of every row. Each row is the best of
--repeat runs after one warm-up; the last column is messages/s over ecCodes'.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from collections.abc import Callable
from pathlib import Path

import eccodes

import quorvel
from quorvel._split import split_buffer
# The corpus listing and the best-of timing that the read benchmark uses.
from bench_read import CORPUS, best, corpus_files


def split(path: Path) -> list[bytes]:
    return [piece.data for piece in split_buffer(path.read_bytes()) if piece.data is not None]


def eccodes_decode(octets: bytes) -> None:
    handle = eccodes.codes_new_from_message(octets)
    try:
        eccodes.codes_set(handle, "unpack", 1)
        eccodes.codes_get_array(handle, "numericValues")
    finally:
        eccodes.codes_release(handle)


def quorvel_read(octets: bytes) -> None:
    with quorvel.read(octets) as reader:
        for message in reader:
            message.values  # noqa: B018 - the decode is the work measured


def quorvel_table(octets: bytes) -> None:
    quorvel.read_table(octets)


def accepted(octets: bytes) -> bool:
    try:
        eccodes_decode(octets)
        quorvel_read(octets)
    except (eccodes.CodesInternalError, quorvel.QuorvelError, ValueError):
        return False
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--limit", type=int, default=2000, help="at most this many messages")
    args = parser.parse_args()
    files = args.files or [p for p in corpus_files() if "derived-ed4" not in p.parts]
    if not files:
        print(f"no files (the corpus is not at {CORPUS})", file=sys.stderr)
        return 1
    warnings.simplefilter("ignore")  # table version fallbacks, once per read
    messages = [m for path in files for m in split(path)][: args.limit]
    messages = [m for m in messages if accepted(m)]
    print(f"{len(messages)} messages from {len(files)} files, best of {args.repeat}")

    def each(decode: Callable[[bytes], None]) -> Callable[[], int]:
        def run() -> int:
            for octets in messages:
                decode(octets)
            return len(messages)
        return run

    rows = [("eccodes", eccodes_decode), ("quorvel read_table", quorvel_table),
            ("quorvel read", quorvel_read)]
    rates = {}
    for name, decode in rows:
        seconds, count = best(each(decode), args.repeat)
        rates[name] = count / seconds
    print(f"{'':20} {'messages/s':>12} {'x ecCodes':>10}")
    for name, _ in rows:
        print(f"{name:20} {rates[name]:12,.0f} {rates[name] / rates['eccodes']:10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
