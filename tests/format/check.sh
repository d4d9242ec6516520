#!/usr/bin/env bash
# Checks that the C and C++ sources follow the project's .clang-format.
#   tests/format/check.sh SOURCE_DIR CLANG_FORMAT
# Hand-aligned tables are kept between "// clang-format off" and "on".
set -euo pipefail
root="$1"
tool="$2"
cd "$root"
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^fuzz/corpus/')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./fuzz/corpus -prune -o \
                            \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
"$tool" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files follow .clang-format"
