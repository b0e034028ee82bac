#!/usr/bin/env bash
# The terminal path's figures in one run, each beside its baseline from the same run: keystroke
# echo, one view's throughput, frames lost at 80% of the path's capacity (one view and ten), and
# ten views with one stalled; for a bare pseudo-terminal, terminals in the service's own process,
# and terminals in the PTY host. See bench/perf_tool.cpp for what each figure means.
#
#   bench/perf.sh [megabytes=100] [echo_rounds=1000] [rounds=3] [stall_seconds=6]
#
# Environment: BUILD (build), the build folder; it is configured and the programs built if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" -j2 cmd/tolvane/tolvane cmd/holdfast/holdfast perf_tool >/dev/null
exec "$BUILD/bench/perf_tool" "$BUILD/cmd/tolvane/tolvane" "$BUILD/cmd/holdfast/holdfast" "$@"
