#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when missing.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev zlib1g-dev libssl-dev
          openssl curl libcurl4-openssl-dev python3 python3-websockets
          chromium clang-format nodejs "$@")
# Some nodejs builds carry npm themselves; Debian's comes as its own package.
command -v npm >/dev/null || packages+=(npm)

# Node's ws, a test peer of the end-to-end suites, into the project folder
# that holds its package.json (after the packages, so npm is there).
node_peers() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/node"
  [ -d "$dir/node_modules/ws" ] && return 0
  command -v npm >/dev/null || return 0
  (cd "$dir" && npm install --no-audit --no-fund --silent)
}
trap node_peers EXIT

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages and not root: run as root or install them: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
