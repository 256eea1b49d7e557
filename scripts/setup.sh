#!/usr/bin/env bash
# Installs what a new machine lacks and configures and builds the project.
#   Debian packages: cmake, ninja-build, g++, rapidjson-dev, googletest
#   .venv: a venv of the machine's Python 3.13 (from pyenv) with numpy 2.x and pytest
# Safe to run again: it only does what is missing, then rebuilds incrementally.
#   ./scripts/setup.sh [TARGET...]   builds only these targets (and what they
#                                    need); without any, everything
# Build folder: ZEL_BUILD_DIR (build); more CMake arguments: ZEL_CMAKE_ARGS.
# The folder is configured again whenever these arguments differ from the
# ones it was configured with.  With -DZEL_BUILD_TESTS=OFF and
# -DZEL_BUILD_PYTHON=OFF neither GoogleTest nor the .venv is needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZEL_BUILD_DIR:-build}
source "$root/scripts/configure.sh"
read -r -a cmake_args <<<"${ZEL_CMAKE_ARGS:-}"

# builds_without NAME: the CMake arguments turn option NAME off.
builds_without() {
  local arg on=1
  for arg in "${cmake_args[@]}"; do
    case "$arg" in
      -D"$1"=* | -D"$1":BOOL=*)
        case "${arg#*=}" in
          [Oo][Ff][Ff] | 0 | [Nn][Oo] | [Ff][Aa][Ll][Ss][Ee]) on=0 ;;
          *) on=1 ;;
        esac ;;
    esac
  done
  [ "$on" -eq 0 ]
}
tests=1 python=1
builds_without ZEL_BUILD_TESTS && tests=0
builds_without ZEL_BUILD_PYTHON && python=0

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/rapidjson/document.h ] || need+=(rapidjson-dev)
[ "$tests" -eq 0 ] || [ -f /usr/include/gtest/gtest.h ] || need+=(googletest libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The venv: the bridge is built against its Python, the pytest suites run in it.
if [ "$tests" -eq 1 ] || [ "$python" -eq 1 ]; then
  if [ ! -x .venv/bin/python ]; then
    py=""
    if command -v pyenv >/dev/null; then
      v=$(pyenv latest 3.13 2>/dev/null || true)
      [ -n "$v" ] && py="$(pyenv root)/versions/$v/bin/python3"
    fi
    [ -x "$py" ] || py=$(command -v python3.13 || true)
    if [ -z "$py" ]; then
      echo "setup: no Python 3.13 found (pyenv or python3.13)" >&2
      exit 1
    fi
    echo "setup: making .venv with $py"
    "$py" -m venv .venv
  fi
  if ! .venv/bin/python -c 'import numpy, pytest, sys; sys.exit(0 if numpy.__version__.startswith("2.") else 1)' 2>/dev/null; then
    echo "setup: installing numpy 2.x and pytest into .venv"
    .venv/bin/python -m pip install -q "numpy>=2,<3" pytest
  fi
  cmake_args=(-DPython3_EXECUTABLE="$root/.venv/bin/python" "${cmake_args[@]}")
fi

zel_configure "$build" -S . "${cmake_args[@]}"
if [ $# -gt 0 ]; then
  echo "setup: building $* in $build/"
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
