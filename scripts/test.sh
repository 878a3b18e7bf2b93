#!/usr/bin/env bash
# Installs what is missing, builds every deliverable and runs every test (CTest drives the
# GoogleTest binaries and the node --test files), then lists every test that skipped (an entry
# where only some skip still reads "Passed") and ends with CTest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=$(nproc 2>/dev/null || echo 4)
# Paths inside the tree are hashed relative to it, so a fresh clone elsewhere reuses ccache.
export CCACHE_BASEDIR="$PWD"
# The tests run what ships: RelWithDebInfo's -O2, but without its -g: every test program links
# the whole core statically, so debug information would be copied into each of them (a build
# of tens of gigabytes). Warnings are errors here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DFABLEWICK_FAILPOINTS=ON -DFABLEWICK_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
status=0
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600 || status=$?
node scripts/list_skips.mjs build/Testing/Temporary/LastTest.log || true
exit "$status"
