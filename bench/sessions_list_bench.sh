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

SHELL=/bin/sh "$BIN" -addr 127.0.0.1:0 -db "$dir/tolvane.db" -token "$TOKEN" >"$dir/out" 2>"$dir/err" </dev/null &
pid=$!
for _ in $(seq 1 150); do
  grep -q 'listening on' "$dir/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/err" >&2; exit 1; }
  sleep 0.1
done
base=$(sed -n 's/^tolvane listening on \(http:[^ ]*\)$/\1/p' "$dir/out")
[ -n "$base" ] || { echo "service did not start" >&2; cat "$dir/err" >&2; exit 1; }

for i in $(seq 1 "$SESSIONS"); do
  curl -fsS --max-time 10 -H "X-Tolvane-Token: $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"title\":\"bench $i\",\"command\":\"sleep 600\"}" "$base/api/v1/sessions" >/dev/null
done
count=$(curl -fsS --max-time 10 -H "X-Tolvane-Token: $TOKEN" "$base/api/v1/sessions" | grep -o '"kind":"terminal"' | wc -l)
[ "$count" -eq "$SESSIONS" ] || { echo "expected $SESSIONS sessions, listed $count" >&2; exit 1; }

# wrk's "Requests/sec" and its 99% latency in microseconds.
measure() {
  local out rps p99 num unit
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "X-Tolvane-Token: $TOKEN" "$base$1")
  if echo "$out" | grep -q 'Non-2xx'; then echo "non-2xx replies from $1" >&2; echo "$out" >&2; exit 1; fi
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  num=${p99%%[a-z]*}
  unit=${p99#"$num"}
  case $unit in
    us) p99=$num ;;
    ms) p99=$(awk -v n="$num" 'BEGIN {print n * 1000}') ;;
    s) p99=$(awk -v n="$num" 'BEGIN {print n * 1000000}') ;;
    *) echo "unknown latency unit in $p99" >&2; exit 1 ;;
  esac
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
