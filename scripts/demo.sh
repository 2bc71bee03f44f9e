#!/usr/bin/env bash
# The main job: build quorvel into the checkout's virtual environment .venv and decode the
# sample messages in examples/ (a SYNOP, a TEMP and a compressed satellite message), printing
# their values with the meanings of code and flag tables. Arguments go to scripts/demo.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
.venv/bin/python -m pip install --quiet --disable-pip-version-check --no-build-isolation .
.venv/bin/python scripts/demo.py "$@"
