"""Files that carry their own tables: quorvel.read_table against pybufrkit on the same octets.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_in_file.py [--megabytes N]
       [--repeat N] [--peer-python PATH]

The input is NCEP's sample (tests/data/pybufrkit/prepbufr.bufr: two table messages and 11
data messages) repeated to about --megabytes MB, as files joined end to end are. Rows:

  quorvel read_table   quorvel.read_table(octets): split, read the carried tables, decode
                       every data message into one Arrow table (best of --repeat, after one
                       warm-up).
  quorvel read         quorvel.read(octets) with every message decoded, no views built.
  pybufrkit decode     pybufrkit's Decoder over every message (one run: it is slow), in this
                       interpreter when pybufrkit imports, else in --peer-python's.

The ratio is pybufrkit's seconds over each row's.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import quorvel

REPO = Path(__file__).resolve().parents[1]
SAMPLE = REPO / "tests" / "data" / "pybufrkit" / "prepbufr.bufr"

_PEER = """
import json, sys, time
from pybufrkit.decoder import Decoder, generate_bufr_message
data = sys.stdin.buffer.read()
start = time.perf_counter()
count = sum(1 for _ in generate_bufr_message(Decoder(), data))
print(json.dumps([count, time.perf_counter() - start]))
"""


def best(run: Callable[[], int], repeat: int) -> tuple[float, int]:
    run()
    times = []
    count = 0
    for _ in range(repeat):
        start = time.perf_counter()
        count = run()
        times.append(time.perf_counter() - start)
    return min(times), count


def pybufrkit_seconds(data: bytes, peer_python: str | None) -> tuple[float, int]:
    try:
        import logging

        from pybufrkit.decoder import Decoder, generate_bufr_message
    except ImportError:
        if peer_python is None:
            sys.exit("pybufrkit is not importable here: give --peer-python PATH")
        done = subprocess.run([peer_python, "-c", _PEER], input=data, capture_output=True,
                              check=True)
        count, seconds = json.loads(done.stdout.decode().splitlines()[-1])
        return seconds, count
    logging.disable(logging.WARNING)  # a line per message about NCEP's local tables
    start = time.perf_counter()
    count = sum(1 for _ in generate_bufr_message(Decoder(), data))
    return time.perf_counter() - start, count


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=5.0)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--peer-python", help="an interpreter that imports pybufrkit")
    args = parser.parse_args()
    sample = SAMPLE.read_bytes()
    copies = max(1, round(args.megabytes * 1e6 / len(sample)))
    data = sample * copies
    print(f"input: {len(data) / 1e6:.1f} MB, the sample {copies} times "
          f"({13 * copies} messages)")

    def table() -> int:
        return quorvel.read_table(data).num_rows

    def read() -> int:
        with quorvel.read(data) as reader:
            return sum(message.number_of_subsets for message in reader)

    rows = [("quorvel read_table", *best(table, args.repeat), "values"),
            ("quorvel read", *best(read, args.repeat), "subsets")]
    peer, messages = pybufrkit_seconds(data, args.peer_python)
    rows.append(("pybufrkit decode", peer, messages, "messages"))
    print(f"{'':20} {'seconds':>9} {'count':>10}  {'':8} {'pybufrkit / row':>15}")
    for name, seconds, count, unit in rows:
        print(f"{name:20} {seconds:9.3f} {count:10}  {unit:8} {peer / seconds:14.0f}x")


if __name__ == "__main__":
    main()
