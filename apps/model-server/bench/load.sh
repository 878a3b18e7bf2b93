#!/usr/bin/env bash
# Loopback load bench: starts model-server on a fixture chat model (or, while the runtime
# cannot load one, the same program over the test fakes), runs 64 keep-alive /tokenize
# clients for 10 s, prints the figures and stops the server with SIGTERM.
#   apps/model-server/bench/load.sh [BUILD_DIR] [CLIENTS] [SECONDS]
set -euo pipefail
build=${1:-build}
clients=${2:-64}
seconds=${3:-10}
work=$(mktemp -d "${FABLEWICK_TEST_TMP:-/tmp}/model-server-load-XXXXXX")
trap 'kill -TERM ${server_pid:-0} 2>/dev/null || true; rm -rf "$work"' EXIT

head -c 48 /dev/urandom | base64 | tr -d '+/=\n' | head -c 40 > "$work/key"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

program="$build/bin/model-server"
model="$work/chat/config.json"
if ! "$build/apps/model-server/runtime/make-test-model" "$work/chat" --kind chat > "$work/make.log" 2>&1; then
  echo "runtime cannot make a fixture model yet: serving over the test fakes"
  program="$build/apps/model-server/model_server_fake"
  model="/fake/config.json"
fi
"$program" --offline --no-webui --no-slots --model "$model" --host 127.0.0.1 --port "$port" \
  --ctx-size 4096 --parallel 1 --api-key-file "$work/key" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 1 600); do
  if curl -s -o /dev/null -H "Authorization: Bearer $(cat "$work/key")" "http://127.0.0.1:$port/health"; then break; fi
  kill -0 $server_pid 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done
"$build/apps/model-server/model_server_load" "$port" "$work/key" "$server_pid" "$clients" "$seconds"
kill -TERM $server_pid
wait $server_pid
echo "server exit status: $?"
