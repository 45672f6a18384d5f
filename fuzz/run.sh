#!/usr/bin/env bash
# Runs one libFuzzer target: fuzz/run.sh <name> [seconds]
# Builds build-fuzz/ (or $KST_FUZZ_BUILD) with clang, fuzzes with fuzz/seeds/<name> as the corpus
# and leaves crash inputs in fuzz/ for moving to fuzz/regressions/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1
seconds=${2:-60}
build=${KST_FUZZ_BUILD:-build-fuzz}
scripts/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKST_FUZZ=ON -DKST_BUILD_TESTS=OFF -DKST_SANITIZE=address >/dev/null
cmake --build "$build" --target "${name}_fuzz" -j"$(nproc)"
mkdir -p "fuzz/seeds/$name"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "fuzz/seeds/$name/." "$work/" 2>/dev/null || true
"$build"/bin/"${name}_fuzz" -max_total_time="$seconds" -artifact_prefix=fuzz/ "$work"
