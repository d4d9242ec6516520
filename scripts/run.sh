#!/usr/bin/env bash
# Builds greylib (Release) and runs the main job on the bundled sample image.
# Installs missing Debian packages first.  Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release > /dev/null
cmake --build build/release -j "$(nproc)" --target greygrad
mkdir -p out
build/release/greygrad data/camera.pgm out/camera-gradient.pgm "$@"
echo "output: $(pwd)/out/camera-gradient.pgm"
