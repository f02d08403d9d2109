# shellcheck shell=bash
# Sourced by build.sh, test.sh and bench.sh, from the top of the source tree:
# the steps they share.

# configure_and_build DIR [CMAKE ARGUMENT...]: configures DIR for a release
# build that cross-builds the DLLs itself (later arguments win, such as
# -DTARNEX_PREBUILT_DLL_DIR) and builds everything in it. The empty
# TARNEX_PREBUILT_DLL_DIR replaces any that an earlier configure of DIR left
# in its cache.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNEX_PREBUILT_DLL_DIR= "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# The DLL bytes depend on the cross compiler's version: name the one used,
# with its Debian package where dpkg knows it.
print_toolchain() {
  local compiler package
  compiler=$(command -v i686-w64-mingw32-g++)
  echo "Toolchain: $compiler, version $(i686-w64-mingw32-g++ -dumpfullversion)"
  package=$(dpkg -S "$(readlink -f "$compiler")" 2>/dev/null | cut -d: -f1 || true)
  if [ -n "$package" ]; then
    echo "  Debian package $package $(dpkg-query -W -f='${Version}' "$package")"
  fi
}
