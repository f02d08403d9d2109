#!/usr/bin/env bash
# Builds everything and prints one table of measurements: the step counting
# loop compiled natively, in nanoseconds per counted step beside a bare loop
# of one dependent addition and one comparison per pass, and the number of
# instructions each export of the built DLLs executes on the emulated CPU.
# Options (--steps N, --repeats R) go to the native timing.
set -euo pipefail
cd "$(dirname "$0")"

source scripts/build-steps.sh
./scripts/install-deps.sh
configure_and_build build >/dev/null

echo
build/bench/bench-step-loop "$@"
build/bench/bench-instructions --no-header
