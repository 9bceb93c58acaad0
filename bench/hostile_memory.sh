#!/usr/bin/env bash
# Memory held for unauthenticated clients, on loopback: bench/api_route_serve
# (the API server behind the real front) meets HOSTILE connections that feed
# it requests that never complete, first large slow headers (towards 1 MiB
# each), then partial bodies (128 KiB of a declared 256 KiB, then 2 KiB a
# second, fast enough for the minimum rate). Closed connections are opened
# again after a second. Meanwhile GET /healthz and an API-key request (GET
# /v1/bench/route) are timed every 100 ms, on fresh connections and on a
# keep-alive one.
#
#   bench/hostile_memory.sh [path/to/api_route_serve] [path/to/hostile_client]
#
# Prints the server's RSS before, its peak during each phase and after it
# (once the hostile clients are gone and the front has settled), the probe
# latencies during, and the machine's load. Target: under RSS_BUDGET_MB
# (256) at the peak, probes answered within 100 ms.
#
# Settings (environment): HOSTILE (4000 per phase), SECONDS_PER_PHASE (20),
# RSS_BUDGET_MB. Not run by ctest.
set -euo pipefail

BIN=${1:-build/bench/api_route_serve}
CLIENT=${2:-build/bench/hostile_client}
HOSTILE=${HOSTILE:-4000}
PHASE=${SECONDS_PER_PHASE:-20}
RSS_BUDGET_MB=${RSS_BUDGET_MB:-256}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN"
bench_require "$CLIENT"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((HOSTILE + 256)) ]; then
  echo "descriptor limit $(ulimit -n) is below $((HOSTILE + 256)): lower HOSTILE or raise the hard limit" >&2
  exit 1
fi
bench_workdir

echo "load before: $(uptime)"
serve 3 "$BIN" serve
wait_line "$WORK/srv_out" '^key '
KEY=$(sed -n 's/^key //p' "$WORK/srv_out" | head -1)
for _ in 1 2 3; do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz"
  curl -s -o /dev/null -H "Authorization: Bearer $KEY" "http://127.0.0.1:$PORT/v1/bench/route"
done
sleep 1
echo "RSS before: $(($(rss_kb "$SERVER_PID") / 1024)) MB"

# peak_during SECONDS: the highest RSS (KiB) sampled five times a second.
peak_during() {
  local peak=0 rss
  for _ in $(seq $(($1 * 5))); do
    rss=$(rss_kb "$SERVER_PID")
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.2
  done
  echo "$peak"
}

status=0
phase() {
  local kind=$1 chunk=$2
  "$CLIENT" hostile --port "$PORT" --conns "$HOSTILE" --kind "$kind" --chunk "$chunk" --seconds "$PHASE" \
    >"$WORK/hostile_$kind" 2>&1 &
  local hostile=$!
  BENCH_PIDS+=("$hostile")
  # Probes start once the flood is up and stop before it ends: on fresh
  # connections (through the listen queue the flood shares) and on one
  # keep-alive connection each.
  sleep 3
  local probes=() mode path auth
  for mode in fresh keep-alive; do
    for path in /healthz /v1/bench/route; do
      auth=""
      [ "$path" = /v1/bench/route ] && auth=$KEY
      "$CLIENT" probe --port "$PORT" --path "$path" ${auth:+--auth "$auth"} --seconds $((PHASE - 5)) \
        $([ "$mode" = keep-alive ] && echo --keep-alive) >"$WORK/probe_${kind}_${mode}_${path//\//_}" &
      probes+=($!)
      BENCH_PIDS+=($!)
    done
  done
  local peak
  peak=$(peak_during $((PHASE - 3)))
  wait "$hostile" "${probes[@]}" || true
  local last
  last=$(tail -1 "$WORK/hostile_$kind")
  sleep 5
  local after
  after=$(rss_kb "$SERVER_PID")
  echo "$kind: $HOSTILE hostile connections for ${PHASE}s: RSS peak $((peak / 1024)) MB, after $((after / 1024)) MB"
  echo "  clients: $last"
  cat "$WORK"/probe_"${kind}"_* | sed 's/^/  /'
  if [ $((peak / 1024)) -ge "$RSS_BUDGET_MB" ]; then
    echo "  OVER BUDGET: peak RSS $((peak / 1024)) MB >= $RSS_BUDGET_MB MB"
    status=1
  fi
}

phase headers 65536
phase bodies 131072
echo "load after: $(uptime)"
serve_stop 3
exit "$status"
