#!/usr/bin/env bash
# Installs what is missing, builds, and runs the host-style demo against a sample project.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=$(nproc 2>/dev/null || echo 4)
export CCACHE_BASEDIR="$PWD"
# The shipped form: no crash-test failpoints (the test build in build/ has them).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFABLEWICK_FAILPOINTS=OFF >/dev/null
cmake --build build-release -j"$jobs" --target data_addon
node demo/host-demo.mjs "$@"
