#!/usr/bin/env bash
# Builds serrick.dll, pexmoor.dll and vantrel.dll (and the host layer that
# runs them here), then calls each library once to show it answering.
set -euo pipefail
cd "$(dirname "$0")"

source scripts/build-steps.sh
./scripts/install-deps.sh
configure_and_build build

call=build/host/tarnex-call
dlls=build/libraries
echo
echo "Built: $dlls/serrick.dll $dlls/pexmoor.dll $dlls/vantrel.dll"
print_toolchain
echo
$call $dlls/serrick.dll CorvaneRecalc i:1 d:10.0 d:0.0 d:5.0 d:1.0
$call --init CorvaneInit $dlls/serrick.dll CorvaneRecalc i:1 d:10.0 d:0.0 d:5.0 d:1.0
$call $dlls/serrick.dll CorvaneDirection i:0 i:-1
$call --returns double $dlls/pexmoor.dll getQ i:7 i:3 d:2.0 d:0.5
$call --init pexmoorInit --returns double $dlls/pexmoor.dll getQ i:7 i:3 d:2.0 d:0.5
$call --init vantrelInit --returns double $dlls/vantrel.dll getdNChan d:0 d:0 d:7.0 d:2.0
$call --init vantrelInit --returns double $dlls/vantrel.dll getdRnQMax d:0 d:2.5 d:0 d:3.0
$call --init vantrelInit --returns double $dlls/vantrel.dll getdQN d:0 d:0 i:49 d:1.0
