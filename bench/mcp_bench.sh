#!/bin/sh
# Bridge round trip against a direct request, measured side by side in one run.
# Usage: bench/mcp_bench.sh [build dir] [calls]
set -eu
build=${1:-build}
exec node "$(dirname "$0")/mcp_roundtrip.mjs" "$build/cmd/tolvane/tolvane" "$build/cmd/tolvane-mcp/tolvane-mcp" "${2:-300}"
