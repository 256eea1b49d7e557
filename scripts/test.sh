#!/usr/bin/env bash
# Sets up, builds and runs every test suite (GoogleTest and pytest) with ctest.
# Extra arguments go to ctest.  A build made with AddressSanitizer
# (ZEL_CMAKE_ARGS=-DZEL_SANITIZE=address,undefined) runs as scripts/sanitize.sh
# runs it: the bridge's pytest suite on its own, with the sanitizer runtime
# preloaded into Python.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
build=${ZEL_BUILD_DIR:-build}
log=$(mktemp)
summaries=$(mktemp)
trap 'rm -f "$log" "$summaries"' EXIT

# The pytest suites run as single ctest entries: their own summaries are
# gathered from each run's log.
keep_summaries() {
  grep -E '^(=+ )?[0-9]+ (passed|failed|errors?)(,.*)? in [0-9.]+s( =+)?$' \
    "$build/Testing/Temporary/LastTest.log" >>"$summaries" || true
}

set +e
if grep -q '^ZEL_SANITIZE:.*address' "$build/CMakeCache.txt"; then
  source "$root/scripts/asan_suites.sh"
  asan_ctest "$build" "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  keep_summaries
  if ctest --test-dir "$build" -N "$@" | grep -q ' python_bridge_pytest$'; then
    asan_bridge_pytest "$build" 2>&1 | tee -a "$log"
    bridge_rc=${PIPESTATUS[0]}
    [ "$rc" -ne 0 ] || rc=$bridge_rc
    keep_summaries
  fi
else
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  keep_summaries
fi
set -e

# Then ctest's own last word again (one line a ctest run).
echo
echo "pytest summaries:"
cat "$summaries"
grep -E 'tests passed|tests failed out of|No tests were found' "$log" || true
exit "$rc"
