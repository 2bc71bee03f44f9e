#!/usr/bin/env bash
# Runs every test of quorvel: the C++ core tests (plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer), then the Python tests against the package as pip installs it,
# then a short run of every fuzzer (QUORVEL_FUZZ_SECONDS each, 45 by default; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

jobs=$(nproc)

echo "== C++ core tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== C++ core tests under ASan and UBSan"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
  -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs" --target quorvel_core_tests
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Python tests"
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
# Run from a directory where the source tree's package cannot shadow the installed one.
python3 -m pytest tests/python "$@"

echo "== Fuzzers, ${QUORVEL_FUZZ_SECONDS:-45}s each (known crash inputs replayed first)"
if [ "${QUORVEL_FUZZ_SECONDS:-45}" != 0 ]; then
  scripts/fuzz.sh "${QUORVEL_FUZZ_SECONDS:-45}"
fi
