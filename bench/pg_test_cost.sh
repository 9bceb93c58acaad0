#!/usr/bin/env bash
# bench/pg_test_cost.sh REGEX [JOBS]
#
# What the test cases ctest picks with REGEX cost the throwaway PostgreSQL
# server: its CPU time (the postmaster, every backend it reaped and the
# helpers still running), the connections it accepted, and the wall time of
# the run, in total and per case. Runs ctest with JOBS cases at once (3
# unless given) under scripts/with-postgres, on a server of its own.
#
#   taskset -c 0,1 bench/pg_test_cost.sh '^StoreTest' 6
#
# Pin the whole command (server and tests) to the cores to measure on; the
# figures mean little on a busy machine, so the load is printed beside them.
# The server logs connections for this run only; nothing else changes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
[[ $# -ge 1 ]] || { echo "usage: $0 REGEX [JOBS]" >&2; exit 2; }

if [[ -z "${VN_PG_COST_INNER:-}" ]]; then
  VN_PG_COST_INNER=1 exec scripts/with-postgres "$0" "$@"
fi

regex=$1
jobs=${2:-3}
sql() { psql -X -q -A -t -d "$VIGILNEST_TEST_PG_URL" -c "$1"; }

data=$(sql "SHOW data_directory")
log=$(dirname "$data")/server.log
sql "ALTER SYSTEM SET log_connections = on" && sql "SELECT pg_reload_conf()" >/dev/null
postmaster=$(head -n 1 "$data/postmaster.pid")
hz=$(getconf CLK_TCK)

server_ticks() { scripts/pg-server-ticks "$postmaster"; }
authorized() { grep -c "connection authorized" "$log" || true; }
# Client backends still serving someone (the test processes' connections
# end a moment after the processes do).
clients() { pgrep -P "$postmaster" -f "postgres: vigilnest " | wc -l; }
wait_idle() {
  local i
  for ((i = 0; i < 600; i++)); do
    [[ $(clients) -eq 0 ]] && return 0
    sleep 0.1
  done
  echo "pg_test_cost: backends still open after 60 s" >&2
}

wait_idle
load=$(cut -d ' ' -f 1-3 /proc/loadavg)
conn0=$(authorized)
cpu0=$(server_ticks)
start=$(date +%s.%N)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
ctest --test-dir "$BUILD" -R "$regex" -j "$jobs" --timeout 600 >"$out" 2>&1 || status=$?
end=$(date +%s.%N)
wait_idle
cpu1=$(server_ticks)
conn1=$(authorized)

cases=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$out")
sed -n '/tests passed/,$p' "$out" | head -n 20 >&2
[[ -n "$cases" && "$cases" -gt 0 ]] || { echo "pg_test_cost: no cases matched $regex" >&2; exit 1; }
awk -v cases="$cases" -v jobs="$jobs" -v wall="$(echo "$end - $start" | bc)" -v ticks=$((cpu1 - cpu0)) -v hz="$hz" \
  -v conns=$((conn1 - conn0)) -v load="$load" -v regex="$regex" 'BEGIN {
  cpu = ticks / hz
  printf "%-40s cases %4d  -j%d  wall %7.1f s  server CPU %7.1f s (%5.0f ms/case)  connections %5d (%.2f/case)  load before %s\n",
    regex, cases, jobs, wall, cpu, 1000 * cpu / cases, conns, conns / cases, load
}'
exit "$status"
