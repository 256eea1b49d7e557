#!/usr/bin/env bash
# Sanitizer runs of the test suites, each in a build folder of its own:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer: every ctest suite
#         but the bridge's (engine, server, launcher), then the bridge's
#         pytest suite with the sanitizer runtime preloaded into Python (leak
#         checks off for the Python process only: the interpreter keeps
#         memory until exit).
#   tsan  ThreadSanitizer: the server's process tests (zel_machine children
#         over pipes, engine thread, workers and main thread writing at once).
# Any sanitizer report stops the process that made it, so the test fails.
#   ./scripts/sanitize.sh [asan|tsan|all]     (default: all)
# Build folders: ZEL_ASAN_BUILD_DIR (build-asan), ZEL_TSAN_BUILD_DIR (build-tsan).
# Prints the time of each stage.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
what=${1:-all}
asan_build=${ZEL_ASAN_BUILD_DIR:-build-asan}
tsan_build=${ZEL_TSAN_BUILD_DIR:-build-tsan}
jobs=$(nproc)
failed=()
timings=()

# stage NAME COMMAND...: runs the command, notes its time and whether it failed.
stage() {
  local name=$1; shift
  local start=$SECONDS
  echo "== sanitize: $name"
  if ! "$@"; then failed+=("$name"); fi
  timings+=("$name: $((SECONDS - start)) s")
}

build() {  # build DIR SANITIZERS
  ZEL_BUILD_DIR=$1 ZEL_CMAKE_ARGS="${ZEL_CMAKE_ARGS:-} -DZEL_SANITIZE=$2" ./scripts/setup.sh
}

# The ASan runs are shared with scripts/test.sh.
source "$root/scripts/asan_suites.sh"

tsan_process_tests() {
  # The engine thread and detached workers are never joined: the process ends
  # with them, by design, so unjoined threads are not reported.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0
  ctest --test-dir "$tsan_build" --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(Process[A-Za-z]*|NotificationProcess|RequestProcess)\.'
}

if [ "$what" = asan ] || [ "$what" = all ]; then
  stage "asan+ubsan build ($asan_build)" build "$asan_build" address,undefined
  stage "asan+ubsan ctest: engine, server and launcher suites" asan_ctest "$asan_build"
  stage "asan+ubsan bridge pytest (libasan preloaded)" asan_bridge_pytest "$asan_build"
fi
if [ "$what" = tsan ] || [ "$what" = all ]; then
  stage "tsan build ($tsan_build)" build "$tsan_build" thread
  stage "tsan server process tests" tsan_process_tests
fi

echo "== sanitize: times"
printf '   %s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'sanitize: FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "sanitize: all stages passed"
