#!/usr/bin/env bash
# GET /api/v1/sessions with 50 live terminal sessions, against GET /api/v1/health measured in the
# same run on the same service: requests per second and p99 latency under wrk, with the ratios.
#
#   bench/sessions_list_bench.sh [path/to/tolvane]
#
# Environment: SESSIONS (50), DURATION (5s), CONNECTIONS (8), THREADS (1), ROUNDS (2).
set -euo pipefail

BIN=${1:-build/cmd/tolvane/tolvane}
SESSIONS=${SESSIONS:-50}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-8}
THREADS=${THREADS:-1}
ROUNDS=${ROUNDS:-2}
TOKEN=bench-token
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no tolvane at $BIN" >&2; exit 1; }

dir=$(mktemp -d /tmp/tolvane-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

start_service "$dir"

for i in $(seq 1 "$SESSIONS"); do
  curl -fsS --max-time 10 -H "X-Tolvane-Token: $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"title\":\"bench $i\",\"command\":\"sleep 600\"}" "$base/api/v1/sessions" >/dev/null
done
count=$(curl -fsS --max-time 10 -H "X-Tolvane-Token: $TOKEN" "$base/api/v1/sessions" | grep -o '"kind":"terminal"' | wc -l)
[ "$count" -eq "$SESSIONS" ] || { echo "expected $SESSIONS sessions, listed $count" >&2; exit 1; }

# wrk_measure, refusing any error: the list must be served whole under load.
measure() {
  local rps p99 errors
  read -r rps p99 errors < <(wrk_measure "$1" "$DURATION")
  [ "$errors" -eq 0 ] || { echo "$errors errors from $1" >&2; exit 1; }
  echo "$rps $p99"
}

echo "sessions: $SESSIONS live terminals; wrk -t$THREADS -c$CONNECTIONS -d$DURATION; $ROUNDS rounds"
printf '%-6s %14s %12s %14s %12s %10s %10s\n' round health_rps health_p99 list_rps list_p99 rps_ratio p99_ratio
for r in $(seq 1 "$ROUNDS"); do
  read -r hr hp < <(measure /api/v1/health)
  read -r lr lp < <(measure /api/v1/sessions)
  awk -v r="$r" -v hr="$hr" -v hp="$hp" -v lr="$lr" -v lp="$lp" 'BEGIN {
    printf "%-6s %14.0f %10.0fus %14.0f %10.0fus %10.3f %10.2f\n", r, hr, hp, lr, lp, lr / hr, lp / hp
  }'
done
echo "rps_ratio = list/health requests per second; p99_ratio = list/health p99 latency"
