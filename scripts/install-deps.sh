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

# g++ names a runtime library by its full path only when it has it.
has_gcc_library() {
  [ -e "$(g++ -print-file-name="$1")" ]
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
  # The sanitizer runtimes of test.sh's second build come with g++'s own
  # libgcc development package.
  if command -v g++ >/dev/null; then
    local gcc_dev
    gcc_dev="libgcc-$(g++ -dumpversion | cut -d. -f1)-dev"
    need "$gcc_dev" has_gcc_library libasan.so
    need "$gcc_dev" has_gcc_library libubsan.so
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
