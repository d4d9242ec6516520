#!/usr/bin/env bash
# Builds greylib (Release) with everything `cmake --install` copies (the
# libraries, the programs, widthgen), then runs the main job, greyedges, on the
# bundled sample image.  Installs missing Debian packages first.  Extra
# arguments go to the program (for instance another image, -show, or -s 3).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release > /dev/null
cmake --build build/release -j "$(nproc)" --target installable
build/release/greyedges data/camera.pgm -o out -d "$@"
echo "outputs are in $(pwd)/out: edges.pbm, segments.txt, overlay.svg (open it in a browser), distance.pgm"
