#!/usr/bin/env bash
# Installs the peers, builds quorvel and its core benchmark, and runs the decoding benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check -r benchmarks/requirements.txt
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON >/dev/null
cmake --build build/bench --target quorvel_core_bench
python3 benchmarks/bench_decode.py --chart benchmarks/results.png --markdown benchmarks/results.md "$@"
