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

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_workdir

start_server() {
  serve 3 "$BIN" serve --io-threads "$IO_THREADS"
  sleep 0.2
}

# start_hold N PATH: opens N connections from a separate process.
start_hold() { holder 4 "$BIN" hold --port "$PORT" --conns "$1" --path "$2" --seconds 120; }

echo "== requests/s: GET /hello, $WRK_CONNS keep-alive connections, $WRK_THREADS wrk threads, ${SECONDS_WRK}s"
start_server
# Machine idle share and server CPU time over the run: the numbers mean
# little on a machine busy with other work.
machine_begin
CPU1=$(cpu_ticks "$SERVER_PID")
wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" "http://127.0.0.1:$PORT/hello" | tee "$WORK/wrk.txt"
CPU2=$(cpu_ticks "$SERVER_PID")
IDLE_PCT=$(machine_idle_pct)
wrk_figures "$WORK/wrk.txt"
US_PER_REQ=$(us_per_request "$CPU1" "$CPU2" "$REQS")
serve_stop 3

echo "== RSS: $IDLE_CONNS idle keep-alive connections"
start_server
BASE=$(rss_kb "$SERVER_PID")
start_hold "$IDLE_CONNS" /hello
sleep 1
IDLE=$(rss_kb "$SERVER_PID")
holder_stop 4
serve_stop 3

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
holder_stop 4
serve_stop 3

echo
echo "== summary"
echo "requests/s (keep-alive, trivial route): $RPS (server CPU ${US_PER_REQ} us/request, machine ${IDLE_PCT}% idle meanwhile)"
echo "RSS fresh server: ${BASE} KiB"
echo "RSS with $IDLE_CONNS idle connections: ${IDLE} KiB (+$(( (IDLE - BASE) / 1024 )) MiB, $(( (IDLE - BASE) * 1024 / IDLE_CONNS )) B/conn)"
echo "RSS with $PARKED parked requests (in flight: ${INFLIGHT:-?}): ${PARKED_RSS} KiB (+$(( (PARKED_RSS - BASE2) / 1024 )) MiB, $(( (PARKED_RSS - BASE2) / PARKED )) KiB/request)"
