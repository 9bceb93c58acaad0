#!/usr/bin/env bash
# Parked pulls of the real API server, on loopback (bench/park_pull_serve):
#
# 1. COUNT pulls (10,000 unless given) parked across TENANTS tenants (100),
#    each GET /v1/pull?wait=60 behind its tenant's API key: the server's RSS,
#    the bytes malloc holds in use and its thread count before and with
#    them all parked, and the RSS per parked pull.
# 2. COUNT pulls parked on one tenant, all woken by one write (an alert
#    acknowledged through the API): how long until every one was answered,
#    and the spread of their answers (timed from just before the write to
#    each answer's first bytes).
# 3. One pull parked and woken by one write, ROUNDS times (200): p50, p99
#    and max of the time from the write to its answer.
#
#   bench/park_pull.sh [path/to/park_pull_serve] [count] [tenants]
set -euo pipefail

BIN=${1:-build/bench/park_pull_serve}
COUNT=${2:-10000}
TENANTS=${3:-100}
ROUNDS=${ROUNDS:-200}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_workdir


wait_parked() {  # waits until $1 pulls are parked (60 s at most)
  local s
  for _ in $(seq 600); do
    s=$(serve_stats)
    [ "$(json_field "$s" parked)" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "only $(json_field "$s" parked) of $1 pulls parked" >&2
  return 1
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== $COUNT parked pulls across $TENANTS tenants"
serve 3 "$BIN" serve --tenants "$TENANTS" --alerts 10
KEYS=$(sed -n 's/^key \([^ ]*\) .*/\1/p' "$WORK/srv_out" | paste -sd,)
# Warm up: every tenant's store open, one pull each.
for k in ${KEYS//,/ }; do curl -s -o /dev/null -H "Authorization: Bearer $k" "http://127.0.0.1:$PORT/v1/pull"; done
sleep 1
S0=$(serve_stats)
mkfifo "$WORK/hold_in"
"$BIN" hold --port "$PORT" --conns "$COUNT" --keys "$KEYS" <"$WORK/hold_in" >"$WORK/hold_out" &
BENCH_PIDS+=($!)
exec 4>"$WORK/hold_in"
wait_line "$WORK/hold_out" '^ready ' 120
wait_parked "$COUNT"
# The burst of arriving pulls started worker threads; idle ones retire
# after the pool's idle timeout (10 s), parked pulls holding none.
SB=$(serve_stats)
sleep 12
S1=$(serve_stats)
echo "before: $S0"
echo "burst:  $SB"
echo "parked: $S1"
R0=$(json_field "$S0" rss_kb)
R1=$(json_field "$S1" rss_kb)
H0=$(json_field "$S0" heap_bytes)
H1=$(json_field "$S1" heap_bytes)
echo "rss per parked pull: $(((R1 - R0) * 1024 / COUNT)) bytes; heap in use per parked pull: $(((H1 - H0) / COUNT)) bytes"
echo "threads: $(json_field "$S0" threads) before, $(json_field "$SB" threads) just after the burst, $(json_field "$S1" threads) parked"
exec 4>&-
serve_stop 3

echo "== $COUNT parked pulls of one tenant woken by one write"
serve 3 "$BIN" serve --tenants 1 --alerts "$((ROUNDS + 5))"
LINE=$(sed -n 's/^key //p' "$WORK/srv_out" | head -1)
KEY=${LINE%% *}
ALERTS=${LINE#* }
FIRST=${ALERTS%%,*}
rm -f "$WORK/hold_in"
mkfifo "$WORK/hold_in"
"$BIN" hold --port "$PORT" --conns "$COUNT" --keys "$KEY" <"$WORK/hold_in" >"$WORK/hold_out" &
BENCH_PIDS+=($!)
exec 4>"$WORK/hold_in"
wait_line "$WORK/hold_out" '^ready ' 120
wait_parked "$COUNT"
sleep 1
echo "threads with $COUNT parked: $(json_field "$(serve_stats)" threads)"
echo "wake $KEY $FIRST" >&4
wait_line "$WORK/hold_out" '^woken ' 60
grep '^woken ' "$WORK/hold_out"
exec 4>&-

echo "== one parked pull woken by one write, $ROUNDS times"
REST=$(cut -d, -f2-"$((ROUNDS + 1))" <<<"$ALERTS")
"$BIN" single --port "$PORT" --key "$KEY" --alerts "$REST"
serve_stop 3
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
