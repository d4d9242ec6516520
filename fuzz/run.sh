#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs
# each for SECONDS seconds, one after another on one core.
#
#   fuzz/run.sh SECONDS [target...]      (default: every fuzz/fuzz_*.cpp)
#
# Each target first replays its committed corpus once (-runs=0), then fuzzes.
# New inputs go to a scratch corpus (build/fuzz/corpus/<target>, or
# $FUZZ_SCRATCH/<target>), never into the committed fuzz/corpus/<target>,
# which is read as the starting point.  Crashing inputs are written to
# build/fuzz/artifacts/<target>/; minimise one with
#   build/fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 <crash file>
# and commit the result as fuzz/corpus/<target>/regress-<fault>.
# The log of each run is build/fuzz/logs/<target>.log; the last lines of the
# summary give executions per second and total executions.
# The mutations follow a fixed seed (FUZZ_SEED, default 1), so that a run of
# the same length on the same tree repeats; FUZZ_SEED=0 draws a new seed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: fuzz/run.sh SECONDS [target...]}"
shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/fuzz_*.cpp; do
    name="${src#fuzz/fuzz_}"
    targets+=("${name%.cpp}")
  done
fi

cmake --preset fuzz > /dev/null
cmake --build build/fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" --target "${targets[@]/#/fuzz_}"

scratch="${FUZZ_SCRATCH:-build/fuzz/corpus}"
status=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t" "build/fuzz/artifacts/$t" build/fuzz/logs
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  corpus=()
  [ -d "fuzz/corpus/$t" ] && corpus=("fuzz/corpus/$t")
  echo "=== $t: corpus replay, then ${seconds}s ==="
  log="build/fuzz/logs/$t.log"
  if ((${#corpus[@]})) && ! build/fuzz/fuzz/fuzz_"$t" -runs=0 -timeout=10 -rss_limit_mb=4096 "${corpus[@]}" \
      > "build/fuzz/logs/$t.replay.log" 2>&1; then
    status=1
    echo "$t: corpus replay FAILED, see build/fuzz/logs/$t.replay.log"
    grep -m 20 -E "ERROR|SUMMARY" "build/fuzz/logs/$t.replay.log" || true
    continue
  fi
  if ! build/fuzz/fuzz/fuzz_"$t" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="build/fuzz/artifacts/$t/" "${dict[@]}" "$scratch/$t" "${corpus[@]}" > "$log" 2>&1; then
    status=1
    echo "$t: FAILED, see $log and build/fuzz/artifacts/$t/"
    grep -m 20 -E "ERROR|SUMMARY|Test unit written" "$log" || true
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 || true)
  summary+=("$t: ${execs:-?} executions, ${rate:-?} exec/s, $cov")
done
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
