#!/usr/bin/env bash
# Request throughput of the service against a bare Beast server, measured side by side on loopback
# with keep-alive connections: GET /api/v1/health through tolvane's whole chain (guard, outer
# router, API router) versus the same answer from bench/bare_server_tool.cpp.
#
# usage: bench/health_bench.sh [build-dir]   (env: DURATION=5s CONNECTIONS=32 THREADS=1 ROUNDS=5)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
tolvane=$build/cmd/tolvane/tolvane
bare=$build/bench/bare_server_tool
duration=${DURATION:-5s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-1}
rounds=${ROUNDS:-5}
for f in "$tolvane" "$bare"; do
  [[ -x $f ]] || { echo "missing $f: build the tolvane and bare_server_tool targets" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d /tmp/tolvane-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server whose first stdout line names its address; sets $addr.
start() {
  local out=$work/$1.out
  shift
  "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 200); do
    addr=$(grep -o '127\.0\.0\.1:[0-9]*' "$out" 2>/dev/null | head -1 || true)
    [[ -n $addr ]] && return
    sleep 0.05
  done
  echo "server did not start: $*" >&2
  cat "$out.err" >&2
  exit 1
}

token=bench-token
start bare "$bare"
bare_addr=$addr
start tolvane "$tolvane" -addr 127.0.0.1:0 -db "$work/tolvane.db" -token "$token"
tolvane_addr=$addr

# One wrk run; prints "requests/s p99-in-ms".
measure() {
  local url=$1
  shift
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" "$url" | awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; ms = v + 0
      if (v ~ /us$/) ms = ms / 1000; else if (v ~ /ms$/) ms = ms; else if (v ~ /s$/) ms = ms * 1000
      p99 = ms }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

# Warm both up, then alternate so that both see the same machine load.
wrk -t1 -c4 -d1s "http://$bare_addr/api/v1/health" >/dev/null
wrk -t1 -c4 -d1s -H "X-Tolvane-Token: $token" "http://$tolvane_addr/api/v1/health" >/dev/null
# Sanity: the service really answers with its health body (not a refusal).
reply=$(curl -s -H "X-Tolvane-Token: $token" "http://$tolvane_addr/api/v1/health")
[[ $reply == '{"status":"ok"}' ]] || { echo "unexpected reply from tolvane: $reply" >&2; exit 1; }

# Each round measures bare, tolvane, bare: the round's ratio compares tolvane with the mean of the
# two bare runs around it, which cancels most of the drift of a shared machine's load.
bare_rps=() bare_p99=() tv_rps=() tv_p99=() ratios=()
read -r prev prev99 < <(measure "http://$bare_addr/api/v1/health")
for r in $(seq "$rounds"); do
  read -r t t99 < <(measure "http://$tolvane_addr/api/v1/health" -H "X-Tolvane-Token: $token")
  read -r next next99 < <(measure "http://$bare_addr/api/v1/health")
  bare_rps+=("$prev") bare_p99+=("$prev99") tv_rps+=("$t") tv_p99+=("$t99")
  ratio=$(awk -v t="$t" -v a="$prev" -v b="$next" 'BEGIN { printf "%.3f", 2 * t / (a + b) }')
  ratios+=("$ratio")
  echo "round $r: bare $prev req/s (p99 $prev99 ms), tolvane $t req/s (p99 $t99 ms), bare $next req/s: ratio $ratio"
  prev=$next prev99=$next99
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
echo "GET /api/v1/health, keep-alive, $connections connections, wrk -t$threads, $rounds rounds of $duration (medians)"
printf '%-8s %10s req/s   p99 %9s ms\n' bare "$(median "${bare_rps[@]}")" "$(median "${bare_p99[@]}")"
printf '%-8s %10s req/s   p99 %9s ms\n' tolvane "$(median "${tv_rps[@]}")" "$(median "${tv_p99[@]}")"
echo "throughput ratio tolvane/bare (median of per-round ratios): $(median "${ratios[@]}")"
awk -v t="$(median "${tv_p99[@]}")" -v b="$(median "${bare_p99[@]}")" 'BEGIN { printf "p99 ratio tolvane/bare: %.2f\n", (b > 0) ? t / b : 0 }'
