#!/usr/bin/env bash
# events/s of batched POST /v1/ingest into two daemons on one PostgreSQL,
# four teams, end to end on loopback: what routing each team's ingest to one
# daemon gives over spreading every team's requests over both. Three runs of
# SECONDS each, every batch 100 events (ndjson) of the mix of bench/ingest.sh
# (20 templates, two rules alerting on every event):
#   one daemon  every team's batches to daemon A alone (2 x WRK_CONNS)
#   spread      each daemon gets batches of all four teams, as from a
#               round-robin balancer (WRK_CONNS to each)
#   routed      each team's batches go to one daemon, two teams each, as from
#               a proxy that picks the daemon from the team part of the
#               vni_<team>_<secret> token (WRK_CONNS to each)
# Prints events/s per run with the machine's idle share and load.
#
#   scripts/with-postgres sh -c 'VIGILNEST_BENCH_PG_URL=$VIGILNEST_TEST_PG_URL bench/shared_ingest.sh'
#   bench/shared_ingest.sh [path/to/vigilnest] [seconds per run]
#
# Needs wrk and curl, and VIGILNEST_BENCH_PG_URL (a database the runs may
# fill; each run adds to what the one before left).
set -euo pipefail

BIN=${1:-build/src/cmd/vigilnest/vigilnest}
SECONDS_WRK=${2:-15}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-16}
PG_URL=${VIGILNEST_BENCH_PG_URL:?set VIGILNEST_BENCH_PG_URL to a PostgreSQL database URL}
OPERATOR=vno_0123456789abcdef0123456789abcdef

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" wrk curl
bench_workdir
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_daemon NAME: a daemon on the shared database; sets PORT_<NAME>.
start_daemon() {
  local name=$1 port
  port=$(free_port)
  mkdir -p "$WORK/$name"
  printf 'database:\n  url: "%s"\n' "$PG_URL" >"$WORK/$name/config.yaml"
  chmod 600 "$WORK/$name/config.yaml"
  "$BIN" --listen "127.0.0.1:$port" --data-dir "$WORK/$name" --operator-token "$OPERATOR" \
    >"$WORK/$name.out" 2>&1 &
  BENCH_PIDS+=("$!")
  wait_line "$WORK/$name.out" "listening on" 60
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
  eval "PORT_$name=$port"
}
start_daemon A
start_daemon B

api() { curl -s -X "$1" -H "Authorization: Bearer $3" -d "$4" "http://127.0.0.1:$PORT_A$2"; }
# Each team has an owner of its own (an account may own only so many).
TOKENS=()
for t in 1 2 3 4; do
  SESSION=$(api POST /v1/signup "" "{\"email\":\"bench$t@example.com\",\"password\":\"correct-horse\"}" |
    sed -n 's/.*"token":"\(vns_[0-9a-f]*\)".*/\1/p')
  TID=$(api POST /v1/tenants "$SESSION" "{\"name\":\"Team $t\"}" | sed -n 's/.*"id":"\([0-9a-f]\{16\}\)".*/\1/p')
  api POST "/v1/tenants/$TID/plan" "$OPERATOR" '{"plan":"enterprise"}' >/dev/null
  KEY=$(api POST "/v1/tenants/$TID/keys" "$SESSION" "" | sed -n 's/.*"token":"\(vnk_[0-9a-f_]*\)".*/\1/p')
  api POST /v1/projects "$KEY" '{"name":"web"}' >/dev/null
  api POST /v1/projects/web/rules "$KEY" '{"name":"errors","match":{"min_level":400}}' >/dev/null
  api POST /v1/projects/web/rules "$KEY" '{"name":"everything","match":{"min_level":1}}' >/dev/null
  TOKENS+=("$(api POST /v1/projects/web/sources "$KEY" '{"name":"api"}' |
    sed -n 's/.*"token":"\(vni_[0-9a-f_]*\)".*/\1/p')")
  [ -n "${TOKENS[-1]}" ] || { echo "team $t: no ingest token" >&2; exit 1; }
done
# Routed: the teams in order of the team part of their tokens, alternately
# to A and B.
mapfile -t SORTED < <(printf '%s\n' "${TOKENS[@]}" | sort -t_ -k2,2)

# script NAME TOKEN...: a wrk script sending batches of 100 events, each
# request for the next of the tokens in turn.
script() {
  local name=$1
  shift
  {
    echo 'local tokens = {'
    printf '  "%s",\n' "$@"
    echo '}'
    ingest_wrk_lua
    cat <<'LUA'
function request()
  i = i + 1
  local lines = {}
  for j = 1, 100 do lines[j] = event(i * 100 + j) end
  return wrk.format("POST", "/v1/ingest", {["Authorization"] = "Bearer " .. tokens[i % #tokens + 1],
    ["Content-Type"] = "application/x-ndjson"}, table.concat(lines, "\n") .. "\n")
end
LUA
  } >"$WORK/$name.lua"
}

# load PORT SCRIPT CONNS OUT: one wrk in the background.
load() {
  wrk -t"$WRK_THREADS" -c"$3" -d"${SECONDS_WRK}s" -s "$WORK/$2.lua" "http://127.0.0.1:$1/v1/ingest" >"$WORK/$4" &
  WRK_PIDS+=("$!")
}

SUMMARY=()
# finish LABEL OUT...: waits for the run's wrk processes and sums them.
finish() {
  local label=$1 total=0 non2xx=0 f
  shift
  for p in "${WRK_PIDS[@]}"; do wait "$p"; done
  for f in "$@"; do
    wrk_figures "$WORK/$f"
    total=$(awk -v a="$total" -v b="$RPS" 'BEGIN {print a + b * 100}')
    non2xx=$((non2xx + NON2XX))
  done
  SUMMARY+=("$(printf '%-12s %9.0f events/s  non-2xx %s  idle %s%%  load before %s' \
    "$label" "$total" "$non2xx" "$(machine_idle_pct)" "$LOAD")")
}

script all "${TOKENS[@]}"
script a_teams "${SORTED[0]}" "${SORTED[2]}"
script b_teams "${SORTED[1]}" "${SORTED[3]}"

# run LABEL [PORT SCRIPT CONNS]...: one run, its wrk processes started
# together; appends a summary line.
RUN=0
run() {
  local label=$1 outs=()
  shift
  RUN=$((RUN + 1))
  WRK_PIDS=()
  LOAD=$(load_now)
  machine_begin
  while [ $# -gt 0 ]; do
    load "$1" "$2" "$3" "run$RUN.${#outs[@]}.txt"
    outs+=("run$RUN.${#outs[@]}.txt")
    shift 3
  done
  finish "$label" "${outs[@]}"
}

# A short warm-up opens every team's store on both daemons.
SECONDS_SAVED=$SECONDS_WRK
SECONDS_WRK=3
run "warm-up" "$PORT_A" all "$WRK_CONNS" "$PORT_B" all "$WRK_CONNS"
SECONDS_WRK=$SECONDS_SAVED
SUMMARY=()

run "one daemon" "$PORT_A" all $((2 * WRK_CONNS))
run "spread" "$PORT_A" all "$WRK_CONNS" "$PORT_B" all "$WRK_CONNS"
run "routed" "$PORT_A" a_teams "$WRK_CONNS" "$PORT_B" b_teams "$WRK_CONNS"

echo
echo "batched ingest, 4 teams, 2 daemons on one PostgreSQL, ${SECONDS_WRK}s per run, $(nproc) cores:"
printf '%s\n' "${SUMMARY[@]}"
