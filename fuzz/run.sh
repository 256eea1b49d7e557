#!/usr/bin/env bash
# Builds zel_machine's message-path fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it.
#   fuzz/run.sh [SECONDS] [JOBS]     default: 60 seconds, 1 process (the smoke run)
# The working corpus starts from fuzz/corpus and grows in <build>/corpus;
# crashing inputs land in <build>/artifacts and fail the run.  Prints the
# number of inputs run.  Build folder: ZEL_FUZZ_BUILD_DIR (build-fuzz); more CMake
# arguments: ZEL_CMAKE_ARGS.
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
cmake --build "$build" --target zel_machine_fuzzer >/dev/null

mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
rm -f "$build"/logs/fuzz-*.log
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Inputs that crashed, leaked, hung or ran out of memory (slow ones only warn).
failures() { find "$build/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
before=$(failures)
args=(-max_total_time="$seconds" -max_len=16384 -timeout=30 -rss_limit_mb=4096
      -artifact_prefix="$root/$build/artifacts/" -print_final_stats=1
      "$root/$build/corpus" "$root/fuzz/corpus")
status=0
if [ "$jobs" -gt 1 ]; then
  (cd "$build/logs" && "$root/$build/zel_machine_fuzzer" -jobs="$jobs" -workers="$jobs" "${args[@]}" >/dev/null 2>&1) || status=$?
else
  "$build/zel_machine_fuzzer" "${args[@]}" >"$build/logs/fuzz-0.log" 2>&1 || status=$?
fi
runs=$(cat "$build"/logs/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
after=$(failures)
echo "fuzz: $runs inputs run in $jobs process(es) for ${seconds} s; $((after - before)) new crashing input(s); corpus $(ls "$build/corpus" | wc -l) files"
if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
  grep -h -A30 "ERROR\|runtime error\|output check" "$build"/logs/fuzz-*.log | head -60
  echo "fuzz: FAILED (see $build/logs and $build/artifacts)"
  exit 1
fi
echo "fuzz: passed"
