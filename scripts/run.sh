#!/usr/bin/env bash
# Builds Tolvane and runs the service on 127.0.0.1, with its database in the user's data
# directory, and prints the one address to open (it carries the access token).
#
# The address stays the same from one run to the next: the port is fixed (7477 unless -port says
# otherwise) and the token is kept in the data directory, in a file only its owner can read. So a
# browser tab left open reconnects by itself after a restart, and its terminals carry on: they run
# in the PTY host (holdfast), which outlives the service.
#
# When a service already runs for the same database, this says so and prints its address instead
# of starting a second one.
#
#   scripts/run.sh [-port N] [-data DIR] [more tolvane flags]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

port=7477
data="${XDG_DATA_HOME:-$HOME/.local/share}/tolvane"
extra=()
usage() {
  cat <<EOF
usage: scripts/run.sh [-port N] [-data DIR] [tolvane flags]
  -port N     the port to listen on, on 127.0.0.1 (default $port)
  -data DIR   where the database, the token and the PTY host's socket live (default $data)
Other flags go to the service: $root/build/cmd/tolvane/tolvane -h lists them.
EOF
}
while [ $# -gt 0 ]; do
  case "$1" in
    -port | --port | -data | --data)
      [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; usage >&2; exit 2; }
      case "$1" in *port) port=$2 ;; *) data=$2 ;; esac
      shift 2 ;;
    -port=* | --port=*) port=${1#*=}; shift ;;
    -data=* | --data=*) data=${1#*=}; shift ;;
    -h | -help | --help) usage; exit 0 ;;
    *) extra+=("$1"); shift ;;
  esac
done
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "run.sh: -port must be a number from 1 to 65535, got \"$port\"" >&2
  exit 2
fi
data=$(realpath -m -- "$data")
db="$data/tolvane.db"
token_file="$data/token"
endpoint="$data/endpoint.json"

# The service writes {"url":"...","token":"..."} beside the database at every start.
endpoint_field() {
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" "$endpoint" 2>/dev/null || true
}

# True when a service answers at $1 with the token $2. The token goes to curl on its standard
# input, never on a command line that other users could read.
answers() {
  [ -n "$1" ] && [ -n "$2" ] || return 1
  printf 'header = "X-Tolvane-Token: %s"\n' "$2" |
    curl --silent --fail --output /dev/null --max-time 3 --config - "$1/api/v1/health"
}

# The address to open, and how to stop the service ($3).
banner() {
  cat <<EOF

  Open Tolvane in your browser at this address (it stays the same across restarts):

      $1/?token=$2

  $3

EOF
}

if [ -f "$endpoint" ] && command -v curl >/dev/null; then
  url=$(endpoint_field url)
  token=$(endpoint_field token)
  if answers "$url" "$token"; then
    echo "Tolvane is already running for $db."
    banner "$url" "$token" "Stop it where it was started (Ctrl+C there), or with: kill $(pgrep -n -f -- "-db $db" || echo PID)"
    exit 0
  fi
fi

scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_BENCH=OFF >/dev/null
fi
# The PTY host is built beside the service: terminals live in it and survive a restart.
ninja -C build tolvane holdfast_program | { grep -v -e '^ninja: no work to do\.$' -e '^ninja: Entering directory' || true; }

mkdir -p "$data"
chmod 700 "$data"

# The service runs as a child, so that this script can read its listening line and then tell
# the user where to go; its log goes straight to the terminal.
exec 3< <(exec build/cmd/tolvane/tolvane -addr "127.0.0.1:$port" -db "$db" -token-file "$token_file" \
  -pty-host "$root/build/cmd/holdfast/holdfast" "${extra[@]}")
svc=$!
stop() { kill -TERM "$svc" 2>/dev/null || true; }
trap stop INT TERM HUP

finish() {
  local status
  while :; do
    status=0
    wait "$svc" || status=$?
    # A signal this script traps ends the wait early, while the service is still stopping.
    kill -0 "$svc" 2>/dev/null || break
  done
  exit "$status"
}

line=""
if ! read -r -t 120 line <&3 || [[ "$line" != "tolvane listening on "* ]]; then
  echo "run.sh: the service stopped before it listened (is port $port taken? -port chooses another)" >&2
  stop
  finish
fi
url=${line#tolvane listening on }
token=""
[ "$(endpoint_field url)" = "$url" ] && token=$(endpoint_field token)
[ -n "$token" ] || token=$(tr -d '[:space:]' <"$token_file")
banner "$url" "$token" "Stop the service with Ctrl+C (or: kill $svc). Terminals keep running and come back at the next start."
finish
