#!/usr/bin/env bash
# What the API server's middleware chain costs: requests/s of GET /healthz
# through the whole chain (version handshake, API cache header, request
# metrics, router, handler) against the same handler on the bare front, and
# the server's CPU time per request in each, measured in one run on loopback.
#
#   bench/server_chain.sh [path/to/server_chain_bench] [seconds per round] [rounds]
#
# The two modes alternate, round after round, so that a change in the
# machine's load touches both alike; the summary gives each mode's median.
# Needs wrk (Debian package "wrk").
set -euo pipefail

BIN=${1:-build/bench/server_chain_bench}
SECONDS_WRK=${2:-5}
ROUNDS=${3:-3}
WRK_THREADS=${WRK_THREADS:-4}
WRK_CONNS=${WRK_CONNS:-64}

command -v wrk >/dev/null || { echo "wrk not found: apt-get install wrk" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no benchmark binary at $BIN" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_line() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# run MODE: one round; appends "rps us_per_request" to $WORK/MODE.
run() {
  rm -f "$WORK/srv_in" "$WORK/srv_out"
  mkfifo "$WORK/srv_in"
  "$BIN" serve --mode "$1" <"$WORK/srv_in" >"$WORK/srv_out" &
  SERVER_PID=$!
  exec 3>"$WORK/srv_in"
  wait_line "$WORK/srv_out" "listening on"
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/srv_out")
  # Warm up the connections, the worker pool and the statement cache.
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d1s "http://127.0.0.1:$PORT/healthz" >/dev/null
  CPU1=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" "http://127.0.0.1:$PORT/healthz" >"$WORK/wrk.txt"
  CPU2=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
  exec 3>&-
  wait "$SERVER_PID" || true
  SERVER_PID=""
  if grep -q "Non-2xx" "$WORK/wrk.txt"; then
    echo "$1: some replies were not 2xx" >&2
    cat "$WORK/wrk.txt" >&2
    exit 1
  fi
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  REQS=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
  US=$(awk -v c=$((CPU2 - CPU1)) -v t="$(getconf CLK_TCK)" -v n="$REQS" 'BEGIN {printf "%.1f", c * 1e6 / t / n}')
  echo "$RPS $US" >>"$WORK/$1"
  printf '%-6s round: %10s requests/s, %6s us server CPU/request\n' "$1" "$RPS" "$US"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "== GET /healthz, $WRK_CONNS keep-alive connections, $WRK_THREADS wrk threads, ${SECONDS_WRK}s x $ROUNDS rounds per mode"
read -r _ u1 n1 s1 i1 w1 q1 sq1 st1 _ < /proc/stat
for _ in $(seq "$ROUNDS"); do
  run bare
  run chain
done
read -r _ u2 n2 s2 i2 w2 q2 sq2 st2 _ < /proc/stat
TOTAL=$(( (u2 + n2 + s2 + i2 + w2 + q2 + sq2 + st2) - (u1 + n1 + s1 + i1 + w1 + q1 + sq1 + st1) ))

BARE_RPS=$(cut -d' ' -f1 "$WORK/bare" | median)
CHAIN_RPS=$(cut -d' ' -f1 "$WORK/chain" | median)
BARE_US=$(cut -d' ' -f2 "$WORK/bare" | median)
CHAIN_US=$(cut -d' ' -f2 "$WORK/chain" | median)
echo
echo "== summary (medians; machine $(( 100 * (i2 - i1) / TOTAL ))% idle over the run)"
echo "bare front:  $BARE_RPS requests/s, $BARE_US us server CPU/request"
echo "whole chain: $CHAIN_RPS requests/s, $CHAIN_US us server CPU/request"
awk -v b="$BARE_RPS" -v c="$CHAIN_RPS" -v bu="$BARE_US" -v cu="$CHAIN_US" 'BEGIN {
  printf "chain/bare requests/s: %.3f (the chain costs %.1f%% of the throughput)\n", c / b, 100 * (1 - c / b)
  printf "chain/bare CPU per request: %.3f\n", cu / bu
}'
