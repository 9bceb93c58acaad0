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

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk
bench_workdir

# run MODE: one round; appends "rps us_per_request" to $WORK/MODE.
run() {
  serve 3 "$BIN" serve --mode "$1"
  # Warm up the connections, the worker pool and the statement cache.
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d1s "http://127.0.0.1:$PORT/healthz" >/dev/null
  CPU1=$(cpu_ticks "$SERVER_PID")
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" "http://127.0.0.1:$PORT/healthz" >"$WORK/wrk.txt"
  CPU2=$(cpu_ticks "$SERVER_PID")
  serve_stop 3
  if grep -q "Non-2xx" "$WORK/wrk.txt"; then
    echo "$1: some replies were not 2xx" >&2
    cat "$WORK/wrk.txt" >&2
    exit 1
  fi
  wrk_figures "$WORK/wrk.txt"
  US=$(us_per_request "$CPU1" "$CPU2" "$REQS")
  echo "$RPS $US" >>"$WORK/$1"
  printf '%-6s round: %10s requests/s, %6s us server CPU/request\n' "$1" "$RPS" "$US"
}

echo "== GET /healthz, $WRK_CONNS keep-alive connections, $WRK_THREADS wrk threads, ${SECONDS_WRK}s x $ROUNDS rounds per mode"
machine_begin
for _ in $(seq "$ROUNDS"); do
  run bare
  run chain
done
IDLE_PCT=$(machine_idle_pct)

BARE_RPS=$(cut -d' ' -f1 "$WORK/bare" | median)
CHAIN_RPS=$(cut -d' ' -f1 "$WORK/chain" | median)
BARE_US=$(cut -d' ' -f2 "$WORK/bare" | median)
CHAIN_US=$(cut -d' ' -f2 "$WORK/chain" | median)
echo
echo "== summary (medians; machine ${IDLE_PCT}% idle over the run)"
echo "bare front:  $BARE_RPS requests/s, $BARE_US us server CPU/request"
echo "whole chain: $CHAIN_RPS requests/s, $CHAIN_US us server CPU/request"
awk -v b="$BARE_RPS" -v c="$CHAIN_RPS" -v bu="$BARE_US" -v cu="$CHAIN_US" 'BEGIN {
  printf "chain/bare requests/s: %.3f (the chain costs %.1f%% of the throughput)\n", c / b, 100 * (1 - c / b)
  printf "chain/bare CPU per request: %.3f\n", cu / bu
}'
