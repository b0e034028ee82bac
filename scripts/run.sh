#!/usr/bin/env bash
# Builds Tolvane and runs the service on 127.0.0.1 with its database in the user's data
# directory. It prints the address it listens on and the URL to open (with the access token).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_BENCH=OFF >/dev/null
# The PTY host is built beside the service: terminals live in it and survive a restart.
ninja -C build tolvane holdfast_program

data="${XDG_DATA_HOME:-$HOME/.local/share}/tolvane"
mkdir -p "$data"
chmod 700 "$data"
args=(-db "$data/tolvane.db" -pty-host "$root/build/cmd/holdfast/holdfast" "$@")
exec build/cmd/tolvane/tolvane "${args[@]}"
