#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang, ASan and UBSan) and runs each for as long as
# asked, starting from the seed corpus in fuzz/corpus/<target> and growing a working corpus in
# build-fuzz/corpus/<target> (kept between runs; the seeds in the tree stay as they are).
#
#   scripts/fuzz.sh [-j PARALLEL] [SECONDS] [TARGET...]
#
# SECONDS is per target (default 60); -j runs that many targets at once (default 1). Without
# TARGETs every target runs. Prints one line per target (executions, coverage, corpus size) and
# exits 1 if any target found a crash, a leak, a timeout or a broken invariant; the input that did
# it is kept in build-fuzz/artifacts/<target>/ and the fuzzer's log in build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

parallel=1
if [ "${1:-}" = "-j" ]; then
  parallel=$2
  shift 2
fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
case $seconds in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [-j PARALLEL] [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
build=build-fuzz
mkdir -p "$build"
if ! cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
ninja -C "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log" >&2; exit 1; }

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$build/targets.txt"
fi

# One target: its own working corpus (seeded from the tree), artifacts and log.
run_one() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  if [ -d "fuzz/corpus/$t" ]; then cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true; fi
  local status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/${t}_fuzz" "$corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  local runs cov ft
  runs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ $status -eq 0 ]; then
    printf '%-10s ok     %10s runs in %ss, coverage %s edges, %s features, corpus %s inputs\n' \
      "$t" "${runs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "$(ls "$corpus" | wc -l)"
  else
    printf '%-10s FAILED after %s runs (status %d); see %s and %s\n' "$t" "${runs:-?}" "$status" "$log" "$artifacts"
    grep -m1 -E 'ERROR: |invariant broken|runtime error' "$log" | sed 's/^/           /' || true
    return 1
  fi
}

failed=0
running=0

for t in "${targets[@]}"; do
  if [ ! -x "$build/${t}_fuzz" ]; then
    echo "no such fuzz target: $t (have: $(tr '\n' ' ' <"$build/targets.txt"))" >&2
    exit 2
  fi
  run_one "$t" &

  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
