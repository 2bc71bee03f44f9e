#!/usr/bin/env bash
# The main job: decode a real BUFR message with real tables and print its values.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
python3 scripts/demo.py "$@"
