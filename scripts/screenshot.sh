#!/bin/sh
# Refreshes docs/workspace.png, the workspace picture in the README: builds the service with its
# web client, then runs the browser test that lays out a 2 x 2 workspace and photographs it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cd "$root"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" -j2 cmd/tolvane/tolvane
[ -d ui/node_modules ] || (cd ui && npm ci --no-audit --no-fund)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home TOLVANE_BIN="$build/cmd/tolvane/tolvane" TOLVANE_README_SHOT="$root/docs/workspace.png" \
  node --test --test-concurrency=1 --test-name-pattern='2 x 2 layout' ui/e2e/screens.test.mjs
echo "wrote docs/workspace.png"
