#!/usr/bin/env bash
# bench_pipeline: times greyedges against an OpenCV program of the same pipeline (bench/pipeline.cpp)
# on test photos of 512^2, 4096^2 and 8192^2 pixels: wall time, CPU time (user + system) and peak
# memory (largest resident set) of each whole process, from /usr/bin/time.
#
#   scripts/bench_pipeline.sh            (ROUNDS=5 SIDES="512 4096" to change the defaults)
#   GREYEDGES=/path/to/greyedges PIPELINE=/path/to/pipeline scripts/bench_pipeline.sh
#                                        times those builds as they are (nothing is built)
#   BASELINE=/path/to/old/greyedges scripts/bench_pipeline.sh
#                                        also times another greyedges build (say, a previous
#                                        commit's) in the same rounds, for a before/after table
#
# For each size it runs greyedges once with its defaults, measures the fraction of edge pixels it
# found, and picks Canny thresholds for which OpenCV finds the same fraction (within 2%).  Then the
# two programs run alternately ROUNDS times (both with their default threads, so both cores); the
# table gives each one's minimum wall and CPU time, its minimum peak memory, and the ratios
# ours / peer.  The machine's load average is printed before and after: the machine is shared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3}
sides=${SIDES:-"512 4096 8192"}
bash "$root/scripts/deps.sh" libopencv-dev time
build="$root/build/release"
[ -f "$build/CMakeCache.txt" ] || (cd "$root" && cmake --preset release > /dev/null)
# GREYEDGES and PIPELINE given: those builds are timed as they are, nothing is built.
[ -n "${GREYEDGES:-}" ] && [ -n "${PIPELINE:-}" ] || cmake --build "$build" -j2 --target greyedges pipeline > /dev/null
pipeline=${PIPELINE:-$build/bench/pipeline}
greyedges=${GREYEDGES:-$build/greyedges}
baseline=${BASELINE:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run LOG COMMAND...: one timed run, appending "wall cpu peak_kib" to LOG.
run() {
    local log=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time" >> "$log"
}

# best LOG: minimum wall, minimum CPU, minimum peak (MiB).
best() {
    sort -n -k1,1 "$1" | head -1 | awk '{ printf "%s", $1 }'
    sort -n -k2,2 "$1" | head -1 | awk '{ printf " %s", $2 }'
    sort -n -k3,3 "$1" | head -1 | awk '{ printf " %.0f\n", $3 / 1024 }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); rounds: $rounds"
printf '%-6s %-13s | %-25s | %-25s | %s\n' side "edges ours/peer" "greyedges wall/cpu s, MiB" "OpenCV wall/cpu s, MiB" \
    "ratio wall cpu mem"
for side in $sides; do
    image="$work/photo$side.pgm"
    "$pipeline" make "$side" "$image"
    mkdir -p "$work/ours" "$work/peer"
    "$greyedges" "$image" -q -o "$work/ours"
    fraction=$("$pipeline" density "$work/ours/edges.pbm")
    read -r low high peer_fraction < <("$pipeline" calibrate "$image" "$fraction")
    : > "$work/ours.log"
    : > "$work/peer.log"
    : > "$work/base.log"
    mkdir -p "$work/base"
    for ((r = 0; r < rounds; ++r)); do
        run "$work/ours.log" "$greyedges" "$image" -q -o "$work/ours"
        run "$work/peer.log" "$pipeline" opencv "$image" "$work/peer" "$low" "$high"
        [ -z "$baseline" ] || run "$work/base.log" "$baseline" "$image" -q -o "$work/base"
    done
    read -r ow oc om < <(best "$work/ours.log")
    read -r pw pc pm < <(best "$work/peer.log")
    printf '%-6s %-13s | %6s %6s %6s MiB      | %6s %6s %6s MiB      | %5.2f %5.2f %5.2f\n' \
        "$side" "$(awk -v a="$fraction" -v b="$peer_fraction" 'BEGIN { printf "%.2f/%.2f%%", 100 * a, 100 * b }')" \
        "$ow" "$oc" "$om" "$pw" "$pc" "$pm" \
        "$(awk -v a="$ow" -v b="$pw" 'BEGIN { print a / b }')" \
        "$(awk -v a="$oc" -v b="$pc" 'BEGIN { print a / b }')" \
        "$(awk -v a="$om" -v b="$pm" 'BEGIN { print a / b }')"
    if [ -n "$baseline" ]; then
        read -r bw bc bm < <(best "$work/base.log")
        printf '%-6s %-13s | %6s %6s %6s MiB      | (the baseline build)      | %5.2f %5.2f %5.2f\n' \
            "$side" baseline "$bw" "$bc" "$bm" \
            "$(awk -v a="$bw" -v b="$pw" 'BEGIN { print a / b }')" \
            "$(awk -v a="$bc" -v b="$pc" 'BEGIN { print a / b }')" \
            "$(awk -v a="$bm" -v b="$pm" 'BEGIN { print a / b }')"
    fi
    rm -f "$image"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
