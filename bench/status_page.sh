#!/usr/bin/env bash
# requests/s of a public status page served from the rendered-page cache, on
# the real daemon over loopback: wrk against GET /status/bench with 64
# keep-alive connections. The per-client limit (10/s, burst 40) would refuse
# one loopback client almost at once, so the daemon trusts X-Forwarded-For
# from loopback and each request names one of 65,536 client addresses.
# Prints wrk's report, the server's CPU per request, its RSS before and after
# (the cache holds one body; the limiter one bucket per address), and how
# idle the machine was meanwhile.
#
#   bench/status_page.sh [path/to/vigilnest] [seconds]
set -euo pipefail

BIN=${1:-build/src/cmd/vigilnest/vigilnest}
SECONDS_WRK=${2:-10}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-64}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk curl
bench_workdir
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/data"
"$BIN" --listen "127.0.0.1:$PORT" --data-dir "$WORK/data" --client-ip-header X-Forwarded-For \
  --operator-token vno_0123456789abcdef0123456789abcdef >"$WORK/srv_out" 2>&1 &
SERVER_PID=$!
BENCH_PIDS+=("$SERVER_PID")
wait_line "$WORK/srv_out" "listening on"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz" && break; sleep 0.1; done

api() { curl -s -X "$1" -H "Authorization: Bearer $3" -d "$4" "http://127.0.0.1:$PORT$2"; }
SESSION=$(api POST /v1/signup "" '{"email":"bench@example.com","password":"correct-horse"}' |
  sed -n 's/.*"token":"\(vns_[0-9a-f]*\)".*/\1/p')
TID=$(api POST /v1/tenants "$SESSION" '{"name":"Bench"}' | sed -n 's/.*"id":"\([0-9a-f]\{16\}\)".*/\1/p')
api POST "/v1/tenants/$TID/plan" vno_0123456789abcdef0123456789abcdef '{"plan":"enterprise"}' >/dev/null
KEY=$(api POST "/v1/tenants/$TID/keys" "$SESSION" "" | sed -n 's/.*"token":"\(vnk_[0-9a-f_]*\)".*/\1/p')
api POST /v1/status-pages "$KEY" '{"slug":"bench","title":"Bench"}' >/dev/null
# One warm-up request renders the page into the cache.
curl -s -o /dev/null -H "X-Forwarded-For: 10.9.9.9" "http://127.0.0.1:$PORT/status/bench"

cat >"$WORK/clients.lua" <<'LUA'
local n = 0
function setup(thread) n = n + 1; thread:set("id", n) end
function init(args) i = id * 7919 end
function request()
  i = i + 1
  local a = i % 65536
  return wrk.format("GET", "/status/bench",
    {["X-Forwarded-For"] = "10." .. math.floor(a / 256) .. "." .. (a % 256) .. ".1"})
end
LUA

RSS1=$(rss_kb "$SERVER_PID")
machine_begin
LOAD=$(load_now)
CPU1=$(cpu_ticks "$SERVER_PID")
wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" -s "$WORK/clients.lua" \
  "http://127.0.0.1:$PORT/status/bench" | tee "$WORK/wrk.txt"
CPU2=$(cpu_ticks "$SERVER_PID")
IDLE_PCT=$(machine_idle_pct)
RSS2=$(rss_kb "$SERVER_PID")
wrk_figures "$WORK/wrk.txt"
echo
echo "== summary"
echo "requests/s (GET /status/bench from the page cache, $WRK_CONNS keep-alive connections): $RPS" \
  "(non-2xx: $NON2XX; server CPU $(us_per_request "$CPU1" "$CPU2" "$REQS") us/request;" \
  "RSS ${RSS1} -> ${RSS2} kB; machine ${IDLE_PCT}% idle meanwhile; load before: $LOAD)"
