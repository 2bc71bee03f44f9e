#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while, seeded with the real
# corpus and table files. Usage: scripts/fuzz.sh [SECONDS_PER_FUZZER] [FUZZER...]
# With QUORVEL_FUZZ_RUNS=N each fuzzer runs N executions instead (on inputs of at most
# QUORVEL_FUZZ_MAX_LEN octets, 4096 by default, at the fuzzer's own pace): the long campaign,
# e.g. QUORVEL_FUZZ_RUNS=1000000 scripts/fuzz.sh 0 fuzz_roundtrip.
# Crashes are written to fuzz-out/<fuzzer>/ and make the script fail; keep each one as a
# regression case under tests/data/fuzz-regressions/<fuzzer>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF >/dev/null
fuzzers=("$@")
if ((${#fuzzers[@]} == 0)); then
  fuzzers=(fuzz_message fuzz_tables fuzz_expand fuzz_decode fuzz_roundtrip fuzz_definitions
    fuzz_bundle fuzz_in_file)
fi
cmake --build build/fuzz -j "$(nproc)" --target "${fuzzers[@]}"

seeds=build/fuzz/seeds
# Undefined behaviour is a failure like any other finding: UBSan would otherwise report it and
# carry on, leaving the run green.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# fuzz_tables and fuzz_definitions rewrite table files for every input: on a disk that costs
# most of their run, so they write to memory where the machine has a tmpfs.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
python3 scripts/fuzz_seeds.py "$seeds"

status=0
passed=0
failed=0
for fuzzer in "${fuzzers[@]}"; do
  out=fuzz-out/$fuzzer
  mkdir -p "$out/corpus"
  regressions=tests/data/fuzz-regressions/$fuzzer
  # Known crash inputs first: each must now run clean.
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    "build/fuzz/$fuzzer" "$regressions"/* >"$out/regressions.log" 2>&1 || {
      echo "$fuzzer: a regression input fails again, see $out/regressions.log"
      status=1
    }
  fi
  options=()
  if [ -f "fuzz/$fuzzer.dict" ]; then
    options+=("-dict=fuzz/$fuzzer.dict")
  fi
  if [ -n "${QUORVEL_FUZZ_RUNS:-}" ]; then
    echo "== $fuzzer for ${QUORVEL_FUZZ_RUNS} executions"
    options+=(-runs="$QUORVEL_FUZZ_RUNS" -max_len="${QUORVEL_FUZZ_MAX_LEN:-4096}" -timeout=600)
  else
    echo "== $fuzzer for ${seconds}s"
    # -timeout is a hang detector, not a speed test: an input that runs the data walk up to
    # its step limit takes about 7 s of CPU under the sanitizers, and longer on a loaded
    # machine.
    options+=(-max_total_time="$seconds" -max_len=1100000 -timeout=60)
  fi
  if ! "build/fuzz/$fuzzer" -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$out/" \
      "${options[@]}" "$out/corpus" "$seeds/$fuzzer" >"$out/run.log" 2>&1; then
    echo "$fuzzer: found a failure, see $out/run.log"
    tail -n 40 "$out/run.log"
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|cov:" "$out/run.log" | tail -n 3 || true
done
echo "fuzzers: $passed passed, $failed failed"
exit $status
