#!/usr/bin/env bash
# One tenant's slow reads against everybody else's latency, over
# bench/tenant_fairness_serve (the API server behind the real front, with the
# daemon's ceilings and per-tenant share of handler threads).
#
# Part 1, the reproduction: tenant A sends GET /v1/logs with a 1,001-byte term
# ('a' x 1000, then 'b') over 600 lines of 65 KB at RATE requests/s from three
# loopback addresses (127.0.0.1-3) for SECONDS; meanwhile tenant B's
# GET /v1/projects is timed five times a second. Prints B's p50/p99/max and
# failures, A's answers by status, and the most threads the server had.
# Targets: B's p99 under 100 ms throughout, threads below the ceiling (512
# handler threads).
#
# Part 2: two full-scan searches (a term no line holds, over --small-lines
# short lines) run back to back on tenant A while A's single-event ingest and
# its acknowledgements are timed one after another. Prints their p50/p99.
# Target: both p99 under 50 ms (SQLite).
#
#   bench/tenant_fairness.sh [path/to/tenant_fairness_serve] [seconds] [rate]
#   VIGILNEST_BENCH_PG_URL=postgres://... bench/tenant_fairness.sh   # on PostgreSQL
#
# Needs curl. The figures mean little on a machine busy with other work: the
# machine's idle share over each part is printed beside them.
set -euo pipefail

BIN=${1:-build/bench/tenant_fairness_serve}
SECONDS_RUN=${2:-60}
RATE=${3:-10}
SMALL_LINES=${SMALL_LINES:-200000}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" curl
bench_workdir

serve 3 "$BIN" --small-lines "$SMALL_LINES"
wait_line "$WORK/srv_out" '^ready' 600
KEY_A=$(sed -n 's/^key A \(.*\)$/\1/p' "$WORK/srv_out")
KEY_B=$(sed -n 's/^key B \(.*\)$/\1/p' "$WORK/srv_out")
INGEST=$(sed -n 's/^ingest \(.*\)$/\1/p' "$WORK/srv_out")
mapfile -t ALERTS < <(sed -n 's/^alert \(.*\)$/\1/p' "$WORK/srv_out")
BASE="http://127.0.0.1:$PORT"

# pct FILE P: the P-th percentile (in ms) of the seconds in FILE, one a line.
pct() { sort -g "$1" | awk -v p="$2" '{v[NR] = $1} END {i = int((NR * p + 99) / 100); if (i < 1) i = 1; printf "%.1f", v[i] * 1000}'; }
max_ms() { sort -g "$1" | tail -1 | awk '{printf "%.1f", $1 * 1000}'; }
threads_now() { awk '/^Threads:/ {print $2}' "/proc/$SERVER_PID/status"; }

# --- Part 1 ---------------------------------------------------------------
TERM_Q="$(printf 'a%.0s' $(seq 1000))b"
SINCE=$(($(date +%s) - 3600))
SLOW="$BASE/v1/logs?project=project-0&since=$SINCE&q=$TERM_Q"
: >"$WORK/b_times"
: >"$WORK/a_codes"
echo 0 >"$WORK/threads_max"
machine_begin
end=$((SECONDS + SECONDS_RUN))
GAP=$(awk -v r="$RATE" 'BEGIN {printf "%.3f", 1 / r}')
(
  i=0
  while [ $SECONDS -lt $end ]; do
    ip=127.0.0.$((i % 3 + 1))
    curl -s -o /dev/null -w '%{http_code}\n' -m 60 --interface "$ip" -H "Authorization: Bearer $KEY_A" "$SLOW" \
      >>"$WORK/a_codes" &
    i=$((i + 1))
    sleep "$GAP"
  done
  wait
) &
LOAD=$!
B_FAIL=0
while [ $SECONDS -lt $end ]; do
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 20 -H "Authorization: Bearer $KEY_B" \
    "$BASE/v1/projects" || echo "000 20")
  code=${out% *}
  [ "$code" = 200 ] || B_FAIL=$((B_FAIL + 1))
  echo "${out#* }" >>"$WORK/b_times"
  t=$(threads_now)
  [ "$t" -gt "$(cat "$WORK/threads_max")" ] && echo "$t" >"$WORK/threads_max"
  sleep 0.2
done
IDLE1=$(machine_idle_pct)
wait "$LOAD" || true
echo "part 1: tenant A slow searches ($(wc -l <"$WORK/a_codes") sent) at $RATE/s for ${SECONDS_RUN}s from 3 addresses; machine ${IDLE1}% idle"
echo "  tenant B GET /v1/projects: p50 $(pct "$WORK/b_times" 50) ms, p99 $(pct "$WORK/b_times" 99) ms, max $(max_ms "$WORK/b_times") ms, $(wc -l <"$WORK/b_times") tries, $B_FAIL failed"
echo "  tenant A answers: $(sort "$WORK/a_codes" | uniq -c | awk '{printf "%s x%s  ", $2, $1}')"
echo "  server threads at most: $(cat "$WORK/threads_max") (handler ceiling 512)"

# --- Part 2 ---------------------------------------------------------------
SCAN="$BASE/v1/logs?project=project-1&since=$SINCE&q=zzzznotthere"
: >"$WORK/ingest_times"
: >"$WORK/ack_times"
: >"$WORK/scan_codes"
machine_begin
scanner() {
  while [ ! -e "$WORK/stop" ]; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -m 60 -H "Authorization: Bearer $KEY_A" "$SCAN" \
      >>"$WORK/scan_codes"
  done
}
scanner &
S1=$!
scanner &
S2=$!
# Both scans under way before the first timing.
sleep 1
n=0
for id in "${ALERTS[@]}"; do
  curl -s -o /dev/null -w '%{time_total}\n' -m 20 -H "Authorization: Bearer $INGEST" \
    -H 'Content-Type: application/json' -d "{\"message\":\"event $n from host web-$((n % 7))\",\"level\":200}" \
    "$BASE/v1/ingest" >>"$WORK/ingest_times"
  curl -s -o /dev/null -w '%{time_total}\n' -m 20 -X POST -H "Authorization: Bearer $KEY_A" \
    "$BASE/v1/alerts/$id/ack" >>"$WORK/ack_times"
  n=$((n + 1))
  [ "$n" -ge "${TIMED:-300}" ] && break
done
touch "$WORK/stop"
IDLE2=$(machine_idle_pct)
wait "$S1" "$S2" || true
echo "part 2: two full-scan searches on tenant A ($SMALL_LINES short lines); machine ${IDLE2}% idle"
echo "  scans: $(awk '{c[$1]++; t += $2} END {for (k in c) printf "%s x%d  ", k, c[k]; if (NR) printf "mean %.2f s", t / NR}' "$WORK/scan_codes")"
echo "  tenant A single-event ingest: p50 $(pct "$WORK/ingest_times" 50) ms, p99 $(pct "$WORK/ingest_times" 99) ms ($n events)"
echo "  tenant A acks: p50 $(pct "$WORK/ack_times" 50) ms, p99 $(pct "$WORK/ack_times" 99) ms"
echo "load before/after: $(load_now)"
