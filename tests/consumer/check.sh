#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, moves that prefix to another
# folder, then builds and runs small programs against the moved tree: a C-only
# CMake project, a C++ CMake project (with the display component) and the same
# sources through pkg-config.  Checks that the programs that do not display
# need no libX11, and that the installed greyedges finds its sample image in
# the moved tree while the build tree's finds the source tree's.
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4 cxx=$5
project=$(cd "$source/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staging" > "$work/install.log"
mkdir -p "$work/moved"
mv "$work/staging" "$work/moved/prefix"
prefix="$work/moved/prefix"
image="$prefix/share/greylib/camera.pgm"

fail() { echo "FAILED: $*" >&2; exit 1; }

# needs_x11 program: true when the program's dynamic section names libX11.
needs_x11() { readelf -d "$1" | grep -q 'NEEDED.*libX11'; }

cmake -S "$source/c" -B "$work/cmake-c" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" > "$work/cmake-c.log"
cmake -S "$source/cxx" -B "$work/cmake-cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
      > "$work/cmake-cxx.log"
for kind in c cxx; do
  cmake --build "$work/cmake-$kind" > "$work/cmake-$kind-build.log" || { cat "$work/cmake-$kind-build.log"; fail "CMake $kind project"; }
done
# The C project's program is linked by the C compiler, not a C++ driver.
read -r linker _ < "$work/cmake-c/CMakeFiles/consumer_c.dir/link.txt"
[ "$linker" = "$cc" ] || fail "consumer_c was linked by $linker, not $cc"
"$work/cmake-c/consumer_c" "$image" > "$work/segments-cmake.txt"
"$work/cmake-cxx/consumer_cxx" "$image"
env -u DISPLAY "$work/cmake-cxx/consumer_display" "$image" > "$work/display.txt"
grep -qx 'no X display: nothing shown' "$work/display.txt" || fail "consumer_display without a display"

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name greylib.pc | head -n 1)")
pkg-config --libs greylib | grep -q X11 && fail "greylib.pc names libX11"
"$cc" -std=c11 -o "$work/pc_c" "$source/consumer.c" $(pkg-config --cflags --libs greylib)
"$cxx" -std=c++20 -o "$work/pc_cxx" "$source/consumer.cpp" $(pkg-config --cflags --libs greylib)
"$cxx" -std=c++20 -o "$work/pc_display" "$source/display.cpp" $(pkg-config --cflags --libs greylib-display)
"$work/pc_c" "$image" > "$work/segments-pc.txt"
"$work/pc_cxx" "$image"
env -u DISPLAY "$work/pc_display" "$image" > /dev/null
cmp "$work/segments-cmake.txt" "$work/segments-pc.txt"

for program in cmake-c/consumer_c cmake-cxx/consumer_cxx pc_c pc_cxx; do
  needs_x11 "$work/$program" && fail "$program needs libX11"
done
for program in cmake-cxx/consumer_display pc_display; do
  needs_x11 "$work/$program" || fail "$program does not need libX11"
done

# The programs look for their sample image beside themselves, not where the
# tree was first installed, and the build tree's programs in the source tree.
(cd "$work" && "$prefix/bin/greyedges" -o "$work/out-installed" > "$work/greyedges-installed.txt")
first=$(head -n 1 "$work/greyedges-installed.txt")
[ "$first" = "$(realpath "$image"): 512 x 512" ] || fail "installed greyedges read: $first"
(cd "$work" && "$build/greyedges" -o "$work/out-build" > "$work/greyedges-build.txt")
first=$(head -n 1 "$work/greyedges-build.txt")
[ "$first" = "$(realpath "$project/data/camera.pgm"): 512 x 512" ] || fail "build-tree greyedges read: $first"

echo "C consumer: $(wc -l < "$work/segments-pc.txt") segments"
echo "installed package (moved after installing): C-only and C++ CMake projects and pkg-config built and ran;"
echo "only the display programs need libX11; greyedges found its data in the moved tree"
