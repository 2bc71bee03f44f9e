"""CSV to BUFR with a csv2bufr mapping: csv2bufr data transform against quorvel encode --mapping
on the same input.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_encode.py [--rows 100000]
       [--csv2bufr-rows 2000 | --full] [--repeat 3] [--csv2bufr PATH]

The input: --rows deterministic SYNOP reports (301150 + 307080: station, time, place,
pressure, temperatures in degC scaled by the mapping, humidity, visibility, cloud, wind,
weather, snow; some cells missing, some temperatures outside the mapping's valid range), with
the mapping csv2bufr's own `mappings create` writes, filled in as tools/compare_csv2bufr.py
fills it. Rows:

  (a) one subset a message  quorvel encode --mapping (the command, start-up included; best of
                            --repeat) against csv2bufr data transform (its start-up included
                            too, about half a second). csv2bufr writes about a
                            hundred messages a second, so by default it runs on the first
                            --csv2bufr-rows rows and its rate stands for all; --full runs it on
                            every row.
  (b) sizes                 quorvel --subsets all --compressed against csv2bufr's messages
                            (scaled to --rows from the rows it ran on, unless --full); the goal
                            is at least 10 times smaller. Every message of 65,535 subsets
                            mixes all stations, whose names and WIGOS identifiers (36 octets)
                            are then written in full for each subset; so is also shown one
                            compressed message a station (its reports are consecutive rows).
  (c) values                csv2bufr's messages and quorvel's compressed message of the same
                            rows decoded with ecCodes: every key of every subset compared.

The load average is printed before and after: the machine may be shared.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import compare_csv2bufr as peer  # noqa: E402


def best_of(repeat: int, run):  # type: ignore[no-untyped-def]
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--csv2bufr-rows", type=int, default=2_000)
    parser.add_argument("--full", action="store_true", help="run csv2bufr on every row")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--csv2bufr")
    args = parser.parse_args()
    csv2bufr = peer.find_csv2bufr(args.csv2bufr)
    os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")
    peer_rows = args.rows if args.full else min(args.csv2bufr_rows, args.rows)
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        mapping, text = peer.synop_case(csv2bufr, args.rows, folder)
        mapping_path = folder / "synop.json"
        mapping_path.write_text(json.dumps(mapping))
        csv = folder / "obs.csv"
        csv.write_text(text)
        lines = text.splitlines(keepends=True)
        part = folder / "part.csv"
        part.write_text("".join(lines[:peer_rows + 1]))

        ours_time, _ = best_of(args.repeat, lambda: peer.run_quorvel(
            csv, mapping_path, folder / "quorvel.bufr"))
        start = time.perf_counter()
        theirs = peer.run_csv2bufr(csv2bufr, part, mapping_path, folder)
        theirs_time = time.perf_counter() - start
        packed_time, packed = best_of(args.repeat, lambda: peer.run_quorvel(
            csv, mapping_path, folder / "packed.bufr", "--subsets", "all", "--compressed"))
        stations, per_station = peer.synop_stations(args.rows)
        by_station = peer.run_quorvel(csv, mapping_path, folder / "by-station.bufr",
                                      "--subsets", str(per_station), "--compressed")
        packed_part = peer.run_quorvel(part, mapping_path, folder / "packed-part.bufr",
                                       "--subsets", "all", "--compressed")

        ours_rate = args.rows / ours_time
        theirs_rate = len(theirs) / theirs_time
        scope = "every row" if peer_rows == args.rows else (
            f"the first {peer_rows} rows, its rate standing for all {args.rows}")
        print(f"(a) one subset a message, {args.rows} SYNOP rows:")
        print(f"    quorvel encode --mapping  {ours_time:8.2f} s  {ours_rate:10.0f} messages/s")
        print(f"    csv2bufr data transform   {theirs_time:8.2f} s  {theirs_rate:10.1f} messages/s"
              f"  (run on {scope})")
        print(f"    ratio: quorvel {ours_rate / theirs_rate:.0f} times as fast")
        theirs_size = sum(map(len, theirs)) * args.rows / max(len(theirs), 1)
        scaled = "" if peer_rows == args.rows else f", scaled from {peer_rows} rows"
        print(f"(b) sizes for {args.rows} rows:")
        print(f"    csv2bufr, a message a row       {theirs_size:14,.0f} octets{scaled}")
        print(f"    quorvel --subsets all --compressed {len(packed):11,} octets "
              f"({packed_time:.2f} s), {theirs_size / len(packed):.1f} times smaller "
              f"(goal: 10)")
        print(f"    quorvel --subsets {per_station} --compressed {len(by_station):12,} octets, "
              f"{theirs_size / len(by_station):.1f} times smaller (a message a station: "
              f"{stations} stations, texts and places constant within a message)")
        _, subsets = peer.eccodes_values(packed_part)
        checked = 0
        differ = 0
        for message, ours in zip(theirs, subsets):
            _, [values] = peer.eccodes_values(message)
            for key in set(values) | set(ours):
                checked += 1
                differ += not peer.same(values.get(key), ours.get(key))
        agree = differ == 0 and len(subsets) == len(theirs)
        print(f"(c) values of the first {len(theirs)} rows, csv2bufr's messages against "
              f"quorvel's compressed one (ecCodes): {checked} keys, "
              f"{'all agree' if agree else f'{differ} DIFFER'}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
