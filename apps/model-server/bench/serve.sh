# Sourced by the server benches: a free loopback port, and a model-server started on it that
# answers /health before the bench goes on (its output goes to the log, shown if it dies).
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bench_start_server PROGRAM MODEL PORT KEY_FILE LOG: starts it and sets server_pid.
bench_start_server() {
  local program=$1 model=$2 port=$3 key_file=$4 log=$5
  "$program" --offline --no-webui --no-slots --model "$model" --host 127.0.0.1 --port "$port" \
    --ctx-size 4096 --parallel 1 --api-key-file "$key_file" 2> "$log" &
  server_pid=$!
  for _ in $(seq 1 600); do
    if curl -s -o /dev/null -H "Authorization: Bearer $(cat "$key_file")" "http://127.0.0.1:$port/health"; then
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || { cat "$log"; exit 1; }
    sleep 0.1
  done
}

# For the benches' exit trap: stops the server if one runs (an empty pid must not become
# "kill 0", which would stop the bench's own process group).
bench_stop_server() {
  if [ -n "${server_pid:-}" ]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
}
