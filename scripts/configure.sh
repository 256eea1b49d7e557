# Sourced by the scripts that configure a build folder.
#
# zel_configure BUILD ARGS...: configures BUILD with CMake and Ninja unless it
# was last configured here with exactly these arguments.  When they differ,
# the folder is configured afresh (its cache is dropped), so that a setting
# left out now does not linger from an earlier run; objects whose compile
# command is unchanged are not built again.
zel_configure() {
  local build=$1; shift
  local record="$build/zel-configure-args" want
  want=$(printf '%s\n' "$@")
  if [ -f "$build/build.ninja" ] && [ -f "$record" ] && [ "$(cat "$record")" = "$want" ]; then
    return 0
  fi
  local fresh=()
  if [ -f "$build/CMakeCache.txt" ]; then
    echo "configure: configuring $build/ again with CMake (its arguments changed)"
    fresh=(--fresh)
  else
    echo "configure: configuring $build/ with CMake"
  fi
  rm -f "$record"
  cmake "${fresh[@]}" -B "$build" -G Ninja "$@" >/dev/null
  printf '%s\n' "$want" >"$record"
}
