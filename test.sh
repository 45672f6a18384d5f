#!/usr/bin/env bash
# Builds and runs every test: a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer runs the whole suite (unit, fuzz replays,
# end-to-end); a ThreadSanitizer build runs it again for the threaded code.
# Then the Release build (tests included) is installed into a temporary
# prefix and an outside project is built against it, and the sources are
# checked against .clang-format. Warnings are errors in all of these builds.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh

jobs=$(nproc)

run_suite() {  # run_suite <build-dir> <sanitizer> [ctest args...]
  local dir=$1 sanitize=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKST_SANITIZE="$sanitize" \
    -DKST_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
run_suite build-asan address

echo "== ThreadSanitizer =="
# TSan maps its shadow memory at fixed addresses; with the kernel's full
# address randomisation that can fail, so run without it.
setarch "$(uname -m)" -R true 2>/dev/null && tsan_prefix=(setarch "$(uname -m)" -R) || tsan_prefix=()
"${tsan_prefix[@]}" bash -c "$(declare -f run_suite); jobs=$jobs; run_suite build-tsan thread -LE fuzz"

echo "== Release build (what ./run.sh starts), tests built too =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKST_BUILD_TESTS=ON -DKST_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

echo "== Install, then build and run a project against it =="
/usr/bin/python3 tests/install/install_test.py --build build

echo "== Formatting =="
scripts/check-format.sh
