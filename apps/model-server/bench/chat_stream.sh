#!/usr/bin/env bash
# Chat streaming bench: a generated model of Qwen3-0.6B's shape with 4-bit weights served by
# model-server; greedy streamed completions over loopback HTTP give the time to first token
# and the decode rate seen by the client, printed next to the runtime's own decode bench
# (runtime_decode_bench, same thread count) run in the same invocation.
#   apps/model-server/bench/chat_stream.sh [BUILD_DIR] [TOKENS] [REQUESTS] [THREADS]
set -euo pipefail
build=${1:-build}
tokens=${2:-128}
requests=${3:-5}
threads=${4:-$(nproc)}
work=$(mktemp -d "${FABLEWICK_TEST_TMP:-/tmp}/model-server-chat-bench-XXXXXX")
trap 'kill -TERM ${server_pid:-0} 2>/dev/null || true; rm -rf "$work"' EXIT

head -c 48 /dev/urandom | base64 | tr -d '+/=\n' | head -c 40 > "$work/key"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$build/apps/model-server/runtime/make-test-model" "$work/model" --kind chat --shape 0.6b --bits 4 --arch qwen3 \
  > "$work/make.log" 2>&1
"$build/bin/model-server" --offline --no-webui --no-slots --model "$work/model/config.json" --host 127.0.0.1 \
  --port "$port" --ctx-size 4096 --parallel 1 --api-key-file "$work/key" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 1 600); do
  if curl -s -o /dev/null -H "Authorization: Bearer $(cat "$work/key")" "http://127.0.0.1:$port/health"; then break; fi
  kill -0 $server_pid 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done

python3 - "$port" "$(cat "$work/key")" "$tokens" "$requests" <<'PY'
import http.client, json, sys, time
port, key, tokens, requests = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ttft, rates, server_rates = [], [], []
for i in range(requests + 1):
    body = json.dumps({"model": "bench", "stream": True, "temperature": 0, "max_tokens": tokens,
                       "messages": [{"role": "user", "content": f"Request {i}: tell a long story about the sea."}]})
    c = http.client.HTTPConnection("127.0.0.1", port)
    t0 = time.perf_counter()
    c.request("POST", "/v1/chat/completions", body,
              {"Authorization": f"Bearer {key}", "Content-Type": "application/json"})
    r = c.getresponse()
    first = last = None
    final = None
    buf = b""
    while True:
        chunk = r.read1(65536)
        if not chunk:
            break
        buf += chunk
        while b"\n\n" in buf:
            frame, buf = buf.split(b"\n\n", 1)
            if not frame.startswith(b"data: ") or frame == b"data: [DONE]":
                continue
            now = time.perf_counter()
            event = json.loads(frame[6:])
            if "usage" in event:
                final = event
            else:
                first = first or now
                last = now
    c.close()
    if i == 0:
        continue  # warm-up
    n = final["usage"]["completion_tokens"]
    ttft.append((first - t0) * 1000)
    # Tokens after the first one over the time between the first and the last delta.
    rates.append((n - 1) / (last - first))
    server_rates.append(n / (final["timings"]["predicted_ms"] / 1000))
med = lambda xs: sorted(xs)[len(xs) // 2]
print(f"http stream: ttft_ms={med(ttft):.1f} decode_tok_s={med(rates):.2f} "
      f"(server-side loop {med(server_rates):.2f} tok/s) over {requests} requests of {tokens} tokens")
PY
kill -TERM $server_pid; wait $server_pid 2>/dev/null || true
"$build/apps/model-server/runtime/runtime_decode_bench" --benchmark_filter="BM_Decode/${threads}/" 2>/dev/null | grep -E "BM_Decode"
