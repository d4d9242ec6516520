#!/usr/bin/env bash
# Builds greylib and runs its whole test suite: Release, then AddressSanitizer +
# UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer,
# then every fuzz target (clang, ASan + UBSan): its corpus replayed, then
# GREYLIB_FUZZ_SECONDS (default 15) seconds of fuzzing.  Warnings are errors.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
for preset in release asan tsan; do
  echo "=== $preset ==="
  cmake --workflow --preset "$preset"
done
echo "=== fuzz ==="
fuzz/run.sh "${GREYLIB_FUZZ_SECONDS:-15}"
echo "=== all configurations passed ==="
