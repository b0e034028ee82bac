#!/usr/bin/env bash
# The service under load, as a busy user drives it: 10 terminals flooding output, 10 views reading
# them, and wrk on GET /api/v1/sessions for 60 s. Pass: no error reply, every view's sequence
# numbers in order, the service's RSS flat after the first seconds. Baseline, measured in the same
# run: the same wrk on GET /api/v1/sessions before the flood starts, and GET /api/v1/health under
# the flood; the figures are reported as ratios against them.
#
#   bench/load_run.sh [path/to/tolvane] [path/to/holdfast]
#
# Environment: DURATION (60), BASELINE (10), SESSIONS (10), CONNECTIONS (8), THREADS (1).
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${1:-build/cmd/tolvane/tolvane}
HOST=${2:-build/cmd/holdfast/holdfast}
DURATION=${DURATION:-60}
BASELINE=${BASELINE:-10}
SESSIONS=${SESSIONS:-10}
CONNECTIONS=${CONNECTIONS:-8}
THREADS=${THREADS:-1}
TOKEN=bench-token
# shellcheck source=bench/lib.sh
. bench/lib.sh

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no tolvane at $BIN" >&2; exit 1; }
[ -d e2e/node_modules/ws ] || { echo "run npm ci in e2e/ first (the views use its ws)" >&2; exit 1; }
hostargs=()
[ -x "$HOST" ] && hostargs=(-pty-host "$HOST" -pty-host-idle 10s)

dir=$(mktemp -d /tmp/tvload-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # stop-all ends the flooding terminals, wherever they run.
    curl -fsS --max-time 5 -X POST -H "X-Tolvane-Token: $TOKEN" "$base/api/v1/sessions/stop-all" >/dev/null 2>&1 || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local hp
  hp=$(sed -n 's/.* pid=\([0-9]*\) .*/\1/p' "$dir/host.sock.log" 2>/dev/null | head -1)
  if [ -n "$hp" ] && kill -0 "$hp" 2>/dev/null; then kill -TERM "$hp" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

SECONDS_TO_START=30 start_service "$dir" "${hostargs[@]}"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }

# The sessions, quiet until the flood begins: each waits for a file, then prints lines forever.
ids=()
for i in $(seq 1 "$SESSIONS"); do
  body="{\"title\":\"flood $i\",\"command\":\"while [ ! -e $dir/go ]; do sleep 0.1; done; exec yes 'flood line $i 0123456789 abcdefghijklmnopqrstuvwxyz'\"}"
  id=$(curl -fsS --max-time 20 -H "X-Tolvane-Token: $TOKEN" -H 'Content-Type: application/json' -d "$body" \
    "$base/api/v1/sessions" | sed -n 's/^{"id":"\([^"]*\)".*/\1/p')
  [ -n "$id" ] || { echo "creating session $i failed" >&2; exit 1; }
  ids+=("$id")
done

echo "load: $SESSIONS terminals flooding, $SESSIONS views reading, wrk -t$THREADS -c$CONNECTIONS on GET /api/v1/sessions"
read -r b_rps b_p99 b_err < <(wrk_measure /api/v1/sessions "${BASELINE}s")
rss_idle=$(rss)

touch "$dir/go"
node bench/load_views.mjs "$base" "$TOKEN" $((DURATION + BASELINE + 10)) "${ids[@]}" >"$dir/views.json" &
views=$!
# RSS once a second through the whole run.
( for _ in $(seq 1 $((DURATION + BASELINE + 8))); do rss >>"$dir/rss" || break; sleep 1; done ) &
sampler=$!
sleep 3
read -r l_rps l_p99 l_err < <(wrk_measure /api/v1/sessions "${DURATION}s")
read -r h_rps h_p99 h_err < <(wrk_measure /api/v1/health "${BASELINE}s")
wait "$sampler" || true
wait "$views"

rss_first=$(sed -n 5p "$dir/rss")
rss_max=$(sort -n "$dir/rss" | tail -1)
rss_last=$(tail -1 "$dir/rss")
node -e '
const v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
let bad = 0;
for (const x of v) {
  const ok = x.inOrder && x.errors.length === 0 && x.closed === null && x.frames > 0;
  if (!ok) bad++;
  console.log(`view ${x.id.slice(0, 8)}: ${(x.bytes / 1e6).toFixed(1)} MB in ${x.frames} frames, last seq ${x.lastSeq}, ` +
    `in order: ${x.inOrder}, gaps: ${x.gaps}, errors: ${x.errors.length}, closed: ${x.closed ?? "no"}`);
}
process.exit(bad ? 1 : 0);
' "$dir/views.json" || views_bad=1

printf '%-34s %12s %12s %8s\n' measure rps p99 errors
printf '%-34s %12.0f %10.0fus %8d\n' "sessions, idle terminals (base)" "$b_rps" "$b_p99" "$b_err"
printf '%-34s %12.0f %10.0fus %8d\n' "sessions, under the flood" "$l_rps" "$l_p99" "$l_err"
printf '%-34s %12.0f %10.0fus %8d\n' "health, under the flood (base)" "$h_rps" "$h_p99" "$h_err"
awk -v b="$b_rps" -v l="$l_rps" -v h="$h_rps" -v bp="$b_p99" -v lp="$l_p99" -v hp="$h_p99" 'BEGIN {
  printf "ratios: flood/idle rps %.3f, p99 %.2f; sessions/health under flood rps %.3f, p99 %.2f\n", l / b, lp / bp, l / h, lp / hp
}'
echo "rss: idle ${rss_idle} KiB, at 5 s ${rss_first} KiB, max ${rss_max} KiB, last ${rss_last} KiB ($(awk -v a="$rss_first" -v m="$rss_max" 'BEGIN {printf "%.2f", m / a}')x of the 5 s figure)"

fail=0
[ "$l_err" -eq 0 ] && [ "$h_err" -eq 0 ] && [ "$b_err" -eq 0 ] || { echo "FAIL: error replies" >&2; fail=1; }
[ -z "${views_bad:-}" ] || { echo "FAIL: a view lost its order, an error or its connection" >&2; fail=1; }
# Flat: after the first seconds RSS grows by no more than a quarter (rings and queues are bounded).
awk -v a="$rss_first" -v m="$rss_max" 'BEGIN {exit !(m <= a * 1.25 + 8192)}' || { echo "FAIL: RSS grew from ${rss_first} to ${rss_max} KiB" >&2; fail=1; }
exit $fail
