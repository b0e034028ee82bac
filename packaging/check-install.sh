#!/usr/bin/env bash
# Installs a build under a scratch prefix and checks what a user gets there: the three programs,
# a tolvane that serves its embedded web client, and a systemd user unit that systemd accepts
# (checked with systemd-analyze where it is installed).
#
#   packaging/check-install.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d /tmp/tolvane-install-XXXXXX)
svc=""
cleanup() {
  if [ -n "$svc" ]; then kill "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for p in tolvane holdfast tolvane-mcp; do
  [ -x "$prefix/bin/$p" ] || fail "$prefix/bin/$p is missing"
done

unit="$prefix/lib/systemd/user/tolvane.service"
[ -f "$unit" ] || fail "$unit is missing"
grep -q "^ExecStart=$prefix/bin/tolvane .*-pty-host $prefix/bin/holdfast\$" "$unit" ||
  fail "the unit does not run the installed programs: $(grep '^ExecStart=' "$unit")"
grep -q -- "-token-file %h/.local/share/tolvane/token" "$unit" || fail "the unit does not keep its token in a file"

# The installed service, run from anywhere, serves the web client it carries.
data="$scratch/data"
mkdir -m 700 "$data"
exec 3< <(cd / && exec "$prefix/bin/tolvane" -addr 127.0.0.1:0 -db "$data/tolvane.db" -token-file "$data/token" 2>"$scratch/log")
svc=$!
read -r -t 30 line <&3 || fail "no listening line; log: $(cat "$scratch/log")"
url=${line#tolvane listening on }
[[ "$url" == http://127.0.0.1:* ]] || fail "unexpected listening line: $line"
page=$(printf 'header = "X-Tolvane-Token: %s"\n' "$(cat "$data/token")" |
  curl --silent --show-error --fail --max-time 10 --config - "$url/")
[[ "$page" == *'<title>Tolvane</title>'* ]] || fail "GET / did not answer the web client: ${page:0:200}"
kill -TERM "$svc"
wait "$svc" || fail "tolvane did not stop cleanly"
svc=""

if command -v systemd-analyze >/dev/null; then
  # verify prints problems but may still succeed; any output is a problem with the unit.
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "check-install: systemd-analyze is not installed; the unit file was not verified"
fi
echo "check-install: ok"
