"""Selected keys as pdbufr reads them, against read_table with the same columns and filters;
and convert of every corpus file to Parquet against read_table of the same files.

Usage: PYTHONPATH=build/dev/python python3 benchmarks/bench_select.py [--repeat N] [--corpus DIR]

Each quorvel figure is the best of --repeat runs after a warm-up that loads the tables; pdbufr
runs once per case (it takes seconds). Rows are checked to be as many on both sides. The load
average is printed before and after: the machine may be shared, and convert overlaps reading
with writing on two threads, so it needs a second free core. The processor time of both is
printed too, which other processes disturb less than the elapsed time.
"""

from __future__ import annotations

import argparse
import os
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
    return best_times(repeat, work)[0]


def best_times(repeat: int, work) -> tuple[float, float]:
    """The least elapsed and the least processor time of `repeat` runs after a warm-up."""
    work()
    times, processor = [], []
    for _ in range(repeat):
        start, start_processor = time.perf_counter(), time.process_time()
        work()
        times.append(time.perf_counter() - start)
        processor.append(time.process_time() - start_processor)
    return min(times), min(processor)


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

    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "corpus.parquet")
        reading, reading_cpu = best_times(args.repeat, read_all)
        converting, converting_cpu = best_times(
            args.repeat, lambda: _convert.convert(files, out, cache=cache))
        size = os.path.getsize(out)
    print(f"\ncorpus, {len(files)} files: read_table {reading * 1000:.0f} ms, convert to Parquet "
          f"{converting * 1000:.0f} ms ({converting / reading:.2f}x, {size / 1e6:.1f} MB)")
    print(f"processor time: read_table {reading_cpu * 1000:.0f} ms, convert "
          f"{converting_cpu * 1000:.0f} ms ({converting_cpu / reading_cpu:.2f}x)")
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
