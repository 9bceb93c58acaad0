#!/usr/bin/env bash
# pings/s of the heartbeat URLs end to end, on loopback: wrk against
# bench/heartbeat_serve (the HTTP front, the API server's chain, the token
# resolved in a leased SQLite tenant store, the tenant's ingest bucket
# lifted by the largest plan, Store::Ingest with 10 rules in the project),
# in three runs:
#   GET ok pings of 4 sources of one tenant,
#   GET ok pings of 32 sources over 8 tenants,
#   timed runs over 8 tenants: a POST start ping, then a POST ok ping with
#   a short output, alternating (each ok ping stores its run's duration).
#
#   bench/heartbeat.sh [path/to/heartbeat_serve] [seconds per run]
#
# Prints wrk's report per run, then a summary with pings/s, server CPU per
# ping and how idle the machine was (the figures mean little on a machine
# busy with other work). Needs wrk.
set -euo pipefail

BIN=${1:-build/bench/heartbeat_serve}
SECONDS_WRK=${2:-10}
WRK_THREADS=${WRK_THREADS:-4}
WRK_CONNS=${WRK_CONNS:-32}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk
bench_workdir

# run TENANTS MODE: one wrk run (MODE "ok" or "timed"); appends a summary line.
SUMMARY=()
run() {
  local tenants=$1 mode=$2
  serve 3 "$BIN" --tenants "$tenants" ${SERVE_ARGS:-}
  wait_line "$WORK/srv_out" '^token '
  {
    echo 'local tokens = {'
    sed -n 's/^token \(.*\)$/  "\1",/p' "$WORK/srv_out"
    echo '}'
    echo "local mode = \"$mode\""
    cat <<'LUA'
local n = 0
function setup(thread) n = n + 1; thread:set("first", n) end
function init(args) i = first * 7919; step = 0 end
function request()
  if mode == "ok" then
    i = i + 1
    return wrk.format("GET", "/v1/heartbeat/" .. tokens[i % #tokens + 1])
  end
  -- Each connection times its own run: start, then finish, on one source.
  step = step + 1
  local token = tokens[(first + math.floor(step / 2)) % #tokens + 1]
  if step % 2 == 1 then
    return wrk.format("POST", "/v1/heartbeat/" .. token .. "/start", nil, "")
  end
  return wrk.format("POST", "/v1/heartbeat/" .. token, nil, "backup done: 42 files\n")
end
LUA
  } >"$WORK/heartbeat.lua"

  machine_begin
  local load cpu1 cpu2 idle us
  load=$(load_now)
  cpu1=$(cpu_ticks "$SERVER_PID")
  echo "== $tenants tenant(s), $mode pings"
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_WRK}s" -s "$WORK/heartbeat.lua" \
    "http://127.0.0.1:$PORT/" | tee "$WORK/wrk.txt"
  cpu2=$(cpu_ticks "$SERVER_PID")
  idle=$(machine_idle_pct)
  wrk_figures "$WORK/wrk.txt"
  serve_stop 3
  tail -1 "$WORK/srv_out"
  us=$(us_per_request "$cpu1" "$cpu2" "$REQS")
  SUMMARY+=("pings/s, $tenants tenant(s), $mode, $WRK_CONNS keep-alive connections: $RPS" \
"(non-2xx $NON2XX; server CPU ${us} us/ping; machine ${idle}% idle; load before: $load)")
}

run 1 ok
run 8 ok
run 8 timed
echo
echo "== summary"
printf '%s\n' "${SUMMARY[@]}"
