#!/usr/bin/env bash
# requests/s of an API-key route end to end, on loopback: wrk against
# GET /v1/bench/route of bench/api_route_serve (the HTTP front, the API server's
# chain, apiKeyAuth leasing a SQLite tenant store, one store read), the
# requests spread over the keys of 8 tenants.
#
#   bench/api_route.sh [path/to/api_route_serve] [seconds]
#
# Prints wrk's report, the server's CPU per request and how idle the machine
# was meanwhile (the figures mean little on a machine busy with other work).
# SERVE_ARGS passes flags to the server ("--max-threads 16"). Needs wrk
# (Debian package "wrk").
set -euo pipefail

BIN=${1:-build/bench/api_route_serve}
SECONDS_WRK=${2:-10}
WRK_THREADS=${WRK_THREADS:-4}
WRK_CONNS=${WRK_CONNS:-64}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk
bench_workdir
serve 3 "$BIN" serve ${SERVE_ARGS:-}
wait_line "$WORK/srv_out" '^key '
KEY=$(sed -n 's/^key //p' "$WORK/srv_out" | head -1)
# Each connection of wrk uses the key of one of the 8 tenants in turn.
{
  echo 'local keys = {'
  sed -n 's/^key \(.*\)$/  "\1",/p' "$WORK/srv_out"
  echo '}'
  cat <<'LUA'
local n = 0
function setup(thread) n = n + 1; thread:set("first", n) end
function init(args) i = first end
function request()
  i = i + 1
  return wrk.format("GET", "/v1/bench/route", {["Authorization"] = "Bearer " .. keys[i % #keys + 1]})
end
LUA
} >"$WORK/keys.lua"

# One warm-up request opens the tenant's store.
curl -s -H "Authorization: Bearer $KEY" "http://127.0.0.1:$PORT/v1/bench/route" >/dev/null

machine_begin
LOAD=$(load_now)
CPU1=$(cpu_ticks "$SERVER_PID")
wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" -s "$WORK/keys.lua" \
  "http://127.0.0.1:$PORT/v1/bench/route" | tee "$WORK/wrk.txt"
CPU2=$(cpu_ticks "$SERVER_PID")
IDLE_PCT=$(machine_idle_pct)
wrk_figures "$WORK/wrk.txt"
US_PER_REQ=$(us_per_request "$CPU1" "$CPU2" "$REQS")
echo
echo "== summary"
echo "requests/s (GET /v1/bench/route with the API keys of 8 tenants, $WRK_CONNS keep-alive connections): $RPS" \
  "(non-2xx: $NON2XX; server CPU ${US_PER_REQ} us/request; machine ${IDLE_PCT}% idle meanwhile;" \
  "load before: $LOAD)"
