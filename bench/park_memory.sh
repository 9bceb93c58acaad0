#!/usr/bin/env bash
# Memory of parked long polls, on loopback: 10,000 API-key requests parked
# in GET /v1/bench/route?wait=1 of bench/api_route_serve (each released its tenant
# store lease and waits in Server::parkReleased), against 10,000 requests
# parked on the bare front (GET /bench/park: Request::Park, no wrapper) and
# 10,000 idle keep-alive connections that made one request and got their
# answer.
#
#   bench/park_memory.sh [path/to/api_route_serve] [count]
#
# For each phase: the server's RSS, the bytes malloc holds in use (the
# daemon's own data, without thread stacks or the kernel's socket buffers)
# and its thread count, before and with the connections held. What the API
# server adds to a parked request (wrapper, lease, park state) is the
# API-key phase minus the bare one, per request; the rest is the front's
# (the request, its connection, its worker thread).
#
# The server runs with malloc's per-thread cache off
# (GLIBC_TUNABLES=glibc.malloc.tcache_count=0): each parked request holds a
# worker thread, and blocks freed on that thread before it parked would
# otherwise stay counted as in use, in every one of the 10,000 threads.
# KEEP_TCACHE=1 measures with the cache as the daemon runs.
set -euo pipefail

BIN=${1:-build/bench/api_route_serve}
COUNT=${2:-10000}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_workdir

start_server() {
  if [ "${KEEP_TCACHE:-0}" = 1 ]; then
    SERVE_ENV="" serve 3 "$BIN" serve
  else
    SERVE_ENV=GLIBC_TUNABLES=glibc.malloc.tcache_count=0 serve 3 "$BIN" serve
  fi
  wait_line "$WORK/srv_out" '^key '
  KEY=$(sed -n 's/^key //p' "$WORK/srv_out" | head -1)
  # Warm up: the tenant's store is open, every cache filled.
  for _ in 1 2 3; do curl -s -H "Authorization: Bearer $KEY" "http://127.0.0.1:$PORT/v1/bench/route" >/dev/null; done
}



stop_server() { serve_stop 3; }

hold() { holder 4 "$BIN" hold --port "$PORT" --conns "$COUNT" --key "$KEY" "$@"; }
unhold() { holder_stop 4; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== $COUNT idle keep-alive connections"
start_server
IDLE0=$(serve_stats)
hold
sleep 1
IDLE1=$(serve_stats)
unhold
stop_server
echo "before: $IDLE0"
echo "held:   $IDLE1"

park_phase() {  # label, holder flag; sets P0 and P1
  echo "== $COUNT $1"
  start_server
  P0=$(serve_stats)
  hold "$2"
  for _ in $(seq 600); do
    P1=$(serve_stats)
    [ "$(json_field "$P1" parked)" -ge "$COUNT" ] && break
    sleep 0.1
  done
  echo "before: $P0"
  echo "parked: $P1"
  cat "$WORK/hold_err"
  echo release >&3
  unhold
  stop_server
}

park_phase "requests parked on the bare front" --bare
BARE0=$P0
BARE1=$P1
park_phase "API-key long polls parked" --wait
PARK0=$P0
PARK1=$P1

per() {  # before, after, field, multiplier (1, or 1024 for KiB)
  echo $(( ( $(json_field "$2" "$3") - $(json_field "$1" "$3") ) * $4 / COUNT ))
}
echo
echo "== summary (per connection, bytes; load now: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "idle connection:        RSS $(per "$IDLE0" "$IDLE1" rss_kb 1024), heap $(per "$IDLE0" "$IDLE1" heap_bytes 1)"
echo "parked on the front:    RSS $(per "$BARE0" "$BARE1" rss_kb 1024), heap $(per "$BARE0" "$BARE1" heap_bytes 1)," \
  "threads +$(( $(json_field "$BARE1" threads) - $(json_field "$BARE0" threads) ))"
echo "parked API-key poll:    RSS $(per "$PARK0" "$PARK1" rss_kb 1024), heap $(per "$PARK0" "$PARK1" heap_bytes 1)," \
  "threads +$(( $(json_field "$PARK1" threads) - $(json_field "$PARK0" threads) ))"
echo "the API server's share: RSS $(( $(per "$PARK0" "$PARK1" rss_kb 1024) - $(per "$BARE0" "$BARE1" rss_kb 1024) )), heap" \
  "$(( $(per "$PARK0" "$PARK1" heap_bytes 1) - $(per "$BARE0" "$BARE1" heap_bytes 1) ))"
