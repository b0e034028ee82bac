#!/usr/bin/env bash
# Start-up time of the service on an existing database: from exec to the listening line on
# standard output, median over RUNS starts (each stopped with SIGTERM before the next). The bare
# Beast server's time to its own first line is measured beside it as the floor of exec, loader
# and listen.
#
# usage: bench/startup_bench.sh [build-dir]   (env: RUNS=20)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
tolvane=$build/cmd/tolvane/tolvane
bare=$build/bench/bare_server_tool
runs=${RUNS:-20}
for f in "$tolvane" "$bare"; do
  [[ -x $f ]] || { echo "missing $f: build the tolvane and bare_server_tool targets" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tolvane-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT
db=$work/tolvane.db

# Milliseconds from exec to the first line on standard output; the process is then stopped.
time_to_line() {
  local start end line pid
  start=$(date +%s%N)
  coproc SERVER { exec "$@" 2>/dev/null; }
  pid=$SERVER_PID
  if ! IFS= read -r -t 10 line <&"${SERVER[0]}"; then
    kill -KILL "$pid" 2>/dev/null || true
    echo "no listening line from $*" >&2
    exit 1
  fi
  end=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) / 1e6 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The first start creates and migrates the database; every measured start finds it in place.
time_to_line "$tolvane" -addr 127.0.0.1:0 -db "$db" -token t >/dev/null

tv=() bb=()
for _ in $(seq "$runs"); do
  tv+=("$(time_to_line "$tolvane" -addr 127.0.0.1:0 -db "$db" -token t)")
  bb+=("$(time_to_line "$bare")")
done
t=$(median "${tv[@]}")
b=$(median "${bb[@]}")
echo "exec to listening line, existing database, median of $runs starts"
printf '%-8s %8s ms\n' tolvane "$t" bare "$b"
awk -v t="$t" -v b="$b" 'BEGIN { printf "ratio tolvane/bare: %.1f\n", t / b }'
