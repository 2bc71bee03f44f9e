#!/usr/bin/env bash
# Installs the peers, builds quorvel and its core benchmark into build/bench, and runs the
# decoding benchmark against that build (quorvel itself is not installed). All of it goes into
# the main job's virtual environment .venv, whose CMake, Ninja and python3 the build uses.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
PATH="$PWD/.venv/bin:$PATH"
python3 -m pip install --quiet --disable-pip-version-check -r benchmarks/requirements.txt
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --parallel 2 --target quorvel_core_bench _quorvel
PYTHONPATH="$PWD/build/bench/python" \
  python3 benchmarks/bench_decode.py --chart benchmarks/results.png --markdown benchmarks/results.md "$@"
