#!/usr/bin/env bash
# Makes sure that the tools and libraries the build and the tests use are
# there, each looked for itself. What is missing is installed with apt-get,
# as root or through sudo; where that cannot be done, the script names the
# Debian packages to install and fails.
set -euo pipefail

missing=()

# need PACKAGE CHECK...: PACKAGE provides what CHECK looks for.
need() {
  local package=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    missing+=("$package")
  fi
}

# The sanitizer runtimes of test.sh's clang++ build, where clang++ looks for
# them.
has_clang_runtime() {
  [ -e "$(clang++ --print-runtime-dir)/libclang_rt.$1-x86_64.a" ]
}

check() {
  missing=()
  need cmake command -v cmake
  need make command -v make
  need g++ command -v g++
  need g++-mingw-w64-i686 command -v i686-w64-mingw32-g++
  need pkg-config command -v pkg-config
  need libunicorn-dev pkg-config --exists unicorn
  need libgtest-dev pkg-config --exists gtest_main
  # test.sh builds the native code a second time with clang++, with
  # AddressSanitizer and UndefinedBehaviorSanitizer. Their runtimes come in a
  # package of clang's own major version; before clang is there, the package
  # that follows Debian's default clang.
  need clang command -v clang++
  if command -v clang++ >/dev/null; then
    local clang_rt
    clang_rt="libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
    need "$clang_rt" has_clang_runtime asan
    need "$clang_rt" has_clang_runtime ubsan_standalone
  else
    missing+=(libclang-rt-dev)
  fi
  # Each package once, in the order first met.
  if [ ${#missing[@]} -gt 0 ]; then
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
  fi
}

give_up() {
  echo "install-deps: $1" >&2
  echo "install-deps: install these Debian packages, then run this again: ${missing[*]}" >&2
  echo "    apt-get install ${missing[*]}" >&2
  exit 1
}

check
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: missing ${missing[*]}"
command -v apt-get >/dev/null || give_up "there is no apt-get here"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || give_up "not running as root, and there is no sudo"
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q || give_up "apt-get update failed"
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || give_up "apt-get install failed"

check
[ ${#missing[@]} -eq 0 ] || give_up "still missing after apt-get"
