"""Decoding in threads: the same files read by one thread, then by two (or more) threads that
share one TableCache, and so one TableSet per table version.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_threads.py [--repeat N] [--threads T]
       [--rounds R] [FILE...]

Without files, every file of the corpus. The files are read into memory first; each run decodes
every file R times with quorvel.read_table(data, tables=cache), the files handed out one at a
time to a pool of T threads (T = 1: a plain loop in this thread). Each row is the best of
--repeat runs after one warm-up, which also loads every table set; "CPU/wall" is the CPU time
of the process in that run over its seconds, which is near T when T threads decode at once;
"faults" counts the page faults of the process in that run (fresh pages written for the first
time), which a read that reuses freed table memory does not take.

The compiled decoder releases the GIL while it splits, parses and decodes, so threads decode at
once on as many cores as are free: the speed-up is bounded by the cores that other processes
leave idle, so the load average is printed before and after the runs.
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import quorvel

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"


def corpus_files() -> list[Path]:
    return sorted(p for p in CORPUS.rglob("*")
                  if p.is_file() and p.name not in {"MANIFEST.tsv", "SOURCES.md"})


def best(run: Callable[[], int], repeat: int) -> tuple[float, float, int, int]:
    """The seconds of the fastest run, the CPU seconds and page faults of this process in it,
    and its rows."""
    run()
    times = []
    rows = 0
    for _ in range(repeat):
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start, cpu = time.perf_counter(), time.process_time()
        rows = run()
        times.append((time.perf_counter() - start, time.process_time() - cpu,
                      resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults))
    seconds, cpu, faults = min(times)
    return seconds, cpu, faults, rows


def load() -> str:
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    paths = options.files or corpus_files()
    cache = quorvel.TableCache()
    contents = []
    for path in paths:
        data = path.read_bytes()
        try:
            quorvel.read_table(data, tables=cache)
        except quorvel.QuorvelError:
            continue  # a file that the corpus keeps for its failures
        contents.append(data)
    work = contents * options.rounds
    size = sum(len(data) for data in work)

    def read(data: bytes) -> int:
        return quorvel.read_table(data, tables=cache).num_rows

    print(f"{len(contents)} files x {options.rounds} rounds, {size / 1e6:.1f} MB, "
          f"{os.cpu_count()} CPUs, load average {load()}")
    print(f"{'threads':>7}  {'seconds':>8}  {'rows/s':>12}  {'MB/s':>7}  {'CPU/wall':>8}  "
          f"{'faults':>7}  speed-up")
    alone = None
    for threads in options.threads:
        if threads <= 1:
            seconds, cpu, faults, rows = best(lambda: sum(map(read, work)), options.repeat)
        else:
            with ThreadPoolExecutor(max_workers=threads) as pool:
                seconds, cpu, faults, rows = best(lambda: sum(pool.map(read, work)),
                                                  options.repeat)
        alone = alone or seconds
        print(f"{threads:>7}  {seconds:>8.3f}  {rows / seconds:>12,.0f}  "
              f"{size / 1e6 / seconds:>7.1f}  {cpu / seconds:>8.2f}  {faults:>7,}  "
              f"{alone / seconds:.2f}x")
    print(f"load average after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
