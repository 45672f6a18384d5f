#!/usr/bin/env bash
# Load figures for kstEchoServer alone, measured with kst_wsload on loopback.
# Builds nothing: build kstEchoServer and kst_wsload first, e.g.
#   cmake --build build --target kstEchoServer kst_wsload
#
#   bench/echo_bench.sh [BUILD_DIR] [--seconds S] [--warmup W] [--loops C]
#                       [--handshakes N] [--hold H] [--cpu N] [--only 1,3,...]
#
# BUILD_DIR defaults to build/. Each scenario gets a fresh server on a port
# the kernel picks (with -deflate for 7), runs S measured seconds after W
# seconds of warm-up (default 3 and 1), and the server is stopped after it:
#   1 churn: C loops (8) of connect, handshake, 32 B text echo, close 1000, FIN
#   2 handshakes: N connections (5000), at most 100 in progress, held H s (10)
#   3 echo 32 B text, 100 connections, 16 in flight each
#   4 echo 32 B text, 100 connections, 1 in flight
#   5 echo 64 KiB binary, 10 connections, 1 in flight
#   6 echo 32 B text, 1 connection, client and server pinned to CPU N (the last)
#   7 permessage-deflate, 1 KiB compressible text, 100 connections, 1 in flight
# Prints a markdown table; exits non-zero when any scenario saw an error.

set -euo pipefail

usage() {
  sed -n '6,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build=build
seconds=3
warmup=1
loops=8
handshakes=5000
hold=10
cpu=$(($(nproc) - 1))
only=1,2,3,4,5,6,7
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case $1 in
    --seconds) seconds=$2 ;;
    --warmup) warmup=$2 ;;
    --loops) loops=$2 ;;
    --handshakes) handshakes=$2 ;;
    --hold) hold=$2 ;;
    --cpu) cpu=$2 ;;
    --only) only=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for value in "$seconds" "$warmup" "$hold"; do
  [[ $value =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
done
for value in "$loops" "$handshakes" "$cpu"; do
  [[ $value =~ ^[0-9]+$ ]] || usage
done

server_bin=$build/bin/kstEchoServer
load_bin=$build/bin/kst_wsload
for bin in "$server_bin" "$load_bin"; do
  if [[ ! -x $bin ]]; then
    echo "echo_bench: $bin not found; build it: cmake --build $build --target kstEchoServer kst_wsload" >&2
    exit 2
  fi
done

# Each kst_wsload phase (connect, drain, close) gives up after this long;
# the whole run is cut off after its own length plus a margin.
phase_timeout=20
work=$(mktemp -d "${TMPDIR:-/tmp}/echo_bench.XXXXXX")
server_pid=
client_pid=

stop_process() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317  # run by the traps
cleanup() {
  stop_process "$client_pid"
  client_pid=
  stop_process "$server_pid"
  server_pid=
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# 5000 sockets each side, plus room; the server derives its client bound
# from this limit too.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ $(ulimit -n) != unlimited && $(ulimit -n) -lt $((handshakes + 256)) ]]; then
  echo "echo_bench: ulimit -n is $(ulimit -n), below $((handshakes + 256)) for --handshakes $handshakes" >&2
  exit 2
fi

# start_server [taskset prefix...] -- [server switches...]; sets server_pid, port.
start_server() {
  local prefix=()
  while [[ $1 != -- ]]; do
    prefix+=("$1")
    shift
  done
  shift
  : >"$work/server.log"
  "${prefix[@]}" "$server_bin" -host 127.0.0.1 -port 0 "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.log")
    [[ -n $port ]] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "echo_bench: kstEchoServer did not start:" >&2
  cat "$work/server.log" >&2
  return 1
}

# run_load NAME LIMIT [taskset prefix...] -- [kst_wsload arguments...]
# Leaves the result line in $result; status of kst_wsload in $status.
run_load() {
  local name=$1 limit=$2
  shift 2
  local prefix=()
  while [[ $1 != -- ]]; do
    prefix+=("$1")
    shift
  done
  shift
  timeout -k 5 "$limit" "${prefix[@]}" "$load_bin" "$@" --port "$port" --server-pid "$server_pid" \
    --timeout "$phase_timeout" >"$work/$name.out" 2>"$work/$name.err" &
  client_pid=$!
  status=0
  wait "$client_pid" || status=$?
  client_pid=
  result=$(grep '^result ' "$work/$name.out" | tail -n 1 || true)
  if [[ $status -ne 0 || -z $result ]]; then
    echo "echo_bench: scenario $name: kst_wsload exited with $status" >&2
    cat "$work/$name.out" "$work/$name.err" >&2
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "echo_bench: kstEchoServer ended during scenario $name:" >&2
    cat "$work/server.log" >&2
    status=1
  fi
}

# field KEY: the value of KEY in $result, or "?".
field() {
  local value
  value=$(tr ' ' '\n' <<<"$result" | sed -n "s/^$1=//p")
  echo "${value:-?}"
}

# fmt FORMAT VALUE: printf for numbers, "n/a" for missing or negative ones.
fmt() {
  if [[ $2 =~ ^[0-9]+([.][0-9]+)?$ ]]; then
    # shellcheck disable=SC2059  # the format is the caller's
    printf "$1" "$2"
  else
    echo "n/a"
  fi
}

rows=()
failed=0
limit_for() { awk -v a="$1" 'BEGIN { printf "%d", a + 3 * '"$phase_timeout"' + 15 }'; }
wanted() { [[ ,$only, == *,$1,* ]]; }

scenario() {
  local number=$1 label=$2 pin=$3 deflate=$4
  shift 4
  local prefix=() switches=()
  [[ $pin == pin ]] && prefix=(taskset -c "$cpu")
  [[ $deflate == deflate ]] && switches=(-deflate)
  echo "echo_bench: $number. $label" >&2
  start_server "${prefix[@]}" -- "${switches[@]}"
  local length
  length=$(awk -v w="$warmup" -v s="$seconds" -v h="$hold" 'BEGIN { print w + s + h }')
  run_load "s$number" "$(limit_for "$length")" "${prefix[@]}" -- "$@"
  stop_process "$server_pid"
  server_pid=
  local errors
  errors=$(field errors)
  [[ $status -eq 0 && $errors == 0 ]] || failed=1
  [[ -n $result ]] || errors="failed ($status)"
  row_errors=$errors
}

echo_row() {
  local number=$1 label=$2
  rows+=("| $number | $label | $(fmt %.0f "$(field msgs_per_s)") msg/s | $(fmt %.2f "$(field cpu_us_per_msg)") µs/msg ($(fmt %.0f "$(field server_cpu_pct)") % of a core) | $row_errors |")
}

if wanted 1; then
  label="churn: $loops loops of connect, handshake, 32 B echo, close 1000, FIN"
  scenario 1 "$label" - - churn --conns "$loops" --size 32 --seconds "$seconds" --warmup "$warmup"
  rows+=("| 1 | $label | $(fmt %.0f "$(field cycles_per_s)") cycles/s; p50 $(fmt %.3f "$(field p50_ms)") ms, p99 $(fmt %.3f "$(field p99_ms)") ms | $(fmt %.1f "$(field cpu_us_per_cycle)") µs/cycle | $row_errors |")
fi
if wanted 2; then
  label="handshakes: $handshakes connections (≤ 100 in progress), held idle ${hold} s"
  scenario 2 "$label" - - handshakes --count "$handshakes" --parallel 100 --hold "$hold"
  rows+=("| 2 | $label | $(fmt %.0f "$(field handshakes_per_s)") handshakes/s; RSS $(fmt %.1f "$(field kib_per_conn)") KiB/connection ($(fmt %.0f "$(field rss_before_kib)") → $(fmt %.0f "$(field rss_hold_kib)") KiB), $(field threads) threads | idle: $(fmt %.0f "$(field idle_cpu_ms)") ms CPU in $(fmt %.1f "$(field idle_s)") s | $row_errors |")
fi
if wanted 3; then
  label="echo 32 B text, 100 connections × 16 in flight"
  scenario 3 "$label" - - echo --conns 100 --inflight 16 --size 32 --seconds "$seconds" --warmup "$warmup"
  echo_row 3 "$label"
fi
if wanted 4; then
  label="echo 32 B text, 100 connections × 1 in flight"
  scenario 4 "$label" - - echo --conns 100 --inflight 1 --size 32 --seconds "$seconds" --warmup "$warmup"
  echo_row 4 "$label"
fi
if wanted 5; then
  label="echo 64 KiB binary, 10 connections × 1 in flight"
  scenario 5 "$label" - - echo --conns 10 --inflight 1 --size 65536 --binary --seconds "$seconds" --warmup "$warmup"
  echo_row 5 "$label"
fi
if wanted 6; then
  label="ping-pong 32 B text, 1 connection, client and server on CPU $cpu"
  scenario 6 "$label" pin - echo --conns 1 --inflight 1 --size 32 --seconds "$seconds" --warmup "$warmup"
  echo_row 6 "$label"
fi
if wanted 7; then
  label="permessage-deflate 1 KiB text, 100 connections × 1 in flight"
  scenario 7 "$label" - deflate echo --conns 100 --inflight 1 --size 1024 --deflate --seconds "$seconds" --warmup "$warmup"
  echo_row 7 "$label"
fi

echo
echo "kstEchoServer on 127.0.0.1, $(nproc) CPUs; ${warmup} s warm-up, ${seconds} s measured per scenario"
echo
echo "| # | scenario | throughput | server CPU | errors |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit "$failed"
