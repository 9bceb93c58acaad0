#!/usr/bin/env bash
# Whether a flood of single events into one tenant slows another tenant's
# ingest beyond its share: bench/ingest_serve with two tenants, a steady
# client posting single events into tenant B over a few connections, first
# alone, then while a flood of single events (WRK_FLOOD_CONNS connections)
# goes into tenant A. Prints B's events/s and latency percentiles in both
# runs, A's rate during the flood, and how idle the machine was.
#
#   bench/ingest_fairness.sh [path/to/ingest_serve] [seconds per run]
#   VIGILNEST_BENCH_PG_URL=postgres://... bench/ingest_fairness.sh   # on PostgreSQL
#
# Needs wrk. The figures mean little on a machine busy with other work.
set -euo pipefail

BIN=${1:-build/bench/ingest_serve}
SECONDS_WRK=${2:-10}
WRK_STEADY_CONNS=${WRK_STEADY_CONNS:-4}
WRK_FLOOD_CONNS=${WRK_FLOOD_CONNS:-64}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk curl
bench_workdir

serve 3 "$BIN" --tenants 2 ${SERVE_ARGS:-}
wait_line "$WORK/srv_out" '^token '
mapfile -t TOKENS < <(sed -n 's/^token \(.*\)$/\1/p' "$WORK/srv_out")

# script TOKEN FILE: a wrk script posting single events with TOKEN.
script() {
  cat >"$2" <<LUA
local token = "$1"
local n = 0
function setup(thread) n = n + 1; thread:set("first", n) end
function init(args) i = first * 7919 end
function request()
  i = i + 1
  local body = string.format(
    '{"message":"request %d from host-%d took %d ms (template %d)","level":%d,'
      .. '"keys":{"id":"%d","host":"host-%d","ms":%d,"region":"eu"},"tags":["web"]}',
    i, i % 50, i % 997, i % 20, (i % 3 == 0) and 500 or 200, i, i % 50, i % 997)
  return wrk.format("POST", "/v1/ingest", {["Authorization"] = "Bearer " .. token,
    ["Content-Type"] = "application/json"}, body)
end
LUA
}
script "${TOKENS[0]}" "$WORK/flood.lua"
script "${TOKENS[1]}" "$WORK/steady.lua"

steady() {
  wrk -t2 -c"$WRK_STEADY_CONNS" -d"${SECONDS_WRK}s" --latency -s "$WORK/steady.lua" \
    "http://127.0.0.1:$PORT/v1/ingest" >"$WORK/$1.txt"
}
report() {
  wrk_figures "$WORK/$1.txt"
  local p50 p99
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/$1.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/$1.txt")
  echo "$2: events/s $RPS, p50 $p50, p99 $p99, non-2xx $NON2XX"
}

machine_begin
load=$(load_now)
steady alone
idle_alone=$(machine_idle_pct)

machine_begin
load_flood=$(load_now)
wrk -t4 -c"$WRK_FLOOD_CONNS" -d"$((SECONDS_WRK + 2))s" --latency -s "$WORK/flood.lua" \
  "http://127.0.0.1:$PORT/v1/ingest" >"$WORK/flood.txt" &
flood=$!
sleep 1  # let the flood reach its rate before the steady run starts
steady shared
wait "$flood"
idle_flood=$(machine_idle_pct)
serve_stop 3

echo
echo "== summary (tenant B: $WRK_STEADY_CONNS connections; tenant A's flood: $WRK_FLOOD_CONNS connections)"
report alone "tenant B alone (machine ${idle_alone}% idle; load before: $load)"
report shared "tenant B during A's flood (machine ${idle_flood}% idle; load before: $load_flood)"
report flood "tenant A's flood"
