#!/usr/bin/env bash
# Builds everything and runs the whole test suite on the built DLLs; then
# builds the native code again (host layer, tarnex-call, tests) with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the suite on the
# same DLLs, where the first finding of either stops the test that met it.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEX_SANITIZE=ON \
      -DTARNEX_PREBUILT_DLL_DIR="$PWD/build/libraries" >/dev/null
cmake --build build-sanitize -j "$(nproc)"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
