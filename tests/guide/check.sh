#!/usr/bin/env bash
# Builds and runs the programs of docs/guide.md against an installed tree.
#
# The guide marks what to test with HTML comments, invisible when it is read:
#   <!-- guide: file NAME -->         the next fenced block is the file NAME
#   <!-- guide: run: PROGRAM ARGS --> run PROGRAM of the guide's build with ARGS
#                                     (PHOTO stands for the bundled sample image,
#                                     COLOUR for a small colour photo made here);
#                                     it must exit with status 0
#   <!-- guide: same A B -->          files A and B written by the runs are equal
# Several items may share one comment, separated by "; ".  The tree is
# installed into a scratch prefix and moved before use; the guide's own
# CMakeLists.txt builds the programs with warnings as errors, and the programs
# run under a private X server (xvfb-run) so that the viewing ones can open
# their windows.
set -euo pipefail
build=$1 guide=$2 work=$3
rm -rf "$work"
mkdir -p "$work/src" "$work/run"
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v xvfb-run > /dev/null || fail "xvfb-run is not installed (scripts/deps.sh installs the xvfb package)"

cmake --install "$build" --prefix "$work/staging" > "$work/install.log"
mkdir -p "$work/moved"
mv "$work/staging" "$work/moved/prefix"
prefix="$work/moved/prefix"
photo="$prefix/share/greylib/camera.pgm"
# A 64 x 48 colour picture as a text PPM: colour ramps with a bright disc.
colour="$work/colour.ppm"
awk 'BEGIN {
  print "P3"; print "# colour ramps and a disc"; print "64 48"; print "255"
  for (y = 0; y < 48; ++y)
    for (x = 0; x < 64; ++x) {
      r = 40 + 3 * x; g = 30 + 4 * y; b = 200 - 2 * x
      if ((x - 40) * (x - 40) + (y - 20) * (y - 20) < 100) { r = 250; g = 220; b = 60 }
      print r, g, b
    }
}' > "$colour"

awk -v src="$work/src" -v runs="$work/runs.txt" -v same="$work/same.txt" -v files="$work/files.txt" '
  function bad(message) { print FILENAME ":" FNR ": " message > "/dev/stderr"; failed = 1; exit 1 }
  /^<!-- guide: .* -->$/ {
    text = $0
    sub(/^<!-- guide: /, "", text)
    sub(/ -->$/, "", text)
    n = split(text, items, "; ")
    for (i = 1; i <= n; ++i) {
      item = items[i]
      if (item ~ /^file [^ \/]+$/) {
        if (pending != "") bad("two file names for one block")
        pending = substr(item, 6)
      } else if (item ~ /^run: /) {
        print substr(item, 6) > runs
      } else if (item ~ /^same [^ ]+ [^ ]+$/) {
        print substr(item, 6) > same
      } else {
        bad("unknown guide item: " item)
      }
    }
    next
  }
  /^```/ {
    if (inside) {
      inside = 0
      if (target != "") { close(target); target = "" }
    } else {
      inside = 1
      if (pending != "") {
        target = src "/" pending
        print pending > files
        printf "" > target
        pending = ""
      }
    }
    next
  }
  inside && target != "" { print > target; next }
  pending != "" && NF { bad("a file name not followed by a code block") }
  END { if (!failed && (pending != "" || inside)) bad("the guide ends inside a code block or after a file name") }
' "$guide"
[ -s "$work/files.txt" ] && [ -f "$work/src/CMakeLists.txt" ] || fail "the guide names no programs or no CMakeLists.txt"

cmake -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > "$work/cmake.log"
cmake --build "$work/build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the guide's programs do not build"; }

# One script runs every program, under one X server.
{
  echo 'set -u'
  echo 'status=0'
  run=0
  while read -r program arguments; do
    arguments=${arguments//PHOTO/$photo}
    arguments=${arguments//COLOUR/$colour}
    run=$((run + 1))
    printf '"%s/%s" %s > run%d.out 2>&1 || { echo "FAILED: %s %s"; status=1; }\n' \
      "$work/build" "$program" "$arguments" "$run" "$program" "$arguments"
    printf 'cat run%d.out\n' "$run"
  done < "$work/runs.txt"
  echo 'exit $status'
} > "$work/runs.sh"
(cd "$work/run" && xvfb-run -a bash "$work/runs.sh") || fail "a program of the guide failed"

if [ -f "$work/same.txt" ]; then
  while read -r a b; do
    cmp "$work/run/$a" "$work/run/$b" || fail "$a and $b differ"
  done < "$work/same.txt"
fi
echo "guide: $(wc -l < "$work/files.txt") files built, $(wc -l < "$work/runs.txt") runs passed"
