#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, builds everything and runs every test: the
# C++ unit tests in a normal build (among them the install check of packaging/), again under
# AddressSanitizer+UBSan, the concurrency-heavy ones under ThreadSanitizer, then the end-to-end and
# browser tests against the real programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

# Share the compiler cache between checkouts in different folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
jobs=$(( $(nproc) + 1 ))

step() { echo; echo "=== $* ==="; }

# Every build treats a compiler warning as an error: the sanitizer and Debug builds see code the
# normal build optimises differently, so each is held to it.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

step "format"
scripts/format.sh --check

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" >/dev/null
ninja -C build -j "$jobs"

step "unit tests"
ctest --test-dir build --output-on-failure -j 2

step "unit tests under AddressSanitizer+UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=address "$werror" \
  -DTOLVANE_BUILD_PROGRAMS=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j 2

step "concurrency tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=thread "$werror" \
  -DTOLVANE_BUILD_PROGRAMS=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null
# Only the concurrency tests run under TSan, so only they are built (test names are target names).
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -L concurrency -N | awk '/Test +#[0-9]+:/ {print $3}')
ninja -C build-tsan -j "$jobs" "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -L concurrency --output-on-failure -j 2

# Fuzzing: every libFuzzer target (fuzz/, clang with ASan+UBSan) for 20 s from its seed corpus,
# two at a time on the two cores, about 2 minutes in all; scripts/fuzz.sh runs them for longer.
step "fuzz targets"
scripts/fuzz.sh -j 2 20

# The end-to-end tests start login shells and kill them at will. They get a scratch home of
# their own, so the user's shell start-up files (which may take locks, as pyenv's rehash does,
# that a killed shell leaves behind and the next shell then waits on) neither slow nor break them.
e2e_home=$(mktemp -d /tmp/tolvane-e2e-home-XXXXXX)
trap 'rm -rf "$e2e_home"' EXIT

if compgen -G "e2e/*.test.mjs" >/dev/null; then
  step "end-to-end tests"
  HOME="$e2e_home" TOLVANE_BIN="$root/build/cmd/tolvane/tolvane" TOLVANE_MCP_BIN="$root/build/cmd/tolvane-mcp/tolvane-mcp" node --test --test-concurrency=1 e2e/
fi

step "web client lint and unit tests"
(cd ui && npm run lint && npm test)

step "web client browser tests"
HOME="$e2e_home" TOLVANE_BIN="$root/build/cmd/tolvane/tolvane" node --test --test-concurrency=1 ui/e2e/

echo
echo "all tests passed"
