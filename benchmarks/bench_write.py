"""Messages written from values: quorvel.encode_table against ecCodes' Python bindings doing
the same work, and the corpus rewritten against read back.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_write.py [--repeat N] [--messages N]
       [--subsets N] [--eccodes-messages N] [--corpus DIR]

Rows (each quorvel figure the best of --repeat runs after a warm-up; ecCodes runs once):

  (a) one-subset SYNOP  --messages rows of a SYNOP table (307080, 19 columns) written as one
                        message each: encode_table(table, template=307080, subsets=1) against
                        ecCodes setting the same keys on a new BUFR4 sample handle and packing it,
                        once per message (--eccodes-messages of them, as a rate).
  (b) N-subset SYNOP    --subsets rows in one uncompressed message: encode_table against ecCodes
                        setting each key as an array of --subsets values.
  (c) compressed        the same with compressed=True and ecCodes' compressedData=1 (when this
                        build of quorvel writes compressed messages).
  (d) corpus rewrite    every message of the corpus decoded and written back (Message.write)
                        against quorvel.read_table of the same files: read with decode=False,
                        so that write decodes section 4 as it needs it (a compressed message's
                        columns are written again without being laid out subset by subset), as
                        quorvel copy does; then read with its values decoded first, as a
                        program that looks at them before writing does.

The ratio is ecCodes' time over quorvel's for the same work (for (d): rewrite over read_table).
The load average is printed before and after: the machine may be shared.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")

import numpy as np  # noqa: E402

import quorvel  # noqa: E402

CORPUS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus"
TEMPLATE = 307080
# A version that ecCodes' definitions and the bundled tables both hold.
HEADER = {"masterTablesVersionNumber": 39, "bufrHeaderCentre": 98, "dataCategory": 0}


def synop_table(rows: int) -> dict[str, Any]:
    """Plausible SYNOP reports: identification, time, place and the common observations."""
    rng = np.random.default_rng(7)
    return {
        "blockNumber": rng.integers(1, 99, rows).astype(float),
        "stationNumber": rng.integers(1, 999, rows).astype(float),
        "stationOrSiteName": [f"STATION {i % 1000:03}" for i in range(rows)],
        "stationType": np.ones(rows),
        "year": np.full(rows, 2024.0),
        "month": np.full(rows, 6.0),
        "day": np.full(rows, 15.0),
        "hour": np.full(rows, 12.0),
        "minute": np.zeros(rows),
        "latitude": np.round(rng.uniform(-90, 90, rows), 5),
        "longitude": np.round(rng.uniform(-180, 180, rows), 5),
        "heightOfStationGroundAboveMeanSeaLevel": np.round(rng.uniform(0, 3000, rows), 1),
        "nonCoordinatePressure": np.round(rng.uniform(70000, 105000, rows), -1),
        "pressureReducedToMeanSeaLevel": np.round(rng.uniform(95000, 105000, rows), -1),
        "airTemperature": np.round(rng.uniform(230, 315, rows), 2),
        "dewpointTemperature": np.round(rng.uniform(220, 300, rows), 2),
        "relativeHumidity": rng.integers(5, 100, rows).astype(float),
        "windDirection": rng.integers(0, 360, rows).astype(float),
        "windSpeed": np.round(rng.uniform(0, 40, rows), 1),
    }


def best(repeat: int, work: Callable[[], Any]) -> float:
    work()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def once(work: Callable[[], Any]) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def eccodes_encode(table: dict[str, Any], first: int, count: int, compressed: bool) -> bytes:
    """One message of rows [first, first + count) written by ecCodes."""
    import eccodes

    handle = eccodes.codes_bufr_new_from_samples("BUFR4")
    try:
        for key, value in HEADER.items():
            eccodes.codes_set(handle, key, value)
        eccodes.codes_set(handle, "numberOfSubsets", count)
        eccodes.codes_set(handle, "compressedData", int(compressed))
        eccodes.codes_set_array(handle, "unexpandedDescriptors", [TEMPLATE])
        for key, column in table.items():
            cells = column[first : first + count]
            if isinstance(cells, list):
                if count == 1:
                    eccodes.codes_set(handle, key, cells[0])
                else:
                    eccodes.codes_set_string_array(handle, key, cells)
            elif count == 1:
                eccodes.codes_set(handle, key, float(cells[0]))
            else:
                eccodes.codes_set_array(handle, key, np.asarray(cells, dtype=float))
        eccodes.codes_set(handle, "pack", 1)
        return bytes(eccodes.codes_get_message(handle))
    finally:
        eccodes.codes_release(handle)


def load_average() -> str:
    try:
        return " ".join(f"{v:.1f}" for v in os.getloadavg())
    except OSError:
        return "?"


def row(label: str, ours: float, units: float, unit: str, theirs: float | None,
        their_units: float) -> None:
    rate = units / ours
    if theirs is None:
        print(f"{label:<22} {ours * 1e3:>10.2f} ms {rate:>14,.0f} {unit}/s {'':>14} {'n/a':>8}")
        return
    their_rate = their_units / theirs
    print(f"{label:<22} {ours * 1e3:>10.2f} ms {rate:>14,.0f} {unit}/s "
          f"{their_rate:>12,.1f}/s {rate / their_rate:>7.1f}x")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--eccodes-messages", type=int, default=500)
    parser.add_argument("--subsets", type=int, default=10000)
    parser.add_argument("--corpus", type=Path, default=CORPUS)
    parser.add_argument("--no-eccodes", action="store_true")
    args = parser.parse_args()
    print(f"load average before: {load_average()}")
    print(f"{'case':<22} {'quorvel':>13} {'quorvel rate':>20} {'ecCodes rate':>14} {'ratio':>8}")

    # (a) one-subset messages.
    table = synop_table(args.messages)
    ours = best(args.repeat, lambda: quorvel.encode_table(table, template=TEMPLATE, header=HEADER,
                                                          subsets=1))
    theirs = None
    if not args.no_eccodes:
        count = min(args.eccodes_messages, args.messages)
        theirs = once(lambda: [eccodes_encode(table, i, 1, False) for i in range(count)])
    row("(a) one-subset SYNOP", ours, args.messages, "msg", theirs,
        min(args.eccodes_messages, args.messages))

    # (b) and (c): one message of many subsets.
    big = synop_table(args.subsets)
    for label, compressed in (("(b) subsets, plain", False), ("(c) subsets, compressed", True)):
        def ours_work(compressed: bool = compressed) -> Any:
            return quorvel.encode_table(big, template=TEMPLATE, header=HEADER,
                                        compressed=compressed)

        try:
            ours_work()
        except NotImplementedError:
            print(f"{label:<22} not written by this build")
            continue
        ours = best(args.repeat, ours_work)
        theirs = None
        if not args.no_eccodes:
            theirs = once(lambda c=compressed: eccodes_encode(big, 0, args.subsets, c))
        # Rates in messages per second: both sides write the one message.
        row(f"{label} ({args.subsets})", ours, 1, "msg", theirs, 1)

    # (d) the corpus decoded and written back, against read_table of the same files.
    paths = sorted(p for p in args.corpus.rglob("*")
                   if p.is_file() and p.name not in {"MANIFEST.tsv", "SOURCES.md"})
    if paths:
        cache = quorvel.TableCache()

        def rewrite(decode: bool = False) -> int:
            written = 0
            for path in paths:
                with quorvel.read(path, tables=cache, errors="skip", decode=decode) as reader:
                    for message in reader:
                        try:
                            written += len(message.write())
                        except quorvel.MessageError:
                            pass  # 203YYY reference values, which decoded values do not carry
            return written

        def read_back() -> None:
            for path in paths:
                quorvel.read_table(path, tables=cache, errors="skip")

        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours = best(args.repeat, rewrite)
            decoded_first = best(args.repeat, lambda: rewrite(True))
            theirs = best(args.repeat, read_back)
        print(f"(d) corpus rewrite      {ours * 1e3:>10.2f} ms; read_table {theirs * 1e3:.2f} ms:"
              f" writing takes {ours / theirs:.1f}x reading ({len(paths)} files)")
        print(f"    values decoded first {decoded_first * 1e3:>8.2f} ms:"
              f" {decoded_first / theirs:.1f}x reading")
    else:
        print(f"(d) corpus rewrite      no corpus at {args.corpus}")
    print(f"load average after: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
