#!/usr/bin/env bash
# events/s of POST /v1/ingest end to end, on loopback: wrk against
# bench/ingest_serve (the HTTP front, the API server's chain, ingestAuth
# leasing a SQLite tenant store, Store::Ingest with 50 rules in the
# project), in four runs:
#   single events into one tenant, single events over 8 tenants,
#   batches of 100 into one tenant, batches of 100 over 8 tenants.
#
#   bench/ingest.sh [path/to/ingest_serve] [seconds per run]
#   VIGILNEST_BENCH_PG_URL=postgres://... bench/ingest.sh   # on PostgreSQL
#   scripts/with-postgres sh -c 'VIGILNEST_BENCH_PG_URL=$VIGILNEST_TEST_PG_URL bench/ingest.sh'
#
# INGEST_RUNS picks the runs as TENANTS:BATCH words ("1:100 8:100": the
# batched runs only); SERVE_ARGS="--endpoints 1" gives each project a webhook
# endpoint taking every alert event and prints the deliveries queued per
# second. Single events go over WRK_SINGLE_CONNS (64)
# connections, batches over WRK_CONNS (32); every event is acknowledged only
# after its commit is durable (SQLite: WAL with synchronous=FULL).
#
# Each event carries a message of one of 20 templates, four attributes and
# a tag, so templates repeat as in real traffic and two rules alert on
# every event (bumps after the first). Prints wrk's report per run, then a
# summary with events/s, server CPU per event, the bytes the server wrote
# per event on SQLite (WAL frames and checkpoint copies: what bounds a run
# once the disk is saturated), how idle the machine was and how much of it
# waited on the disk (the figures mean little on a machine busy with other
# work). Needs wrk.
set -euo pipefail

BIN=${1:-build/bench/ingest_serve}
SECONDS_WRK=${2:-10}
WRK_THREADS=${WRK_THREADS:-4}
WRK_CONNS=${WRK_CONNS:-32}
WRK_SINGLE_CONNS=${WRK_SINGLE_CONNS:-64}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk curl
bench_workdir

# run TENANTS BATCH: one wrk run; appends a summary line.
SUMMARY=()
run() {
  local tenants=$1 batch=$2
  serve 3 "$BIN" --tenants "$tenants" ${SERVE_ARGS:-}
  wait_line "$WORK/srv_out" '^token '
  {
    echo 'local tokens = {'
    sed -n 's/^token \(.*\)$/  "\1",/p' "$WORK/srv_out"
    echo '}'
    echo "local batch = $batch"
    ingest_wrk_lua
    cat <<'LUA'
function request()
  i = i + 1
  local token = tokens[i % #tokens + 1]
  local body, ctype
  if batch == 1 then
    body, ctype = event(i), "application/json"
  else
    local lines = {}
    for j = 1, batch do lines[j] = event(i * batch + j) end
    body, ctype = table.concat(lines, "\n") .. "\n", "application/x-ndjson"
  end
  return wrk.format("POST", "/v1/ingest", {["Authorization"] = "Bearer " .. token, ["Content-Type"] = ctype}, body)
end
LUA
  } >"$WORK/ingest.lua"

  machine_begin
  local load cpu1 cpu2 wb1 wb2 idle iowait us kb events_s p99 conns=$WRK_CONNS
  [ "$batch" = 1 ] && conns=$WRK_SINGLE_CONNS
  load=$(load_now)
  cpu1=$(cpu_ticks "$SERVER_PID")
  wb1=$(written_bytes "$SERVER_PID")
  echo "== $tenants tenant(s), $batch event(s) per request"
  wrk -t"$WRK_THREADS" -c"$conns" -d"${SECONDS_WRK}s" --latency -s "$WORK/ingest.lua" \
    "http://127.0.0.1:$PORT/v1/ingest" | tee "$WORK/wrk.txt"
  cpu2=$(cpu_ticks "$SERVER_PID")
  wb2=$(written_bytes "$SERVER_PID")
  idle=$(machine_idle_pct)
  iowait=$(machine_iowait_pct)
  wrk_figures "$WORK/wrk.txt"
  serve_stop 3
  tail -1 "$WORK/srv_out"
  # With SERVE_ARGS="--endpoints N" every bump queues deliveries: the rate a
  # delivery drain has to keep up with.
  local queued
  queued=$(awk -v s="$SECONDS_WRK" '$1 == "logs" && $6 > 0 {printf "; deliveries queued %.0f/s", $6 / s}' "$WORK/srv_out")
  events_s=$(awk -v r="$RPS" -v b="$batch" 'BEGIN {printf "%.0f", r * b}')
  us=$(us_per_request "$cpu1" "$cpu2" "$((REQS * batch))")
  kb=$(awk -v b=$((wb2 - wb1)) -v n=$((REQS * batch)) 'BEGIN {printf "%.1f KB/event", (n > 0 ? b / n / 1024 : 0)}')
  # On PostgreSQL its server does the writing, outside this process.
  [ -n "${VIGILNEST_BENCH_PG_URL:-}" ] && kb="nothing itself (PostgreSQL writes)"
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
  SUMMARY+=("events/s, $tenants tenant(s), $batch per request, $conns keep-alive connections: $events_s" \
"(requests/s $RPS, p99 $p99, non-2xx $NON2XX${queued}; server CPU ${us} us/event, wrote ${kb};" \
"machine ${idle}% idle, ${iowait}% waiting on the disk; load before: $load)")
}

for r in ${INGEST_RUNS:-1:1 8:1 1:100 8:100}; do
  run "${r%%:*}" "${r##*:}"
done
echo
echo "== summary"
printf '%s\n' "${SUMMARY[@]}"
