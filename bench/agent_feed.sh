#!/usr/bin/env bash
# Agents long-polling the real API server's assignment feed, on loopback
# (bench/agent_feed_serve): TENANTS tenants (100 unless given) of AGENTS
# agents each (100), each agent holding CHECKS assignments (20).
#
# 1. Every agent parked in GET /v1/agent/config?version=V&wait=60: the
#    server's RSS, the bytes malloc holds in use and its thread count
#    before and with them all parked, and the RSS per parked agent.
# 2. For SECONDS (120), PCT percent (10) of all checks saved per minute
#    through the checks API (a random tenant and check each): every save
#    wakes its project's agents, which poll again at once with the new
#    version. The p50, p99 and max from just before a save to the first
#    bytes of each answer it caused, and the server's RSS and threads
#    during and after.
#
#   bench/agent_feed.sh [path/to/agent_feed_serve] [tenants] [agents]
set -euo pipefail

BIN=${1:-build/bench/agent_feed_serve}
TENANTS=${2:-100}
AGENTS=${3:-100}
CHECKS=${CHECKS:-20}
SECONDS_RUN=${SECONDS_RUN:-120}
PCT=${PCT:-10}
COUNT=$((TENANTS * AGENTS))

. "$(dirname "$0")/lib.sh"
bench_require "$BIN"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_workdir

wait_parked() {  # waits until $1 polls are parked (60 s at most)
  local s
  for _ in $(seq 600); do
    s=$(serve_stats)
    [ "$(json_field "$s" parked)" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "only $(json_field "$s" parked) of $1 polls parked" >&2
  return 1
}

echo "load before: $(load_now)"
echo "== $COUNT agents ($TENANTS tenants x $AGENTS), $CHECKS assignments each"
serve 3 "$BIN" serve --tenants "$TENANTS" --agents "$AGENTS" --checks "$CHECKS"
wait_line "$WORK/srv_out" '^seeded' 600
sleep 1
S0=$(serve_stats)
mkfifo "$WORK/agents_in"
"$BIN" agents --port "$PORT" --seed "$WORK/srv_out" --checks "$CHECKS" <"$WORK/agents_in" >"$WORK/agents_out" &
BENCH_PIDS+=($!)
exec 4>"$WORK/agents_in"
wait_line "$WORK/agents_out" '^ready ' 300
wait_parked "$COUNT"
SB=$(serve_stats)
# The burst of first polls started worker threads; idle ones retire after
# the pool's idle timeout (10 s), parked polls holding none.
sleep 12
S1=$(serve_stats)
echo "before:  $S0"
echo "burst:   $SB"
echo "parked:  $S1"
R0=$(json_field "$S0" rss_kb)
R1=$(json_field "$S1" rss_kb)
H0=$(json_field "$S0" heap_bytes)
H1=$(json_field "$S1" heap_bytes)
echo "rss with every agent parked: $((R1 / 1024)) MB; per parked agent: $(((R1 - R0) * 1024 / COUNT)) bytes of rss, $(((H1 - H0) / COUNT)) bytes of heap"
echo "threads: $(json_field "$S0" threads) before, $(json_field "$SB" threads) just after the burst, $(json_field "$S1" threads) parked"

# Agents come in groups of at most 50 per tenant, each with its own checks.
ALL_CHECKS=$((TENANTS * CHECKS * ((AGENTS + 49) / 50)))
PER_MIN=$((ALL_CHECKS * PCT / 100))
echo "== $PCT% of $ALL_CHECKS checks saved per minute ($PER_MIN/min) for $SECONDS_RUN s"
machine_begin
echo "changes $SECONDS_RUN $PER_MIN" >&4
sleep $((SECONDS_RUN / 2))
SM=$(serve_stats)
wait_line "$WORK/agents_out" '^changes ' $((SECONDS_RUN + 60))
grep '^changes ' "$WORK/agents_out"
echo "machine idle during the changes: $(machine_idle_pct)%"
S2=$(serve_stats)
echo "during:  $SM"
echo "after:   $S2"
echo "rss: $(($(json_field "$SM" rss_kb) / 1024)) MB during, $(($(json_field "$S2" rss_kb) / 1024)) MB after; threads: $(json_field "$SM" threads) during, $(json_field "$S2" threads) after"
exec 4>&-
serve_stop 3
echo "load after: $(load_now)"
