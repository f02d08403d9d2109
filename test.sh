#!/usr/bin/env bash
# Builds everything with g++ and runs the whole test suite on the built DLLs;
# then builds the native code again (host layer, tarnex-call, tests, tools)
# with clang++, AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# suite on the same DLLs, where the first finding of either stops the test
# that met it. So both compilers build the native code on every run.
set -euo pipefail
cd "$(dirname "$0")"

source scripts/build-steps.sh
./scripts/install-deps.sh
configure_and_build build -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build --output-on-failure -j "$(nproc)"

configure_and_build build-sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNEX_SANITIZE=ON -DTARNEX_PREBUILT_DLL_DIR="$PWD/build/libraries"
# A finding ends the process with status 86, which no test expects of
# tarnex-call: one in its watched child is not mistaken for a refusal.
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86 \
  ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
