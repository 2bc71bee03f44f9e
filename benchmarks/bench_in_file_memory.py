"""Peak memory of `quorvel convert` on a file that carries its tables, as the file grows.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_in_file_memory.py [--megabytes N ...]

NCEP's sample (tests/data/pybufrkit/prepbufr.bufr) is repeated to each size (50 and 200 MB
by default) and converted to Parquet, every value, in a child process whose peak resident
memory (ru_maxrss) is printed with the time taken. A file larger than the convert's piece
(16 MiB) is read and written a piece at a time, so the peak should stay flat as it grows.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow.parquet as pq

REPO = Path(__file__).resolve().parents[1]
SAMPLE = REPO / "tests" / "data" / "pybufrkit" / "prepbufr.bufr"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, nargs="+", default=[50.0, 200.0])
    args = parser.parse_args()
    sample = SAMPLE.read_bytes()
    print(f"{'input MB':>9} {'seconds':>8} {'peak MB':>8} {'rows':>11}")
    with tempfile.TemporaryDirectory() as scratch:
        for megabytes in args.megabytes:
            source = Path(scratch) / "input.bufr"
            copies = max(1, round(megabytes * 1e6 / len(sample)))
            with open(source, "wb") as stream:
                for _ in range(copies):
                    stream.write(sample)
            output = Path(scratch) / "out.parquet"
            code = ("import resource, sys; from quorvel import cli; status = cli.main(["
                    f"'convert', {str(source)!r}, '-o', {str(output)!r}, '--no-progress']); "
                    "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss); "
                    "sys.exit(status)")
            start = time.perf_counter()
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  env=os.environ, check=True)
            seconds = time.perf_counter() - start
            peak = int(done.stdout.split()[-1]) / 1024
            rows = pq.ParquetFile(output).metadata.num_rows
            print(f"{os.path.getsize(source) / 1e6:9.0f} {seconds:8.1f} {peak:8.0f} {rows:11}")


if __name__ == "__main__":
    main()
