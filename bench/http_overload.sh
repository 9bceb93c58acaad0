#!/usr/bin/env bash
# Overload test of the HTTP front, on loopback only: a server built with
# known ceilings meets SLOW slow requests and then IDLE more connections
# (20,000 in all by default). It shows the server's memory, threads and
# descriptors staying under what the ceilings allow, and the excess answered
# 503: requests past the thread ceiling and its queue get "server is busy",
# connections past the cap get "too many connections".
#
#   bench/http_overload.sh [path/to/http_bench]
#
# Settings (environment): MAX_CONNECTIONS, MAX_THREADS, MAX_QUEUE,
# MAX_PARKED, IO_THREADS, SLOW, IDLE, RSS_BUDGET_MB. Not run by ctest.
set -euo pipefail

BIN=${1:-build/bench/http_bench}
MAX_CONNECTIONS=${MAX_CONNECTIONS:-10000}
MAX_THREADS=${MAX_THREADS:-256}
MAX_QUEUE=${MAX_QUEUE:-512}
MAX_PARKED=${MAX_PARKED:-256}
IO_THREADS=${IO_THREADS:-4}
SLOW=${SLOW:-2000}
IDLE=${IDLE:-18000}
# Each flood process keeps its connections under the per-process descriptor
# limit.
PER_CLIENT=${PER_CLIENT:-9000}
RSS_BUDGET_MB=${RSS_BUDGET_MB:-256}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN"
# Raise the descriptor limit as far as the hard limit allows (the server
# raises its own soft limit too).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
need=$((PER_CLIENT + 64))
if [ "$(ulimit -n)" -lt "$need" ]; then
  echo "descriptor limit $(ulimit -n) is below $need: lower PER_CLIENT or raise the hard limit" >&2
  exit 1
fi

bench_workdir

# Waits until the last status line of file $1 has waiting=0 and has not
# changed for 2 s (at most $2 seconds).
wait_settled() {
  local prev="" same=0
  for _ in $(seq $(($2 * 2))); do
    sleep 0.5
    local cur
    cur=$(grep '^status' "$1" | tail -1 || true)
    if [ -n "$cur" ] && [ "$cur" = "$prev" ]; then same=$((same + 1)); else same=0; fi
    prev=$cur
    if [ "$same" -ge 4 ]; then return 0; fi
  done
}

field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<"$1"; }
status_of() { grep '^status' "$1" | tail -1; }

proc_status() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status"; }
fds_of() { ls "/proc/$1/fd" | wc -l; }

sample() {
  echo "  server: RSS $(proc_status "$SERVER_PID" VmRSS) KiB, $(proc_status "$SERVER_PID" Threads) threads," \
    "$(fds_of "$SERVER_PID") descriptors"
}

# Samples the server five times a second into $WORK/samples ("rss threads
# fds" per line) until it ends, so the peaks between phases are seen too.
sampler() {
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    echo "$(proc_status "$SERVER_PID" VmRSS) $(proc_status "$SERVER_PID" Threads) $(fds_of "$SERVER_PID")" \
      >>"$WORK/samples" 2>/dev/null || true
    sleep 0.2
  done
}

# flood NAME CONNS PATH BIND: a client process holding CONNS connections.
flood() {
  mkfifo "$WORK/$1.in"
  "$BIN" flood --port "$PORT" --conns "$2" --path "$3" --bind "$4" --seconds 600 \
    <"$WORK/$1.in" >"$WORK/$1.out" &
  BENCH_PIDS+=($!)
}

echo "== overload: ceilings connections=$MAX_CONNECTIONS threads=$MAX_THREADS queue=$MAX_QUEUE parked=$MAX_PARKED," \
  "io threads=$IO_THREADS; $SLOW slow requests, then $IDLE more connections"
echo "machine: $(uptime)"
serve 3 "$BIN" serve --io-threads "$IO_THREADS" --max-connections "$MAX_CONNECTIONS" --max-threads "$MAX_THREADS" \
  --max-queue "$MAX_QUEUE" --max-parked "$MAX_PARKED"
echo "fresh:"
sample
# Without the server's standard input, or the server would never see it end.
sampler 3>&- &
SAMPLER_PID=$!

echo "phase 1: $SLOW slow requests (each holds a handler thread until released)"
flood slow "$SLOW" /slow 127.0.0.2
exec 4>"$WORK/slow.in"
wait_line "$WORK/slow.out" "^status" 30
wait_settled "$WORK/slow.out" 60
SLOW_STATUS=$(status_of "$WORK/slow.out")
echo "  client: $SLOW_STATUS"
sample

echo "phase 2: $IDLE more connections, each sending GET /hello and then staying open"
left=$IDLE
n=0
idle_files=()
while ((left > 0)); do
  take=$((left < PER_CLIENT ? left : PER_CLIENT))
  n=$((n + 1))
  flood "idle$n" "$take" /hello "127.0.0.$((n + 2))"
  eval "exec $((n + 4))>\"$WORK/idle$n.in\""
  idle_files+=("$WORK/idle$n.out")
  left=$((left - take))
done
for f in "${idle_files[@]}"; do
  wait_line "$f" "^status" 60
  wait_settled "$f" 120
done
idle_ok=0 idle_busy=0 idle_refused=0 idle_other=0 idle_closed=0 idle_failed=0 idle_waiting=0
for f in "${idle_files[@]}"; do
  st=$(status_of "$f")
  echo "  client: $st"
  idle_ok=$((idle_ok + $(field "$st" ok)))
  idle_busy=$((idle_busy + $(field "$st" busy)))
  idle_refused=$((idle_refused + $(field "$st" refused)))
  idle_other=$((idle_other + $(field "$st" other)))
  idle_closed=$((idle_closed + $(field "$st" closed)))
  idle_failed=$((idle_failed + $(field "$st" failed)))
  idle_waiting=$((idle_waiting + $(field "$st" waiting)))
done
sample
sleep 1
sample

echo "phase 3: release the slow requests"
echo release >&3
sleep 1
for _ in $(seq 60); do
  st=$(status_of "$WORK/slow.out")
  [ "$(field "$st" waiting)" = "0" ] && break
  sleep 0.5
done
SLOW_FINAL=$(status_of "$WORK/slow.out")
echo "  client: $SLOW_FINAL"
sample

for fd in 4 5 6 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
for p in "${BENCH_PIDS[@]}"; do [ "$p" != "$SERVER_PID" ] && { wait "$p" 2>/dev/null || true; }; done
serve_stop 3
wait "$SAMPLER_PID" 2>/dev/null || true
read -r PEAK_RSS PEAK_THREADS PEAK_FDS < <(awk '$1 > r {r = $1} $2 > t {t = $2} $3 > f {f = $3}
  END {print r + 0, t + 0, f + 0}' "$WORK/samples")

# What the ceilings allow: the I/O threads, the busy and parked handler
# threads, and the main thread; the connections, the refusals in flight and
# a few descriptors of the process itself.
THREAD_CEILING=$((IO_THREADS + MAX_THREADS + MAX_PARKED + 1))
FD_CEILING=$((MAX_CONNECTIONS + 256 + 64))
slow_ok=$(field "$SLOW_FINAL" ok)
slow_busy=$(field "$SLOW_FINAL" busy)
expected_run=$((MAX_THREADS + MAX_QUEUE))

echo
echo "== summary (machine: $(uptime | sed 's/.*load/load/'))"
echo "slow requests: $SLOW sent; $slow_ok answered 200 after the release (expected $expected_run =" \
  "threads + queue), $slow_busy answered 503 \"server is busy\" at once"
echo "more connections: $IDLE opened; $idle_refused answered 503 \"too many connections\" and closed," \
  "$((idle_ok + idle_busy)) accepted (GET /hello: $idle_ok answered 200, $idle_busy answered 503 \"server is busy\")," \
  "other $idle_other, closed without reply $idle_closed, failed $idle_failed, no reply $idle_waiting"
echo "peak server RSS: $((PEAK_RSS / 1024)) MiB (budget $RSS_BUDGET_MB MiB)"
echo "peak server threads: $PEAK_THREADS (ceiling $THREAD_CEILING)"
echo "peak server descriptors: $PEAK_FDS (ceiling $FD_CEILING)"
ok=1
((PEAK_RSS / 1024 <= RSS_BUDGET_MB)) || { echo "FAIL: RSS over budget"; ok=0; }
((PEAK_THREADS <= THREAD_CEILING)) || { echo "FAIL: threads over the ceiling"; ok=0; }
((PEAK_FDS <= FD_CEILING)) || { echo "FAIL: descriptors over the ceiling"; ok=0; }
((slow_ok == expected_run)) || { echo "FAIL: $slow_ok slow requests ran, expected $expected_run"; ok=0; }
((slow_busy == SLOW - expected_run)) || { echo "FAIL: $slow_busy slow requests refused, expected $((SLOW - expected_run))"; ok=0; }
((ok == 1)) && echo "PASS"
