"""`quorvel dump` against ecCodes' `bufr_dump -p` on the same files, as a user runs them.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_dump.py [--repeat N] [FILE...]

Without files: compressed files of satellite winds (cmwi_87, 46 messages of up to 128 subsets;
amv3_87) and scatterometer winds (asca_139, 2,016 subsets), a file of 1.4 MB satellite soundings
(ias1_240, 8 compressed messages of 15 subsets with 17,690 values each) and a file of 4,830
uncompressed SYNOP messages (magics-synop), all in derived-ed4/ of the corpus. Each is dumped by `python -m quorvel dump` in its layouts (the
default, one line per element of a compressed message; --per-subset; --json; --json=columns)
and by `bufr_dump -p`, each command a new process whose output is read from a pipe and
counted, as `| wc -c` would. Each figure is the least elapsed time of --repeat runs after a
warm-up, so that every command starts with the files and libraries in the page cache.

seconds includes starting the interpreter (or bufr_dump) and loading tables, and the time the
quorvel rows spend starting Python and importing is printed first; MB/s is the text written
per second; "x bufr_dump" is the seconds over bufr_dump -p's seconds for the file (below
1: quorvel is faster); "MB/s after start" divides the text by the seconds less the start. A last table gives the
formatting alone: the text per second of the core's layout (_dump_text) of messages decoded
beforehand, in this process, as the least of --repeat runs. The load average is printed before
and after: the machine may be shared.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
FILES = ["derived-ed4/cmwi_87.bufr", "derived-ed4/amv3_87.bufr", "derived-ed4/asca_139.bufr",
         "derived-ed4/ias1_240.bufr", "derived-ed4/magics-synop.bufr"]
LAYOUTS = [("dump", []), ("dump --per-subset", ["--per-subset"]), ("dump --json", ["--json"]),
           ("dump --json=columns", ["--json=columns"])]


def timed(command: list[str]) -> tuple[float, int]:
    """Runs `command`, reading its output; the elapsed seconds and the octets it wrote."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert process.stdout is not None
    written = 0
    while chunk := process.stdout.read(1 << 20):
        written += len(chunk)
    if process.wait() != 0:
        raise RuntimeError(f"{' '.join(command)} exited with status {process.returncode}")
    return time.perf_counter() - start, written


def best(command: list[str], repeat: int) -> tuple[float, int]:
    timed(command)
    runs = [timed(command) for _ in range(repeat)]
    return min(seconds for seconds, _ in runs), runs[0][1]


def formatting(path: Path, repeat: int) -> list[tuple[str, float, int]]:
    """For each layout: the least seconds the core takes to lay out every message of `path`
    (decoded beforehand, without headings), and the octets of text."""
    from quorvel._quorvel import _dump_text
    from quorvel._read import _reader
    from quorvel._tables import TableCache

    with _reader(str(path), TableCache(), "skip", decode=False) as reader:
        parts = [(message._decode(), b"", 0) for message in reader]
    found = []
    for layout in ("text", "text-per-subset", "json", "json-columns"):
        written = [0]

        def count(data: bytes) -> None:
            written[0] += len(data)

        seconds = []
        for _ in range(repeat):
            written[0] = 0
            start = time.perf_counter()
            _dump_text(parts, layout, count, 1 << 16)
            seconds.append(time.perf_counter() - start)
        found.append((layout, min(seconds), written[0]))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    files = args.files or [CORPUS / name for name in FILES]
    eccodes = shutil.which("bufr_dump")
    if eccodes is None:
        print("bufr_dump is not installed (Debian package libeccodes-tools): no ratios",
              file=sys.stderr)

    print(f"load average {os.getloadavg()[0]:.2f}; best of {args.repeat}")
    # What every quorvel row pays before reading a file: the interpreter and quorvel.
    imports, _ = best([sys.executable, "-c", "import quorvel.cli._dump"], args.repeat)
    print(f"starting python and importing quorvel's dump: {imports:.3f} s")
    print(f"{'file':16} {'command':20} {'seconds':>8} {'MB':>8} {'MB/s':>7} {'x bufr_dump':>11} "
          f"{'MB/s after start':>16}")
    for path in files:
        rows = [(label, [sys.executable, "-m", "quorvel", "dump", *options, str(path)])
                for label, options in LAYOUTS]
        if eccodes is not None:
            rows.insert(0, ("bufr_dump -p", [eccodes, "-p", str(path)]))
        reference: float | None = None
        for label, command in rows:
            seconds, written = best(command, args.repeat)
            if reference is None and eccodes is not None:
                reference = seconds
            ratio = f"{seconds / reference:11.2f}" if reference is not None else f"{'':11}"
            after = "" if label.startswith("bufr_dump") else (
                f"{written / 1e6 / max(seconds - imports, 1e-3):16.0f}")
            print(f"{path.stem[:16]:16} {label:20} {seconds:8.3f} {written / 1e6:8.1f} "
                  f"{written / 1e6 / seconds:7.0f} {ratio} {after}", flush=True)
    print(f"\n{'file':16} {'formatting alone':20} {'seconds':>8} {'MB':>8} {'MB/s':>7}")
    for path in files:
        for layout, seconds, written in formatting(path, args.repeat):
            print(f"{path.stem[:16]:16} {layout:20} {seconds:8.3f} {written / 1e6:8.1f} "
                  f"{written / 1e6 / seconds:7.0f}", flush=True)
    print(f"load average {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
