# shellcheck shell=bash
# Shell pieces the whole-process benchmarks share; sourced, never run. The caller sets BIN (the
# tolvane program), TOKEN, and for wrk_measure THREADS and CONNECTIONS.

# start_service DIR [FLAG...]: starts $BIN on a free loopback port with its database in DIR and
# the given extra flags, waits up to SECONDS_TO_START (15) for its listening line, and sets `pid`
# and `base` (its http://host:port). Exits with the service's errors when it does not start.
start_service() {
  local dir=$1
  shift
  base=
  SHELL=/bin/sh "$BIN" -addr 127.0.0.1:0 -db "$dir/tolvane.db" -token "$TOKEN" "$@" >"$dir/out" 2>"$dir/err" </dev/null &
  pid=$!
  local tries=$(( ${SECONDS_TO_START:-15} * 10 ))
  for _ in $(seq 1 "$tries"); do
    grep -q 'listening on' "$dir/out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/err" >&2; exit 1; }
    sleep 0.1
  done
  base=$(sed -n 's/^tolvane listening on \(http:[^ ]*\)$/\1/p' "$dir/out")
  [ -n "$base" ] || { echo "service did not start" >&2; cat "$dir/err" >&2; exit 1; }
}

# wrk_measure PATH DURATION: wrk on $base$PATH for DURATION (wrk's form: 10s, 1m) with the token;
# prints requests per second, the 99th percentile latency in microseconds and the number of errors
# (socket errors and non-2xx replies together).
wrk_measure() {
  local out rps p99 num unit errs non2xx
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$2" --latency -H "X-Tolvane-Token: $TOKEN" "$base$1")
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
  errs=$(echo "$out" | awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}')
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  echo "$rps $p99 $(( ${errs:-0} + ${non2xx:-0} ))"
}
