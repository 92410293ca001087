#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan/UBSan) into build-fuzz/ and runs each for a
# given time, a few at once, then prints executions, coverage and findings per target.
#
#   bash tools/fuzz.sh [SECONDS] [TARGET...]    (default 600 s each, every target)
#
# Environment: FUZZ_PARALLEL targets at once (default 4; each runs one process),
# FUZZ_RUNS stops a target earlier after that many executions (default 10000000),
# FUZZ_WORK the folder for corpora, logs and crash files (default build-fuzz/fuzz).
# Corpora persist there between runs; tests/fuzz/seeds/<target> seeds them.
# hub_exchange talks to a server of its own on 127.0.0.1 and runs in a network
# namespace of its own (unshare -rn) that has only loopback; it is skipped where no
# such namespace can be made. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}
shift || true
ALL=(tokenizer_setup stopwords http_fields hub_exchange model_cache tokenizer_json encode)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")
PARALLEL=${FUZZ_PARALLEL:-4}
RUNS=${FUZZ_RUNS:-10000000}
BUILD=build-fuzz
WORK=${FUZZ_WORK:-$BUILD/fuzz}

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_FUZZERS=ON -DVESK_SANITIZE=ON -DVESK_BUILD_ADDON=OFF -DVESK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "${FUZZ_BUILD_JOBS:-8}" --target "${TARGETS[@]/#/vesk_fuzz_}"
mkdir -p "$WORK"

run_target() {
  local name=$1 corpus="$WORK/$1/corpus" seeds=()
  mkdir -p "$corpus" "$WORK/$name/crashes"
  [ -d "tests/fuzz/seeds/$name" ] && seeds=("tests/fuzz/seeds/$name")
  local command=("$BUILD/bin/vesk_fuzz_$name" "$corpus" "${seeds[@]}" -max_total_time="$SECONDS_EACH"
                 -runs="$RUNS" -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$WORK/$name/crashes/")
  if [ "$name" = hub_exchange ]; then
    if ! unshare -rn true 2>/dev/null; then
      echo "hub_exchange: skipped (no network namespace)" >"$WORK/$name/log"
      return
    fi
    unshare -rn sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "${command[@]}" >"$WORK/$name/log" 2>&1 || true
  else
    "${command[@]}" >"$WORK/$name/log" 2>&1 || true
  fi
}

running=0
for name in "${TARGETS[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

printf '%-16s %12s %8s %8s %8s %8s  %s\n' target executions seconds cov ft corpus findings
for name in "${TARGETS[@]}"; do
  log="$WORK/$name/log"
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  ft=$(grep -o 'ft: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  corpus=$(find "$WORK/$name/corpus" -type f | wc -l)
  crashes=$(find "$WORK/$name/crashes" -type f | wc -l)
  printf '%-16s %12s %8s %8s %8s %8s  %s\n' "$name" "${runs:--}" "${secs:--}" "${cov:--}" "${ft:--}" "$corpus" "$crashes"
done
