#!/usr/bin/env bash
# Two cross builds of the same sources, in different directories, must give
# the same DLL bytes as the build under test.
set -euo pipefail
source_dir=$1
built_dlls=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for copy in first second-copy; do
  cmake -S "$source_dir" -B "$work/$copy" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/$copy" -j 2 >/dev/null
done
for dll in serrick.dll pexmoor.dll vantrel.dll; do
  cmp "$work/first/$dll" "$work/second-copy/$dll"
  cmp "$work/first/$dll" "$built_dlls/$dll"
done
echo "the three DLLs are byte-identical across builds"
