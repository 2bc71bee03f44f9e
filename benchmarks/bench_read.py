"""What the package costs on top of the compiled decoder: whole-file reading, records,
DataFrames and many files across processes, on the same messages.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_read.py [--repeat N] [FILE...]

Without files, every file of the corpus. Each row is the best of --repeat runs (after one
warm-up) and decodes every message of every file once:

  compiled floor     decode_values_with_tables on each message, with every table set loaded
                     before timing and the messages already cut out: the compiled module alone.
  read               quorvel.read(path) per file: split, parse, find and load tables (once per
                     file and table numbers), and one decode per message to check it.
  read, one cache    the same with one TableCache shared by every read, so each table set is
                     loaded once for all files rather than once per file.
  read + values      read, then message.values (DecodedValue objects) of each message.
  read + records     the same, then message.records (Record tuples, grouped by subset).
  read + dataframe   quorvel.to_dataframe over every message of every file.
  read_table         quorvel.read_table(path) per file with one shared TableCache: one
                     compiled call per file fills an Arrow table, no object per value.
  read_many P        quorvel.read_many(files, P): records of every message, in P processes
                     (P = 1 runs in this process).
  read_many P, table the same, taking each file's Arrow table as the workers send it
                     (FileResult.table), without making records.

values/s divides the number of decoded values by the row's seconds.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path

import quorvel
from quorvel import _tables

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
DEFINITIONS = "/usr/share/eccodes/definitions"


def corpus_files() -> list[Path]:
    return sorted(p for p in CORPUS.rglob("*")
                  if p.is_file() and p.name not in {"MANIFEST.tsv", "SOURCES.md"})


def best(run: Callable[[], int], repeat: int) -> tuple[float, int]:
    run()
    times = []
    count = 0
    for _ in range(repeat):
        start = time.perf_counter()
        count = run()
        times.append(time.perf_counter() - start)
    return min(times), count


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    files = args.files or corpus_files()
    options = {"definitions": DEFINITIONS, "errors": "skip"}

    # The floor: messages cut out and tables loaded beforehand.
    prepared = []
    loaded: dict[tuple[int, ...], quorvel.TableSet] = {}
    for path in files:
        for message in quorvel.read(path, decode=False, errors="skip"):
            key = _tables.table_key(message.bufr)
            if key not in loaded:
                try:
                    loaded[key] = quorvel.TableSet.from_definitions(DEFINITIONS, message.bufr)
                except ValueError:
                    continue
            prepared.append((message.data, loaded[key]))

    def floor() -> int:
        total = 0
        for data, tables in prepared:
            try:
                total += len(quorvel.decode_values_with_tables(data, tables))
            except ValueError:
                pass
        return total

    def reading(shape: str, shared: bool = False) -> Callable[[], int]:
        def run() -> int:
            total = 0
            cache = quorvel.TableCache(definitions=DEFINITIONS)
            for path in files:
                chosen = {"tables": cache, "errors": "skip"} if shared else options
                for message in quorvel.read(path, **chosen):
                    if shape == "values":
                        total += len(message.values)
                    elif shape == "records":
                        total += sum(len(s) for s in message.records)
                    else:
                        total += sum(message.subset_lengths())
            return total
        return run

    def dataframe() -> int:
        messages = (m for path in files for m in quorvel.read(path, **options))
        return len(quorvel.to_dataframe(messages))

    def table() -> int:
        cache = quorvel.TableCache(definitions=DEFINITIONS)
        return sum(quorvel.read_table(path, tables=cache, errors="skip").num_rows
                   for path in files)

    def many(processes: int, records: bool = True) -> Callable[[], int]:
        def run() -> int:
            results = quorvel.read_many(files, processes, **options)
            if not records:
                return sum(result.table.num_rows for result in results)
            return sum(len(r) for result in results for m in result.messages for r in m.records)
        return run

    rows: list[tuple[str, Callable[[], int]]] = [
        ("compiled floor", floor),
        ("read", reading("check")),
        ("read, one cache", reading("check", shared=True)),
        ("read + values", reading("values")),
        ("read + records", reading("records")),
    ]
    try:
        import pandas  # noqa: F401

        rows.append(("read + dataframe", dataframe))
    except ImportError:
        print("pandas is not installed: no dataframe row", file=sys.stderr)
    rows.append(("read_table", table))
    cpus = os.cpu_count() or 1
    for p in sorted({1, min(2, cpus), cpus}):
        rows += [(f"read_many {p}", many(p)), (f"read_many {p}, table", many(p, False))]

    print(f"{len(files)} files, {len(prepared)} messages, best of {args.repeat}")
    print(f"{'':18} {'seconds':>8} {'values':>10} {'values/s':>12}")
    for name, run in rows:
        seconds, count = best(run, args.repeat)
        print(f"{name:18} {seconds:8.3f} {count:10d} {count / seconds:12,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
