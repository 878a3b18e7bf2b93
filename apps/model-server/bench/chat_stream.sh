#!/usr/bin/env bash
# Chat streaming bench: a generated model of Qwen3-0.6B's shape with 4-bit weights served by
# model-server; greedy streamed completions over loopback HTTP give the time to first token
# and the decode rate seen by the client, printed next to the runtime's own decode bench
# (runtime_decode_bench, same thread count) run in the same invocation.
#   apps/model-server/bench/chat_stream.sh [BUILD_DIR] [TOKENS] [REQUESTS] [THREADS] [OTHER_PROGRAM...]
# Other programs (say an older model-server) are served the same requests in the same run:
# each round runs every program in turn, then the runtime bench, so that a busy machine
# weighs on all of them alike; ROUNDS sets the number of rounds (default 1, 3 with other
# programs). The summary gives medians over the rounds, and each program's time per token
# against the runtime's. SAMPLING, a JSON object, is merged into every request (say
# '{"temperature":0.7,"top_p":0.9}' for sampled requests instead of greedy ones).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"
build=${1:-build}
tokens=${2:-128}
requests=${3:-5}
threads=${4:-$(nproc)}
shift $(( $# < 4 ? $# : 4 ))
programs=("$build/bin/model-server" "$@")
rounds=${ROUNDS:-$([ ${#programs[@]} -gt 1 ] && echo 3 || echo 1)}
work=$(mktemp -d "${FABLEWICK_TEST_TMP:-/tmp}/model-server-chat-bench-XXXXXX")
trap 'bench_stop_server; rm -rf "$work"' EXIT

head -c 48 /dev/urandom | base64 | tr -d '+/=\n' | head -c 40 > "$work/key"
"$build/apps/model-server/runtime/make-test-model" "$work/model" --kind chat --shape 0.6b --bits 4 --arch qwen3 \
  > "$work/make.log" 2>&1

# One program: start it, time the streamed requests, stop it. Appends "name ttft tok_s" lines.
serve() {
  local program=$1 name=$2
  local port
  port=$(bench_free_port)
  bench_start_server "$program" "$work/model/config.json" "$port" "$work/key" "$work/server.log"
  PYTHONPATH="$here" python3 - "$port" "$(cat "$work/key")" "$tokens" "$requests" "$name" "${SAMPLING:-{\}}" >> "$work/results" <<'PY'
import http.client, json, sys, time
from sse_reply import read_stream
port, key, tokens, requests, name = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sampling = json.loads(sys.argv[6])
ttft, rates, server_rates = [], [], []
for i in range(requests + 1):
    body = json.dumps({"model": "bench", "stream": True, "temperature": 0, "max_tokens": tokens,
                       "messages": [{"role": "user", "content": f"Request {i}: tell a long story about the sea."}],
                       **sampling})
    c = http.client.HTTPConnection("127.0.0.1", port)
    t0 = time.perf_counter()
    c.request("POST", "/v1/chat/completions", body,
              {"Authorization": f"Bearer {key}", "Content-Type": "application/json"})
    r = c.getresponse()
    first, last, final = read_stream(r)
    c.close()
    if i == 0:
        continue  # warm-up
    n = final["usage"]["completion_tokens"]
    ttft.append((first - t0) * 1000)
    # Tokens after the first one over the time between the first and the last delta.
    rates.append((n - 1) / (last - first))
    server_rates.append(n / (final["timings"]["predicted_ms"] / 1000))
med = lambda xs: sorted(xs)[len(xs) // 2]
print(f"{name} {med(ttft):.3f} {med(rates):.4f} {med(server_rates):.4f}")
PY
  kill -TERM $server_pid; wait $server_pid 2>/dev/null || true
  server_pid=
}

for round in $(seq 1 "$rounds"); do
  for i in "${!programs[@]}"; do
    serve "${programs[$i]}" "$i"
    read -r _ ttft rate loop < <(tail -n 1 "$work/results")
    echo "round $round ${programs[$i]}: ttft_ms=$ttft decode_tok_s=$rate (server-side loop $loop tok/s)"
  done
  line=$("$build/apps/model-server/runtime/runtime_decode_bench" --benchmark_filter="BM_Decode/form:0/threads:${threads}/" 2>/dev/null |
         grep -E "BM_Decode")
  echo "round $round $line"
  echo "runtime $(sed -E 's/.* tok_s=([0-9.]+).*/\1/' <<< "$line")" >> "$work/results"
done

echo "medians over $rounds round(s) of $requests requests of $tokens tokens, $threads threads:"
python3 - "$work/results" "${programs[@]}" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
med = lambda xs: sorted(xs)[len(xs) // 2]
runtime = med([float(r[1]) for r in rows if r[0] == "runtime"])
print(f"  runtime_decode_bench: decode_tok_s={runtime:.2f} ({1000 / runtime:.2f} ms/token)")
for i, program in enumerate(sys.argv[2:]):
    mine = [r for r in rows if r[0] == str(i)]
    rate = med([float(r[2]) for r in mine])
    print(f"  {program}: ttft_ms={med([float(r[1]) for r in mine]):.1f} decode_tok_s={rate:.2f} "
          f"({1000 / rate:.2f} ms/token, {100 * (runtime / rate - 1):+.1f}% against the runtime)")
PY
