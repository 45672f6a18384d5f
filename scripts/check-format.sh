#!/usr/bin/env bash
# Fails when a C++ source or header differs from what clang-format makes of
# it with the repository's .clang-format; prints the differences.
# Usage: scripts/check-format.sh        (scripts/install-deps.sh installs clang-format)
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find src tests examples bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
status=0
for file in "${files[@]}"; do
  if ! clang-format --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "formatting differs from .clang-format: run clang-format -i on the files above" >&2
fi
exit "$status"
