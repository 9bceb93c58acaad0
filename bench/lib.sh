# Helpers shared by the bench/*.sh drivers; sourced, never run:
#
#   . "$(dirname "$0")/lib.sh"
#   bench_require "$BIN" wrk
#   bench_workdir                      # $WORK, removed on exit with every started process
#   serve 3 "$BIN" serve               # fifo-driven server on fd 3: $SERVER_PID, $PORT
#   machine_begin; cpu1=$(cpu_ticks "$SERVER_PID")
#   wrk ... >"$WORK/wrk.txt"
#   wrk_figures "$WORK/wrk.txt"        # $RPS, $REQS, $NON2XX
#   echo "$(us_per_request "$cpu1" "$(cpu_ticks "$SERVER_PID")" "$REQS") us, $(machine_idle_pct)% idle"
#
# The figures of a run mean little on a machine busy with other work, so the
# drivers print how idle it was and the load before.

# bench_require BINARY [COMMAND...]: the binary exists, the commands are installed.
bench_require() {
  [ -x "$1" ] || { echo "no benchmark binary at $1" >&2; exit 1; }
  shift
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "$c not found: run scripts/setup" >&2; exit 1; }
  done
}

BENCH_PIDS=()
bench_cleanup() {
  local fd p
  for fd in 3 4 5 6 7 8; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

bench_workdir() {
  WORK=$(mktemp -d)
  trap bench_cleanup EXIT
}

# wait_line FILE PATTERN [SECONDS]: waits (30 s unless given) for a line
# matching PATTERN in FILE.
wait_line() {
  local limit=$((${3:-30} * 10))
  for _ in $(seq "$limit"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  tail -5 "$1" >&2
  return 1
}

# serve FD COMMAND...: starts a benchmark server that reads commands from
# descriptor FD and runs until it is closed (serve_stop FD); its output goes
# to $WORK/srv_out. Sets SERVER_PID and PORT (from its "listening on" line).
# SERVE_ENV adds environment settings ("GLIBC_TUNABLES=...").
serve() {
  local fd=$1
  shift
  rm -f "$WORK/srv_in" "$WORK/srv_out"
  mkfifo "$WORK/srv_in"
  env ${SERVE_ENV:-} "$@" <"$WORK/srv_in" >"$WORK/srv_out" &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  eval "exec $fd>\"\$WORK/srv_in\""
  wait_line "$WORK/srv_out" "listening on"
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/srv_out")
}

serve_stop() {
  eval "exec $1>&-"
  wait "$SERVER_PID" || true
  SERVER_PID=""
}

# The CPU time (user + system, in clock ticks) process $1 has used.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# us_per_request TICKS_BEFORE TICKS_AFTER REQUESTS: server CPU per request.
us_per_request() {
  awk -v c=$(($2 - $1)) -v t="$(getconf CLK_TCK)" -v n="$3" 'BEGIN {printf "%.1f", c * 1e6 / t / n}'
}

# machine_begin, then machine_idle_pct: how idle the whole machine was between
# (time waiting on the disk not counted); machine_iowait_pct: how much of it
# the processors sat idle waiting on the disk.
machine_begin() { MACHINE_BEFORE=$(head -1 /proc/stat); }
machine_share_pct() {
  awk -v a="$MACHINE_BEFORE" -v b="$(head -1 /proc/stat)" -v f="$1" 'BEGIN {
    n = split(a, x, " "); split(b, y, " ")
    for (i = 2; i <= 9 && i <= n; i++) total += y[i] - x[i]
    printf "%d", (total > 0 ? 100 * (y[f] - x[f]) / total : 0)
  }'
}
machine_idle_pct() { machine_share_pct 5; }
machine_iowait_pct() { machine_share_pct 6; }

# The bytes process $1 has sent towards storage so far: the page-cache pages
# its writes dirtied, whether or not writeback has reached the disk yet.
written_bytes() { awk '$1 == "write_bytes:" {print $2}' "/proc/$1/io"; }

load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# wrk_figures FILE: RPS, REQS and NON2XX (0 when none) from wrk's report.
wrk_figures() {
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$1")
  REQS=$(awk '/requests in/ {print $1}' "$1")
  NON2XX=$(awk '/Non-2xx/ {print $NF}' "$1")
  NON2XX=${NON2XX:-0}
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The newest JSON stats line of the server started with `serve 3 ...`,
# after asking it for a fresh one with the line "stats" (5 s at most).
serve_stats() {
  local n
  n=$(grep -c '^{' "$WORK/srv_out" || true)
  echo stats >&3
  for _ in $(seq 100); do
    [ "$(grep -c '^{' "$WORK/srv_out" || true)" -gt "$n" ] && break
    sleep 0.05
  done
  grep '^{' "$WORK/srv_out" | tail -1
}

# json_field LINE NAME: the whole number after "NAME": in LINE.
json_field() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" <<<"$1"; }

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# holder FD COMMAND...: a client process holding connections until
# descriptor FD closes (holder_stop FD); its output goes to $WORK/hold_out,
# its errors to $WORK/hold_err. Sets HOLD_PID once it printed "ready".
holder() {
  local fd=$1
  shift
  rm -f "$WORK/hold_in" "$WORK/hold_out" "$WORK/hold_err"
  mkfifo "$WORK/hold_in"
  "$@" <"$WORK/hold_in" >"$WORK/hold_out" 2>"$WORK/hold_err" &
  HOLD_PID=$!
  BENCH_PIDS+=("$HOLD_PID")
  eval "exec $fd>\"\$WORK/hold_in\""
  wait_line "$WORK/hold_out" '^ready' 60
}

holder_stop() {
  eval "exec $1>&-"
  wait "$HOLD_PID" || true
  HOLD_PID=""
}

# The Lua the ingest drivers' wrk scripts share: the function event(k), the
# k-th event of their mix (one of 20 templates, four attributes and a tag; a
# third of them at level 500) as the JSON text of one event, and the counter
# i that request() advances, each wrk thread starting it at a place of its
# own.
ingest_wrk_lua() {
  cat <<'LUA'
local function event(k)
  local t = k % 20
  return string.format(
    '{"message":"request %d from host-%d took %d ms (template %d)","level":%d,'
      .. '"keys":{"id":"%d","host":"host-%d","ms":%d,"region":"eu"},"tags":["web"]}',
    k, k % 50, k % 997, t, (k % 3 == 0) and 500 or 200, k, k % 50, k % 997)
end
local n = 0
function setup(thread) n = n + 1; thread:set("first", n) end
function init(args) i = first * 7919 end
LUA
}
