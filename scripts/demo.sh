#!/usr/bin/env bash
# Installs what is missing, builds and installs the shipped form of every deliverable, and
# runs the demo from the installed folder: a host-style session against a sample project
# (data addon), then the model server, the stretch tool and the other three addons, each
# briefly and with real output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=$(nproc 2>/dev/null || echo 4)
export CCACHE_BASEDIR="$PWD"
# The shipped form: no crash-test failpoints (the test build in build/ has them).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFABLEWICK_FAILPOINTS=OFF >/dev/null
cmake --build build-release -j"$jobs" --target data_addon library_addon lexical_addon guard_addon \
  model_server_main make-test-model stretch_tool
# Installs what ships into build-release/dist: stripped binaries with their .debug files and
# their libraries beside them, and the addons' npm tarballs (scripts/package.sh).
bash scripts/package.sh build-release
dist="$PWD/build-release/dist"
work=$(mktemp -d "${TMPDIR:-/tmp}/fablewick-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo
echo "== data-addon: a host-style session against a sample project"
FABLEWICK_DATA_ADDON="$dist/packages/data-addon" node demo/host-demo.mjs "$@"
echo
node demo/model-server-demo.mjs "$dist/model-server/model-server" \
  build-release/apps/model-server/runtime/make-test-model "$work"
echo
node demo/stretch-demo.mjs "$dist/stretch-tool/stretch-tool" "$work"
echo
node demo/addons-demo.mjs "$dist/packages" "$work"
