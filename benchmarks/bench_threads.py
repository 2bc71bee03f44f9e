"""Decoding in threads: the same files read by one thread, by T threads that share one
TableCache, and by T separate processes, side by side in one run.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_threads.py [--repeat N] [--threads T]
       [--rounds R] [FILE...]

Without files, every file of the corpus. The files are read into memory first, and the work is
every file R times, read with quorvel.read_table(data, tables=cache). One thread reads all of
it in a plain loop. T threads, or T processes, each read their own share of the files (dealt
out by size, so the shares weigh the same) and start together at a barrier; a row's time runs
from that start until the last of them is done.

The processes row is the machine's own ceiling for T decoders at once: processes share no
memory, no lock and no interpreter, so whatever slows them down together (cores that are
hyperthreads of one physical core, a shared cache, memory bandwidth, a hypervisor) slows threads
as much. Threads that reach the processes' speed-up lose nothing to sharing one process.

The configurations take turns, once per repeat after one warm-up each, so that a machine
whose speed drifts (a shared or virtual one) slows them alike; each row gives the median and
best seconds of --repeat runs. "CPU/wall" is the CPU time of the readers over the median run's
seconds, near T when T readers decode at once; "faults" counts page faults in that run (fresh
pages written for the first time), which reads that reuse freed table memory do not take.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import resource
import statistics
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import quorvel

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"

# One run: its seconds, the CPU seconds and page faults of its readers, and its rows.
Run = tuple[float, float, int, int]


def corpus_files() -> list[Path]:
    return sorted(p for p in CORPUS.rglob("*")
                  if p.is_file() and p.name not in {"MANIFEST.tsv", "SOURCES.md"})


def load_inputs(paths: list[Path], cache: quorvel.TableCache) -> list[bytes]:
    """The contents of `paths` that decode, each read once (which loads every table set)."""
    contents = []
    for path in paths:
        data = path.read_bytes()
        try:
            quorvel.read_table(data, tables=cache)
        except quorvel.QuorvelError:
            continue  # a file that the corpus keeps for its failures
        contents.append(data)
    return contents


def shares(work: list[bytes], count: int) -> list[list[bytes]]:
    """`work` dealt into `count` shares of about equal size, largest items first."""
    dealt: list[list[bytes]] = [[] for _ in range(count)]
    sizes = [0] * count
    for data in sorted(work, key=len, reverse=True):
        lightest = sizes.index(min(sizes))
        dealt[lightest].append(data)
        sizes[lightest] += len(data)
    return dealt


def read_all(share: list[bytes], cache: quorvel.TableCache) -> int:
    return sum(quorvel.read_table(data, tables=cache).num_rows for data in share)


def usage() -> tuple[float, int]:
    """CPU seconds and page faults of this process so far."""
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime, used.ru_minflt


def alone(work: list[bytes], cache: quorvel.TableCache) -> Run:
    cpu, faults = usage()
    start = time.perf_counter()
    rows = read_all(work, cache)
    seconds = time.perf_counter() - start
    cpu_after, faults_after = usage()
    return seconds, cpu_after - cpu, faults_after - faults, rows


def in_threads(work: list[bytes], cache: quorvel.TableCache, count: int) -> Run:
    dealt = shares(work, count)
    rows = [0] * count
    start = threading.Barrier(count + 1)

    def reader(index: int) -> None:
        start.wait()
        rows[index] = read_all(dealt[index], cache)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    cpu, faults = usage()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - began
    cpu_after, faults_after = usage()
    return seconds, cpu_after - cpu, faults_after - faults, sum(rows)


def process_reader(paths: list[str], rounds: int, index: int, count: int,
                   start: Any, orders: Any) -> None:
    """A reader process: loads the files and its share, and reads the share each time it is
    told to, starting at the barrier; answers with its CPU seconds, faults and rows."""
    cache = quorvel.TableCache()
    contents = load_inputs([Path(p) for p in paths], cache)
    share = shares(contents * rounds, count)[index]
    read_all(share, cache)  # warm-up
    orders.send("ready")
    while orders.recv() == "read":
        cpu, faults = usage()
        start.wait()
        rows = read_all(share, cache)
        cpu_after, faults_after = usage()
        orders.send((cpu_after - cpu, faults_after - faults, rows))


class Processes:
    """`count` reader processes, started once (spawned, so they share nothing with this one)
    and kept for every repeat."""

    def __init__(self, paths: list[Path], rounds: int, count: int) -> None:
        context = multiprocessing.get_context("spawn")
        self.start = context.Barrier(count + 1)
        self.pipes = []
        self.readers = []
        for index in range(count):
            ours, theirs = context.Pipe()
            reader = context.Process(target=process_reader, daemon=True, args=(
                [str(p) for p in paths], rounds, index, count, self.start, theirs))
            reader.start()
            self.pipes.append(ours)
            self.readers.append(reader)
        for pipe in self.pipes:
            if pipe.recv() != "ready":
                raise RuntimeError("a reader process did not start")

    def run(self) -> Run:
        for pipe in self.pipes:
            pipe.send("read")
        self.start.wait()
        began = time.perf_counter()
        answers = [pipe.recv() for pipe in self.pipes]
        seconds = time.perf_counter() - began
        return (seconds, sum(a[0] for a in answers), sum(a[1] for a in answers),
                sum(a[2] for a in answers))

    def close(self) -> None:
        for pipe in self.pipes:
            pipe.send("stop")
        for reader in self.readers:
            reader.join(timeout=10)


def load() -> str:
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    paths = options.files or corpus_files()
    count = options.threads
    cache = quorvel.TableCache()
    contents = load_inputs(paths, cache)
    work = contents * options.rounds
    size = sum(len(data) for data in work)

    configurations: dict[str, Callable[[], Run]] = {
        "1 thread": lambda: alone(work, cache),
        f"{count} threads": lambda: in_threads(work, cache, count),
    }
    processes = Processes(paths, options.rounds, count)
    configurations[f"{count} processes"] = processes.run
    try:
        runs: dict[str, list[Run]] = {name: [] for name in configurations}
        for name, run in configurations.items():
            run()  # warm-up
        for _ in range(options.repeat):
            for name, run in configurations.items():
                runs[name].append(run())
    finally:
        processes.close()

    print(f"{len(contents)} files x {options.rounds} rounds, {size / 1e6:.1f} MB, "
          f"{os.cpu_count()} CPUs, {options.repeat} runs each, load average {load()}")
    print(f"{'':12}  {'median s':>8}  {'best s':>7}  {'rows/s':>12}  {'MB/s':>6}  "
          f"{'CPU/wall':>8}  {'faults':>7}  speed-up")
    medians = {}
    for name, found in runs.items():
        ordered = sorted(found)
        middle = ordered[len(ordered) // 2]
        seconds = statistics.median(run[0] for run in found)
        medians[name] = seconds
        print(f"{name:12}  {seconds:8.3f}  {ordered[0][0]:7.3f}  {middle[3] / seconds:12,.0f}  "
              f"{size / 1e6 / seconds:6.1f}  {middle[1] / middle[0]:8.2f}  {middle[2]:7,}  "
              f"{medians['1 thread'] / seconds:.2f}x")
    threads, apart = medians[f"{count} threads"], medians[f"{count} processes"]
    print(f"{count} threads reach {apart / threads:.0%} of the speed of {count} processes")
    print(f"load average after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
