#!/usr/bin/env bash
# The daemon's front beside nginx, on loopback only: the daemon's JSON 404
# against nginx answering `return 404` with the same body, with the same wrk
# settings, at 64 and at 1,000 keep-alive connections. Prints requests/s,
# p99 latency and timeouts of both, the ratio, and the machine's load.
#
#   bench/front_vs_nginx.sh [path/to/vigilnest] [seconds] [rounds]
#
# nginx (Debian package "nginx", installed by scripts/setup) runs from a
# temporary prefix with as many workers as the daemon has I/O threads (one
# per core). The two runs of a round follow each other, so both see the
# same machine; a busy machine makes every figure lower and noisier, so
# look at the load printed beside them. Not run by ctest.
set -euo pipefail

BIN=${1:-build/src/cmd/vigilnest/vigilnest}
SECONDS_RUN=${2:-10}
ROUNDS=${3:-3}
WRK_THREADS=${WRK_THREADS:-4}
CONNS=${CONNS:-"64 1000"}
WORKERS=${NGINX_WORKERS:-$(nproc)}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

command -v wrk >/dev/null || { echo "wrk not found: run scripts/setup" >&2; exit 1; }
[ -x "$NGINX" ] || { echo "nginx not found: run scripts/setup" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no daemon binary at $BIN" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d)
NGINX_PID=""
DAEMON_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A loopback port nobody listens on.
free_port() {
  local p
  for p in $(seq "$1" $(($1 + 500))); do
    if ! ss -Hltn "sport = :$p" | grep -q .; then
      echo "$p"
      return
    fi
  done
  echo "no free port near $1" >&2
  exit 1
}

wait_http() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

NGINX_PORT=$(free_port 18400)
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $WORKERS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location / {
      default_type application/json;
      add_header X-Content-Type-Options nosniff always;
      return 404 '{"error":"not found"}\n';
    }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
NGINX_PID=$!
wait_http "$NGINX_PORT"

DAEMON_PORT=$(free_port $((NGINX_PORT + 1)))
mkdir -p "$WORK/data"
"$BIN" --listen "127.0.0.1:$DAEMON_PORT" --data-dir "$WORK/data" >"$WORK/daemon.log" 2>&1 &
DAEMON_PID=$!
wait_http "$DAEMON_PORT"

PATH_404=/bench/not-found
echo "daemon 404: $(curl -s "http://127.0.0.1:$DAEMON_PORT$PATH_404" | tr -d '\n')" \
  "nginx 404: $(curl -s "http://127.0.0.1:$NGINX_PORT$PATH_404" | tr -d '\n')"
echo "wrk -t$WRK_THREADS -d${SECONDS_RUN}s --latency; nginx $WORKERS workers; $(nproc) cores; $ROUNDS rounds"

# run PORT CONNS: prints "rps p99 timeouts"
run() {
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$2" -d"${SECONDS_RUN}s" --latency "http://127.0.0.1:$1$PATH_404")
  awk '
    /^Requests\/sec:/ {rps = $2}
    $1 == "99%" {p99 = $2}
    /Socket errors:/ {for (i = 1; i <= NF; i++) if ($i == "timeout") to = $(i + 1)}
    END {printf "%s %s %d\n", rps, p99, to}' <<<"$out"
}

printf "%-6s %-5s %-7s %12s %10s %8s %12s %10s %8s %6s\n" round conns load nginx_rps p99 timeouts daemon_rps p99 timeouts ratio
for round in $(seq "$ROUNDS"); do
  for c in $CONNS; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    read -r n_rps n_p99 n_to < <(run "$NGINX_PORT" "$c")
    read -r d_rps d_p99 d_to < <(run "$DAEMON_PORT" "$c")
    ratio=$(awk -v d="$d_rps" -v n="$n_rps" 'BEGIN {printf "%.2f", d / n}')
    printf "%-6s %-5s %-7s %12s %10s %8s %12s %10s %8s %6s\n" "$round" "$c" "$load" "$n_rps" "$n_p99" "$n_to" \
      "$d_rps" "$d_p99" "$d_to" "$ratio"
  done
done
echo "machine after: $(uptime)"
