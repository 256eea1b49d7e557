# Sourced by scripts/test.sh and scripts/sanitize.sh: how the suites of a
# build made with -DZEL_SANITIZE=address,undefined run.  Any sanitizer report
# stops the process that made it, so the test fails.

# Tests of huge requests expect the allocation to fail, not the process.
asan_env() {
  export ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:allocator_may_return_null=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}

# asan_ctest BUILD [CTEST ARGS...]: every suite but the bridge's pytest suite
# (engine, server, launcher), as they are built.
asan_ctest() (
  local build=$1; shift
  asan_env
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" -E '^python_bridge_pytest$' "$@"
)

# asan_bridge_pytest BUILD: the bridge's pytest suite.  Python is not built
# with the sanitizer: its runtime goes first into the process, with the C++
# runtime beside it so that exceptions thrown in the engine are intercepted.
# Leak checks are off for Python (the interpreter keeps memory until exit);
# freed blocks are given back at once (no quarantine), since the bridge's
# memory tests measure the process's size; sanitized frames are larger, so
# the stack gets room for the deep-recursion tests.
asan_bridge_pytest() (
  local build=$1 cxx preload
  asan_env
  cxx=$(grep -m1 '^CMAKE_CXX_COMPILER:' "$build/CMakeCache.txt" | cut -d= -f2)
  preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
  ulimit -s 131072
  LD_PRELOAD=$preload \
  ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0 \
    ctest --test-dir "$build" --output-on-failure --no-tests=error -R '^python_bridge_pytest$'
)
