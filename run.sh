#!/usr/bin/env bash
# Builds a Release build in build/ and starts build/bin/kstWebSocketServer with
# the given switches, attached to this terminal.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKST_BUILD_TESTS=OFF >/dev/null
cmake --build build --target kstWebSocketServer -j"$(nproc)" >&2
exec build/bin/kstWebSocketServer "$@"
