#!/usr/bin/env bash
# Loopback load bench: starts model-server on a fixture chat model (or, while the runtime
# cannot load one, the same program over the test fakes), runs 64 keep-alive /tokenize
# clients for 10 s, prints the figures and stops the server with SIGTERM.
#   apps/model-server/bench/load.sh [BUILD_DIR] [CLIENTS] [SECONDS]
set -euo pipefail
source "$(dirname "$0")/serve.sh"
build=${1:-build}
clients=${2:-64}
seconds=${3:-10}
work=$(mktemp -d "${FABLEWICK_TEST_TMP:-/tmp}/model-server-load-XXXXXX")
trap 'bench_stop_server; rm -rf "$work"' EXIT

head -c 48 /dev/urandom | base64 | tr -d '+/=\n' | head -c 40 > "$work/key"
port=$(bench_free_port)

program="$build/bin/model-server"
model="$work/chat/config.json"
if ! "$build/apps/model-server/runtime/make-test-model" "$work/chat" --kind chat > "$work/make.log" 2>&1; then
  echo "runtime cannot make a fixture model yet: serving over the test fakes"
  program="$build/apps/model-server/model_server_fake"
  model="/fake/config.json"
fi
bench_start_server "$program" "$model" "$port" "$work/key" "$work/server.log"
"$build/apps/model-server/model_server_load" "$port" "$work/key" "$server_pid" "$clients" "$seconds"
kill -TERM $server_pid
wait $server_pid
echo "server exit status: $?"
