#!/usr/bin/env bash
# Memory of the real daemon while runner boxes stream large files up to
# /v1/fleet/artifacts/ (application/octet-stream), on loopback. The daemon
# takes no such uploads: it answers each on its header and never reads the
# body into memory. UPLOADS clients at once each send a 50 MB file, ROUNDS
# times, once with curl's "Expect: 100-continue" (the body is then never
# sent) and once without (the body is pushed as fast as the socket takes it).
#
#   bench/artifact_upload.sh [path/to/vigilnest]
#
# Prints the daemon's RSS before, its peak while the uploads run (sampled
# every 50 ms) and after, each client's status and bytes sent, and the
# machine's load. Target: the peak stays within a few MB of the RSS before,
# whatever the file size. Settings (environment): UPLOADS (8), ROUNDS (3),
# SIZE_MB (50). Not run by ctest.
set -euo pipefail

BIN=${1:-build/src/cmd/vigilnest/vigilnest}
UPLOADS=${UPLOADS:-8}
ROUNDS=${ROUNDS:-3}
SIZE_MB=${SIZE_MB:-50}

. "$(dirname "$0")/lib.sh"
bench_require "$BIN" curl
bench_workdir

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/data"
"$BIN" --listen "127.0.0.1:$PORT" --data-dir "$WORK/data" >"$WORK/daemon.log" 2>&1 &
DAEMON_PID=$!
BENCH_PIDS+=("$DAEMON_PID")
wait_line "$WORK/daemon.log" "listening on"
for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz"; done
head -c "$((SIZE_MB << 20))" /dev/zero >"$WORK/file"

echo "load before: $(uptime)"
echo "RSS before: $(($(rss_kb "$DAEMON_PID") / 1024)) MB"

# round EXPECT_HEADER: UPLOADS uploads at once; prints the peak RSS (KiB)
# and writes each client's "status bytes_sent" to $WORK/out.*.
round() {
  local i pids=() peak=0 rss
  for i in $(seq "$UPLOADS"); do
    curl -s -o /dev/null -w '%{http_code} %{size_upload}\n' -H "$1" \
      -H 'Content-Type: application/octet-stream' --data-binary @"$WORK/file" \
      "http://127.0.0.1:$PORT/v1/fleet/artifacts/r-$i/video" >"$WORK/out.$i" 2>/dev/null &
    pids+=($!)
  done
  while kill -0 "${pids[@]}" 2>/dev/null; do
    rss=$(rss_kb "$DAEMON_PID")
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.05
  done
  wait "${pids[@]}" 2>/dev/null || true
  echo "$peak"
}

for expect in 'Expect: 100-continue' 'Expect:'; do
  for r in $(seq "$ROUNDS"); do
    machine_begin
    peak=$(round "$expect")
    answers=$(cat "$WORK"/out.* | awk '{s[$1]++; b += $2} END {for (k in s) printf "%s x%d ", k, s[k]; printf "| %.1f MB sent in all", b / 1048576}')
    printf '%-22s round %s: peak RSS %d MB; %s; %s%% idle\n' "${expect:-Expect: (none)}" "$r" \
      "$((peak / 1024))" "$answers" "$(machine_idle_pct)"
  done
done
echo "RSS after: $(($(rss_kb "$DAEMON_PID") / 1024)) MB"
echo "machine after: $(uptime)"
