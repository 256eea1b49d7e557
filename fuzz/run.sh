#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs them one after the other, sharing the
# time: zel_machine's message path, then our engine's command language.
#   fuzz/run.sh [SECONDS] [JOBS]     default: 60 seconds, 1 process (the smoke run)
# The working corpora start from fuzz/corpus and fuzz/kov_corpus and grow in
# <build>/corpus and <build>/kov_corpus; crashing inputs land in
# <build>/artifacts (the command language's with the prefix kov-) and fail
# the run.  Prints the number of inputs run by each target.  Build folder:
# ZEL_FUZZ_BUILD_DIR (build-fuzz); more CMake arguments: ZEL_CMAKE_ARGS.
# Installs clang (Debian clang, libclang-rt-14-dev) when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
jobs=${2:-1}
build=${ZEL_FUZZ_BUILD_DIR:-build-fuzz}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: installing clang and libclang-rt-14-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi
# cmake, ninja, RapidJSON and GoogleTest come with the project's set-up.
if ! command -v ninja >/dev/null || [ ! -f /usr/include/rapidjson/document.h ] || [ ! -f /usr/include/gtest/gtest.h ]; then
  ./scripts/setup.sh >/dev/null
fi
source "$root/scripts/configure.sh"
read -r -a extra <<<"${ZEL_CMAKE_ARGS:-}"
CC=clang CXX=clang++ zel_configure "$build" -S fuzz "${extra[@]}"
cmake --build "$build" --target zel_machine_fuzzer zel_kov_fuzzer >/dev/null

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
mkdir -p "$build/artifacts"
# Inputs that crashed, leaked, hung or ran out of memory (slow ones only warn).
failures() { find "$build/artifacts" -type f \( -name '*crash-*' -o -name '*leak-*' -o -name '*timeout-*' -o -name '*oom-*' \) | wc -l; }
before=$(failures)
failed=0

# fuzz TARGET SEEDS CORPUS ARTIFACT_PREFIX SECONDS: one target's run; its logs
# in $build/logs/TARGET, its working corpus in $build/CORPUS.
fuzz() {
  local target=$1 seeds=$2 corpus=$3 prefix=$4 secs=$5 logs="$build/logs/$1" status=0
  mkdir -p "$build/$corpus" "$logs"
  rm -f "$logs"/fuzz-*.log
  local args=(-max_total_time="$secs" -max_len=16384 -timeout=30 -rss_limit_mb=4096
              -artifact_prefix="$root/$build/artifacts/$prefix" -print_final_stats=1
              "$root/$build/$corpus" "$root/$seeds")
  if [ "$jobs" -gt 1 ]; then
    (cd "$logs" && "$root/$build/$target" -jobs="$jobs" -workers="$jobs" "${args[@]}" >/dev/null 2>&1) || status=$?
  else
    "$build/$target" "${args[@]}" >"$logs/fuzz-0.log" 2>&1 || status=$?
  fi
  local runs
  # A run of several processes may leave no log at all.
  runs=$({ cat "$logs"/fuzz-*.log 2>/dev/null || true; } | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  echo "fuzz: $target: $runs inputs run in $jobs process(es) for ${secs} s; corpus $(ls "$build/$corpus" | wc -l) files"
  if [ "$status" -ne 0 ]; then
    { grep -h -A30 "ERROR\|runtime error\|output check" "$logs"/fuzz-*.log 2>/dev/null || true; } | head -60
    failed=1
  fi
}

# The time is shared: the server's message path gets the larger half.
fuzz zel_machine_fuzzer fuzz/corpus corpus "" $(( (seconds + 1) / 2 ))
fuzz zel_kov_fuzzer fuzz/kov_corpus kov_corpus kov- $(( seconds / 2 ))

after=$(failures)
echo "fuzz: $((after - before)) new crashing input(s)"
if [ "$failed" -ne 0 ] || [ "$after" -gt "$before" ]; then
  echo "fuzz: FAILED (see $build/logs and $build/artifacts)"
  exit 1
fi
echo "fuzz: passed"
