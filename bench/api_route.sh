#!/usr/bin/env bash
# requests/s of an API-key route end to end, on loopback: wrk against
# GET /v1/pull of bench/api_route_serve (the HTTP front, the API server's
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

command -v wrk >/dev/null || { echo "wrk not found: apt-get install wrk" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no benchmark binary at $BIN" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$SERVER_PID" ] && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/in"
"$BIN" serve ${SERVE_ARGS:-} <"$WORK/in" >"$WORK/out" &
SERVER_PID=$!
exec 3>"$WORK/in"  # the server runs until fd 3 closes
for _ in $(seq 300); do grep -q '^key ' "$WORK/out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/out")
KEY=$(sed -n 's/^key //p' "$WORK/out" | head -1)
# Each connection of wrk uses the key of one of the 8 tenants in turn.
{
  echo 'local keys = {'
  sed -n 's/^key \(.*\)$/  "\1",/p' "$WORK/out"
  echo '}'
  cat <<'LUA'
local n = 0
function setup(thread) n = n + 1; thread:set("first", n) end
function init(args) i = first end
function request()
  i = i + 1
  return wrk.format("GET", "/v1/pull", {["Authorization"] = "Bearer " .. keys[i % #keys + 1]})
end
LUA
} >"$WORK/keys.lua"
[ -n "$PORT" ] && [ -n "$KEY" ] || { echo "server did not start" >&2; cat "$WORK/out" >&2; exit 1; }

# One warm-up request opens the tenant's store.
curl -s -H "Authorization: Bearer $KEY" "http://127.0.0.1:$PORT/v1/pull" >/dev/null

read -r _ u1 n1 s1 i1 w1 q1 sq1 st1 _ < /proc/stat
CPU1=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" -s "$WORK/keys.lua" \
  "http://127.0.0.1:$PORT/v1/pull" | tee "$WORK/wrk.txt"
CPU2=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
read -r _ u2 n2 s2 i2 w2 q2 sq2 st2 _ < /proc/stat

RPS=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
REQS=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
NON2XX=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk.txt")
TOTAL=$(( (u2 + n2 + s2 + i2 + w2 + q2 + sq2 + st2) - (u1 + n1 + s1 + i1 + w1 + q1 + sq1 + st1) ))
IDLE_PCT=$(( 100 * (i2 - i1) / TOTAL ))
TICK=$(getconf CLK_TCK)
US_PER_REQ=$(( (CPU2 - CPU1) * 1000000 / TICK / REQS ))
echo
echo "== summary"
echo "requests/s (GET /v1/pull with the API keys of 8 tenants, $WRK_CONNS keep-alive connections): $RPS" \
  "(non-2xx: ${NON2XX:-0}; server CPU ${US_PER_REQ} us/request; machine ${IDLE_PCT}% idle meanwhile;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg))"
