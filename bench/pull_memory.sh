#!/usr/bin/env bash
# The daemon's memory while ten clients pull a 50,000-alert feed at once, on
# loopback: bench/pull_serve with one tenant of ALERTS alerts, CLIENTS
# concurrent GET /v1/pull from cursor 0 (curl, bodies dropped), RSS sampled
# every 20 ms. Run twice: streamed (the feed read and sent 500 alerts at a
# time) and, for comparison, with one batch larger than the feed, which
# answers it as one buffered body.
#
#   bench/pull_memory.sh [path/to/pull_serve] [alerts] [clients]
#
# Prints per run: RSS before the pulls, the peak while they ran (VmHWM,
# reset just before them), RSS after they all ended, and each answer's size
# and time.
set -euo pipefail

BIN=${1:-build/bench/pull_serve}
ALERTS=${2:-50000}
CLIENTS=${3:-10}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" curl
bench_workdir

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status"; }

run() {  # label, extra server flags...
  local label=$1
  shift
  serve 3 "$BIN" --alerts "$ALERTS" "$@"
  local key
  key=$(sed -n 's/^key //p' "$WORK/srv_out")
  # Warm up: the store open, its caches filled, one pull's worth of heap.
  curl -sf -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$PORT/v1/pull"
  sleep 1
  local before
  before=$(rss_kb)
  echo 5 >"/proc/$SERVER_PID/clear_refs"  # resets VmHWM to the current RSS
  local pids=()
  for i in $(seq "$CLIENTS"); do
    curl -sf -o /dev/null -w "%{http_code} %{size_download} bytes %{time_total}s\n" \
      -H "Authorization: Bearer $key" "http://127.0.0.1:$PORT/v1/pull" >"$WORK/pull_$i" &
    pids+=($!)
  done
  local sampled=0 s
  while kill -0 "${pids[0]}" 2>/dev/null || jobs -r | grep -q curl; do
    s=$(rss_kb)
    [ "$s" -gt "$sampled" ] && sampled=$s
    sleep 0.02
  done
  for p in "${pids[@]}"; do wait "$p"; done
  sleep 1
  echo "== $label: $CLIENTS concurrent pulls of $ALERTS alerts"
  echo "rss before: $((before / 1024)) MiB"
  echo "rss peak:   $(($(hwm_kb) / 1024)) MiB (highest sample $((sampled / 1024)) MiB)"
  echo "rss after:  $(($(rss_kb) / 1024)) MiB"
  cat "$WORK"/pull_* | sed "s/^/answer: /"
  serve_stop 3
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run "streamed (batches of 500)"
run "buffered (one batch)" --batch 100000000
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
