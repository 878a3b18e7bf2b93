#!/usr/bin/env bash
# Decoding with tools against plain decoding, as a client meets it: a generated Qwen 3.5 model of
# Qwen3-0.6B's shape with 4-bit weights served by model-server, greedy streamed completions
# over loopback HTTP, the same request once with three tools (the tool grammar masks every
# step) and once without, in alternated pairs. The plain request's message is padded so
# that both prompts have the same number of tokens (the tools are written into the prompt),
# so that the two differ in the grammar alone. Prints the decode rate of each (tokens after
# the first over the time between the first and the last delta, and the server's own
# count) and the ratio plain/tools of the medians: the time per token with tools against
# without.
#   apps/model-server/bench/tools_decode.sh [BUILD_DIR] [TOKENS] [PAIRS] [PROGRAM]
# PROGRAM (default BUILD_DIR/bin/model-server) may be an older build's binary. TOOL_CHOICE
# (default "auto") is sent as the tools request's "tool_choice": "required" makes every
# reply a tool call, whose arguments the grammar holds to the tool's schema.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serve.sh"
build=${1:-build}
tokens=${2:-96}
pairs=${3:-6}
program=${4:-$build/bin/model-server}
work=$(mktemp -d "${FABLEWICK_TEST_TMP:-/tmp}/model-server-tools-bench-XXXXXX")
trap 'bench_stop_server; rm -rf "$work"' EXIT

head -c 48 /dev/urandom | base64 | tr -d '+/=\n' | head -c 40 > "$work/key"
"$build/apps/model-server/runtime/make-test-model" "$work/model" --kind chat --shape 0.6b --bits 4 --arch qwen3_5_text \
  > "$work/make.log" 2>&1
port=$(bench_free_port)
bench_start_server "$program" "$work/model/config.json" "$port" "$work/key" "$work/server.log"
echo "load before: $(uptime)"
PYTHONPATH="$here" python3 - "$port" "$(cat "$work/key")" "$tokens" "$pairs" "${TOOL_CHOICE:-auto}" <<'PY'
import http.client, json, sys, time
from sse_reply import read_stream
port, key, tokens, pairs, choice = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
tools = [
    {"type": "function", "function": {"name": "move", "description": "Move the keeper.", "parameters": {
        "type": "object", "additionalProperties": False, "required": ["direction", "steps"], "properties": {
            "direction": {"enum": ["north", "south", "east", "west"]}, "steps": {"type": "integer"}}}}},
    {"type": "function", "function": {"name": "flag", "description": "Raise or lower a flag.", "parameters": {
        "type": "object", "additionalProperties": False, "required": ["on"], "properties": {
            "on": {"type": "boolean"}, "label": {"type": "string", "maxLength": 40},
            "tags": {"type": "array", "items": {"type": "string"}}}}}},
    {"type": "function", "function": {"name": "note", "description": "Leave a note.", "parameters": {
        "type": "object", "additionalProperties": False, "required": ["text"], "properties": {
            "text": {"type": "string"}, "chapter": {"type": "integer"}}}}},
]
story = "Tell a long story about the sea."

def post(body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    t0 = time.perf_counter()
    c.request("POST", "/v1/chat/completions", json.dumps(body),
              {"Authorization": f"Bearer {key}", "Content-Type": "application/json"})
    r = c.getresponse()
    if not body.get("stream"):
        out = json.loads(r.read())
        c.close()
        if r.status != 200:
            sys.exit(f"HTTP {r.status}: {out}")
        return out
    if r.status != 200:
        sys.exit(f"HTTP {r.status}: {r.read()[:500]}")
    first, last, final = read_stream(r)
    c.close()
    n = final["usage"]["completion_tokens"]
    return {"n": n, "rate": (n - 1) / (last - first), "server": n / (final["timings"]["predicted_ms"] / 1000),
            "prompt": final["usage"]["prompt_tokens"]}

def request(with_tools, pad, max_tokens, stream=True):
    body = {"model": "bench", "stream": stream, "temperature": 0, "max_tokens": max_tokens,
            "chat_template_kwargs": {"enable_thinking": False},
            "messages": [{"role": "user", "content": story + " sea" * pad}]}
    if stream:
        body["stream_options"] = {"include_usage": True}
    if with_tools:
        body["tools"] = tools
        body["tool_choice"] = choice
    return body

# The plain prompt padded to the tools prompt's length, a word a token or so.
target = post(request(True, 0, 1, stream=False))["usage"]["prompt_tokens"]
pad = 0
for _ in range(8):
    have = post(request(False, pad, 1, stream=False))["usage"]["prompt_tokens"]
    if have == target:
        break
    pad = max(0, pad + (target - have))
post(request(False, pad, tokens))  # warm-up of both
post(request(True, 0, tokens))
plain, tooled = [], []
for i in range(pairs):
    order = [(False, plain), (True, tooled)] if i % 2 == 0 else [(True, tooled), (False, plain)]
    for with_tools, into in order:
        into.append(post(request(with_tools, 0 if with_tools else pad, tokens)))
med = lambda xs: sorted(xs)[len(xs) // 2]
for name, rows in (("plain", plain), ("tools", tooled)):
    print(f"{name}: prompt_tokens={rows[0]['prompt']} completion_tokens={med([r['n'] for r in rows])} "
          f"decode_tok_s={med([r['rate'] for r in rows]):.2f} (server-side {med([r['server'] for r in rows]):.2f})")
ratio = med([r["rate"] for r in plain]) / med([r["rate"] for r in tooled])
server_ratio = med([r["server"] for r in plain]) / med([r["server"] for r in tooled])
print(f"time per token with tools / without: {ratio:.3f}x (server-side {server_ratio:.3f}x) over {pairs} pairs")
PY
echo "load after: $(uptime)"
