"""What the hostile messages of tests/python/hostile_messages.py cost before the walk's limits
stop them, and what the largest decode the value cap admits costs: seconds and peak resident
memory of each, every case in a fresh worker process so each peak is its own.

Usage: PYTHONPATH=build/python python3 benchmarks/bench_hostile.py [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
TESTS = REPO / "tests" / "python"
sys.path.insert(0, str(TESTS))

from hostile_messages import HOSTILE, HOSTILE_EXPANSIONS, write_tables  # noqa: E402


def run(*args: str) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS), *sys.path])
    done = subprocess.run(
        [sys.executable, str(TESTS / "hostile_worker.py"), *args], capture_output=True, text=True, env=env, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def best(reports: list[dict]) -> dict:
    return min(reports, key=lambda r: r["seconds"])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        tables = str(write_tables(Path(scratch) / "tables"))
        print(f"{'case':40} {'seconds':>8} {'peak MB':>8}  outcome")
        rows = [("message", name) for name in sorted(HOSTILE)] + [("expand", name) for name in sorted(HOSTILE_EXPANSIONS)]
        for command, name in rows:
            report = best([run(command, name, tables) for _ in range(options.repeat)])
            outcome = report.get("error", f"returned {report.get('returned')} values")
            print(f"{command + ' ' + name:40} {report['seconds']:8.3f} {report['peak_mb']:8.0f}  {outcome}")
        for label, report in run("at-cap", tables).items():
            outcome = report.get("error", f"returned {report.get('returned')} values")
            print(f"{'uncompressed ' + label:40} {report['seconds']:8.3f} {report['peak_mb']:8.0f}  {outcome}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
