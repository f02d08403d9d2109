# shellcheck shell=bash
# Sourced by build.sh, test.sh and bench.sh, from the top of the source tree:
# the steps they share.

# configure_and_build DIR [CMAKE ARGUMENT...]: configures DIR for a release
# build (later arguments win) and builds everything in it.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

