#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a small
# C and C++ program against it, with CMake and with pkg-config.
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4 cxx=$5
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"

cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_COMPILER="$cxx" > "$work/cmake.log"
cmake --build "$work/cmake" > "$work/cmake-build.log"
image="$work/prefix/share/greylib/camera.pgm"
"$work/cmake/consumer_c" "$image" > "$work/segments-cmake.txt"
"$work/cmake/consumer_cxx" "$image"

pcdir=$(dirname "$(find "$work/prefix" -name greylib.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
"$cc" -std=c11 -o "$work/pc_c" "$source/consumer.c" $(pkg-config --cflags --libs greylib)
"$cxx" -std=c++20 -o "$work/pc_cxx" "$source/consumer.cpp" $(pkg-config --cflags --libs greylib)
"$work/pc_c" "$image" > "$work/segments-pc.txt"
"$work/pc_cxx" "$image"
cmp "$work/segments-cmake.txt" "$work/segments-pc.txt"
echo "C consumer: $(wc -l < "$work/segments-pc.txt") segments"
echo "installed package: CMake and pkg-config consumers built and ran"
