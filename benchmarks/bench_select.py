"""Selected keys as pdbufr reads them, against read_table with the same columns and filters;
and convert of every corpus file to Parquet against read_table of the same files.

Usage: PYTHONPATH=build/dev/python python3 benchmarks/bench_select.py [--repeat N] [--corpus DIR]

Each quorvel figure of the first table is the best of --repeat runs after a warm-up that loads
the tables; pdbufr runs once per case (it takes seconds). Rows are checked to be as many on
both sides. For the corpus, read_table of every file, convert to Parquet, and Arrow's Parquet
writer alone (the row groups convert writes, already in memory, written with its options: the
least convert can take beyond reading) run in turn within each of --repeat rounds; their median
and least elapsed and processor times are printed. The load average is printed before and
after: the machine may be shared, and other processes disturb the processor time less than the
elapsed time.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")

import quorvel  # noqa: E402
from quorvel import _convert  # noqa: E402

SHARED = Path(__file__).resolve().parents[1].parent / "shared" / "corpus"

CASES = [
    ("magics-synop", "derived-ed4/magics-synop.bufr",
     ["WMO_station_id", "latitude", "longitude", "data_datetime", "airTemperatureAt2M"],
     {"blockNumber": slice(1, 99)}),
    ("TEMP", "IUSK73_AMMC_040000.bufr",
     ["pressure", "airTemperature", "windDirection", "windSpeed"], {}),
    ("TEMP x10", "derived-ed4/temp_10.bufr",
     ["WMO_station_id", "pressure", "airTemperature", "windSpeed"], {}),
    ("satellite ATMS", "derived-ed4/atms_201.bufr",
     ["latitude", "longitude", "channelNumber", "brightnessTemperature"], {}),
]


def best(repeat: int, work) -> float:
    """The least elapsed time of `repeat` runs after a warm-up."""
    work()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def alternated(repeat: int, works: dict) -> dict:
    """Runs `works` in turn, `repeat` rounds after a warm-up; for each, ((median elapsed,
    median processor time), (least elapsed, least processor time)) in seconds."""
    for work in works.values():
        work()
    times: dict = {label: ([], []) for label in works}
    for _ in range(repeat):
        for label, work in works.items():
            start, start_processor = time.perf_counter(), time.process_time()
            work()
            times[label][0].append(time.perf_counter() - start)
            times[label][1].append(time.process_time() - start_processor)
    return {label: ((statistics.median(wall), statistics.median(cpu)), (min(wall), min(cpu)))
            for label, (wall, cpu) in times.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--corpus", type=Path, default=SHARED)
    args = parser.parse_args()
    import pdbufr

    cache = quorvel.TableCache()
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'case':16} {'rows':>7} {'pdbufr s':>9} {'quorvel ms':>11} {'ratio':>7}")
    for label, relative, columns, filters in CASES:
        path = str(args.corpus / relative)
        start = time.perf_counter()
        theirs = pdbufr.read_bufr(path, columns=columns, filters=filters)
        slow = time.perf_counter() - start
        ours = quorvel.read_table(path, columns=columns, filters=filters or None, tables=cache)
        if len(theirs) != ours.num_rows:
            print(f"{label}: pdbufr gives {len(theirs)} rows, quorvel {ours.num_rows}")
            return 1
        fast = best(args.repeat, lambda: quorvel.read_table(
            path, columns=columns, filters=filters or None, tables=cache))
        print(f"{label:16} {ours.num_rows:7} {slow:9.3f} {fast * 1000:11.2f} {slow / fast:6.0f}x")

    skip = {"MANIFEST.tsv", "SOURCES.md"}
    files = sorted(str(p) for p in args.corpus.rglob("*") if p.is_file() and p.name not in skip)

    def read_all() -> None:
        for name in files:
            quorvel.read_table(name, tables=cache, errors="skip")

    groups = list(_convert.row_groups(
        quorvel.read_table(name, tables=cache, errors="skip") for name in files))
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "corpus.parquet")
        alone = os.path.join(scratch, "alone.parquet")

        def write_alone() -> None:
            writer = _convert.parquet_writer(alone, groups[0].schema)
            for group in groups:
                writer.write_table(group, row_group_size=group.num_rows)
            writer.close()

        works = {"read_table": read_all,
                 "convert to Parquet": lambda: _convert.convert(files, out, cache=cache),
                 "Parquet writer alone": write_alone}
        times = alternated(args.repeat, works)
        size = os.path.getsize(out)
    rows = sum(group.num_rows for group in groups)
    print(f"\ncorpus, {len(files)} files, {rows} values in {len(groups)} row groups "
          f"({size / 1e6:.1f} MB of Parquet), median (least) of {args.repeat} alternated runs:")
    (read_wall, read_cpu), _ = times["read_table"]
    for label, ((wall, cpu), (least_wall, least_cpu)) in times.items():
        print(f"  {label:21} {wall * 1000:5.0f} ms ({least_wall * 1000:4.0f}) "
              f"{wall / read_wall:5.2f}x   processor {cpu * 1000:5.0f} ms "
              f"({least_cpu * 1000:4.0f}) {cpu / read_cpu:5.2f}x")
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
