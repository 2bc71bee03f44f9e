#!/usr/bin/env bash
# Runs every test of quorvel: the layout of the C++ sources; the C++ core tests (plain and under
# AddressSanitizer and UndefinedBehaviorSanitizer) once; the wheels of scripts/build_wheels.sh;
# then on each supported CPython (3.11, 3.12, 3.13), in its own virtual environment .venv-X.Y,
# the Python tests against the package as `pip install .` installs it, and the wheel built for
# that version installed into a fresh environment; last, a short run of every fuzzer
# (QUORVEL_FUZZ_SECONDS each, 45 by default; 0 skips them).
#
# The cross-check against ecCodes and the tests marked slow, sweeps over the whole corpus, run
# on the newest CPython only (QUORVEL_FULL_PYTHON): they exercise the C++ decoder, which the
# version of Python does not change, and take most of the time. QUORVEL_PYTHONS="3.12" tests
# some versions only. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup_test.sh

read -r -a versions <<<"${QUORVEL_PYTHONS:-${QUORVEL_PYTHON_VERSIONS[*]}}"
full_version=${QUORVEL_FULL_PYTHON:-${versions[-1]}}
# pybufrkit is the reference for files that carry their own tables; its bit reader needs the
# bitstring of before 4.0, which pybufrkit does not pin.
test_packages=(pytest numpy pandas pyarrow "eccodes>=2.30" pdbufr "dask[dataframe]" distributed
  pybufrkit "bitstring<4")
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}

echo "== Python environments: CPython ${versions[*]}"
for version in "${versions[@]}"; do
  python=$(find_python "$version") || {
    echo "test: CPython $version was not found (QUORVEL_PYTHONS chooses the versions)" >&2
    exit 1
  }
  echo "CPython $version: $python"
  make_venv "$python" ".venv-$version" "${QUORVEL_BUILD_PACKAGES[@]}" "${test_packages[@]}"
done
# csv2bufr, the peer whose mapping files `quorvel encode --mapping` reads, in an environment of
# its own: it brings its own ecCodes, which must not replace the one the tests compare with.
make_venv "$(find_python "$full_version")" .venv-csv2bufr csv2bufr
export CSV2BUFR_VENV="$PWD/.venv-csv2bufr"
# CMake, Ninja and python3 for the C++ builds and the fuzzers' seed script.
PATH="$PWD/.venv-${versions[0]}/bin:$PATH"

echo "== C++ layout (clang-format, .clang-format)"
# Formatting is checked, not fixed: `clang-format -i` on the files named fixes them.
find src tests fuzz benchmarks \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

echo "== C++ core tests"
# Release, as the package is built, so the tests run the optimised code it ships and GCC's
# warnings that only optimisation raises (-Wrestrict, -Wstringop-overflow) fail here too. The
# sanitizer build below is Debug, the fuzzers' RelWithDebInfo: every build type is compiled.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DPython_EXECUTABLE="$PWD/.venv-${versions[0]}/bin/python" >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== C++ core tests under ASan and UBSan"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
  -DQUORVEL_SANITIZE=ON -DPython_EXECUTABLE="$PWD/.venv-${versions[0]}/bin/python" >/dev/null
cmake --build build/sanitize -j "$jobs" --target quorvel_core_tests
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Wheels"
QUORVEL_PYTHONS="${versions[*]}" bash scripts/build_wheels.sh build/wheels
export QUORVEL_WHEEL_DIR="$PWD/build/wheels"

for version in "${versions[@]}"; do
  echo "== Python tests on CPython $version"
  # The same build tree as the version's wheel (build/<wheel tag>), so this rebuilds nothing.
  ".venv-$version/bin/python" -m pip install --quiet --disable-pip-version-check \
    --no-build-isolation .
  skip=()
  [ "$version" = "$full_version" ] ||
    skip=(--deselect tests/python/test_crosscheck.py -m "not slow")
  # Run from the checkout's root, where no quorvel package can shadow the installed one.
  ".venv-$version/bin/python" -m pytest tests/python "${skip[@]}" "$@"
done

echo "== Fuzzers, ${QUORVEL_FUZZ_SECONDS:-45}s each (known crash inputs replayed first)"
if [ "${QUORVEL_FUZZ_SECONDS:-45}" != 0 ]; then
  scripts/fuzz.sh "${QUORVEL_FUZZ_SECONDS:-45}"
fi
