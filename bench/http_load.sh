#!/usr/bin/env bash
# Load and memory benchmark of the HTTP front, on loopback only.
#
#   bench/http_load.sh [path/to/http_bench] [seconds]
#
# 1. requests/s of a trivial route over keep-alive connections (wrk);
# 2. server RSS holding 10,000 idle keep-alive connections;
# 3. server RSS holding 1,000 requests parked in handlers.
# Each phase starts a fresh server. Needs wrk (Debian package "wrk").
set -euo pipefail

BIN=${1:-build/bench/http_bench}
SECONDS_WRK=${2:-10}
IDLE_CONNS=10000
PARKED=1000
WRK_THREADS=${WRK_THREADS:-4}
WRK_CONNS=${WRK_CONNS:-64}
IO_THREADS=${IO_THREADS:-0}

command -v wrk >/dev/null || { echo "wrk not found: apt-get install wrk" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no benchmark binary at $BIN" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d)
SERVER_PID=""
HOLD_PID=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [ -n "$HOLD_PID" ] && kill "$HOLD_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Waits (at most ~30 s) for a line matching $2 in file $1.
wait_line() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

start_server() {
  rm -f "$WORK/srv_in" "$WORK/srv_out"
  mkfifo "$WORK/srv_in"
  "$BIN" serve --io-threads "$IO_THREADS" <"$WORK/srv_in" >"$WORK/srv_out" &
  SERVER_PID=$!
  exec 3>"$WORK/srv_in"  # the server runs until fd 3 closes
  wait_line "$WORK/srv_out" "listening on"
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/srv_out")
  sleep 0.2
}

stop_server() {
  exec 3>&-
  wait "$SERVER_PID" || true
  SERVER_PID=""
}

# hold N PATH: opens N connections from a separate process.
start_hold() {
  rm -f "$WORK/hold_in" "$WORK/hold_out"
  mkfifo "$WORK/hold_in"
  "$BIN" hold --port "$PORT" --conns "$1" --path "$2" --seconds 120 <"$WORK/hold_in" >"$WORK/hold_out" &
  HOLD_PID=$!
  exec 4>"$WORK/hold_in"
  wait_line "$WORK/hold_out" "ready"
}

stop_hold() {
  exec 4>&-
  wait "$HOLD_PID" || true
  HOLD_PID=""
}

echo "== requests/s: GET /hello, $WRK_CONNS keep-alive connections, $WRK_THREADS wrk threads, ${SECONDS_WRK}s"
start_server
# Machine idle share and server CPU time over the run: the numbers mean
# little on a machine busy with other work.
read -r _ u1 n1 s1 i1 w1 q1 sq1 st1 _ < /proc/stat
CPU1=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" "http://127.0.0.1:$PORT/hello" | tee "$WORK/wrk.txt"
CPU2=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
read -r _ u2 n2 s2 i2 w2 q2 sq2 st2 _ < /proc/stat
RPS=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
REQS=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
TOTAL=$(( (u2 + n2 + s2 + i2 + w2 + q2 + sq2 + st2) - (u1 + n1 + s1 + i1 + w1 + q1 + sq1 + st1) ))
IDLE_PCT=$(( 100 * (i2 - i1) / TOTAL ))
TICK=$(getconf CLK_TCK)
US_PER_REQ=$(( (CPU2 - CPU1) * 1000000 / TICK / REQS ))
stop_server

echo "== RSS: $IDLE_CONNS idle keep-alive connections"
start_server
BASE=$(rss_kb "$SERVER_PID")
start_hold "$IDLE_CONNS" /hello
sleep 1
IDLE=$(rss_kb "$SERVER_PID")
stop_hold
stop_server

echo "== RSS: $PARKED requests parked in handlers"
start_server
BASE2=$(rss_kb "$SERVER_PID")
start_hold "$PARKED" /park
for _ in $(seq 300); do
  INFLIGHT=$(curl -s "http://127.0.0.1:$PORT/stats" | sed -n 's/.*"in_flight":\([0-9]*\).*/\1/p')
  [ "${INFLIGHT:-0}" -ge "$PARKED" ] && break
  sleep 0.1
done
PARKED_RSS=$(rss_kb "$SERVER_PID")
curl -s -X POST "http://127.0.0.1:$PORT/release" >/dev/null
stop_hold
stop_server

echo
echo "== summary"
echo "requests/s (keep-alive, trivial route): $RPS (server CPU ${US_PER_REQ} us/request, machine ${IDLE_PCT}% idle meanwhile)"
echo "RSS fresh server: ${BASE} KiB"
echo "RSS with $IDLE_CONNS idle connections: ${IDLE} KiB (+$(( (IDLE - BASE) / 1024 )) MiB, $(( (IDLE - BASE) * 1024 / IDLE_CONNS )) B/conn)"
echo "RSS with $PARKED parked requests (in flight: ${INFLIGHT:-?}): ${PARKED_RSS} KiB (+$(( (PARKED_RSS - BASE2) / 1024 )) MiB, $(( (PARKED_RSS - BASE2) / PARKED )) KiB/request)"
