#!/usr/bin/env bash
# A minimal vigilnest agent: it runs the HTTP checks (kind "httpcheck")
# assigned to one source, with curl, and reports each run. Other kinds are
# reported as errors, so a check the agent cannot run shows up as such.
#
#   VIGILNEST_URL=http://127.0.0.1:8391 VIGILNEST_AGENT_TOKEN=vnp_... ./minimal-agent.sh [--once]
#
# With --once it fetches its assignments, runs each once and exits (for a
# test, or cron); without, it runs each check every interval and follows
# changes to its assignments through the long-polled feed.
#
# It reads url, method, expect_status and follow_redirects of a check's
# "with"; headers, bodies, assertions and authentication are left to a real
# agent. Needs bash, curl and jq.
set -euo pipefail

: "${VIGILNEST_URL:?set VIGILNEST_URL to the address of the daemon}"
: "${VIGILNEST_AGENT_TOKEN:?set VIGILNEST_AGENT_TOKEN to the agent token of the source (vnp_...)}"
once=false
[[ "${1:-}" == "--once" ]] && once=true

# The agent protocol release this script speaks; the daemon refuses agents
# older than 0.4.0 with 426.
user_agent="vigilnest-addons/0.4.0"

api() {  # api METHOD PATH [BODY]: one call, the body of the answer on stdout
  local args=(-fsS -X "$1" -H "Authorization: Bearer $VIGILNEST_AGENT_TOKEN" -A "$user_agent")
  [[ $# -ge 3 ]] && args+=(-H "Content-Type: application/json" --data-binary "$3")
  curl "${args[@]}" "$VIGILNEST_URL$2"
}

seconds() { echo "${1%s}"; }  # "300s" -> 300

# run_http ASSIGNMENT: one run of an httpcheck, as a result body.
run_http() {
  local a=$1 url method timeout expect out code total_ms status level message
  local follow=(-L)
  url=$(jq -r '.with.url' <<<"$a")
  method=$(jq -r '.with.method // "GET"' <<<"$a")
  timeout=$(seconds "$(jq -r '.timeout' <<<"$a")")
  [[ $(jq -r '.with.follow_redirects' <<<"$a") == false ]] && follow=()
  expect=$(jq -c '.with.expect_status // [200]' <<<"$a")
  if out=$(curl -sS -o /dev/null "${follow[@]}" -X "$method" --max-time "$timeout" \
    -w '%{http_code} %{time_total}' "$url" 2>&1); then
    code=${out%% *}
    total_ms=$(awk -v t="${out##* }" 'BEGIN { printf "%d", t * 1000 }')
    if jq -e --argjson c "$code" 'index($c) != null' <<<"$expect" >/dev/null; then
      status=up level=200 message="$method $url: $code in $total_ms ms"
    else
      status=down level=400 message="$method $url: status $code, expected one of $expect"
    fi
  else
    code=0 total_ms=0 status=down level=400 message="$method $url failed: ${out//$'\n'/ }"
  fi
  jq -nc --arg id "$(jq -r .id <<<"$a")" --arg msg "$message" --argjson level "$level" \
    --arg status "status:$status" --arg run "$(date +%s%N)" --argjson code "$code" --argjson ms "$total_ms" \
    '{assignment_id: $id, message: $msg, level: $level, tags: [$status],
      keys: {run: $run, status_code: $code, total_ms: $ms}}'
}

# report ASSIGNMENT: runs it and posts the result.
report() {
  local a=$1 body
  if [[ $(jq -r .addon <<<"$a") == httpcheck ]]; then
    body=$(run_http "$a")
  else
    body=$(jq -nc --arg id "$(jq -r .id <<<"$a")" --arg kind "$(jq -r .addon <<<"$a")" \
      '{assignment_id: $id, message: ("this agent cannot run " + $kind + " checks"), level: 400,
        tags: ["status:error"], keys: {run: (now | tostring)}}')
  fi
  api POST /v1/agent/results "$body" >/dev/null
}

version=0
assignments='[]'
declare -A next_run=()
while true; do
  # Parked up to `wait` seconds while nothing changes; 0 answers at once.
  wait=$([[ $version == 0 ]] && echo 0 || echo 30)
  feed=$(api GET "/v1/agent/config?version=$version&wait=$wait") || { sleep 5; continue; }
  if [[ $(jq -r .changed <<<"$feed") == true ]]; then
    version=$(jq -r .version <<<"$feed")
    assignments=$(jq -c '.assignments // []' <<<"$feed")
  fi
  now=$(date +%s)
  while read -r a; do
    [[ -n "$a" ]] || continue
    id=$(jq -r .id <<<"$a")
    if $once || ((now >= ${next_run[$id]:-0})); then
      report "$a" || echo "minimal-agent: could not report $id" >&2
      next_run[$id]=$((now + $(seconds "$(jq -r .interval <<<"$a")")))
    fi
  done < <(jq -c '.[]' <<<"$assignments")
  $once && exit 0
done
