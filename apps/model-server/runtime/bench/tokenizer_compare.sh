#!/bin/sh
# Runs two builds of runtime_tokenizer_bench one after the other on the same machine and
# prints their times side by side: tokenizer_compare.sh REFERENCE_BENCH NEW_BENCH [FILTER].
# The reference is typically the same benchmark source built over an earlier tokenizer.
set -eu
ref=$1
new=$2
filter=${3:-.}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$ref" --benchmark_filter="$filter" --benchmark_format=json >"$out/ref.json"
"$new" --benchmark_filter="$filter" --benchmark_format=json >"$out/new.json"
python3 - "$out/ref.json" "$out/new.json" <<'PY'
import json, sys
def rows(path):
    data = json.load(open(path))
    out = {}
    for b in data["benchmarks"]:
        parts = dict(p.split(":", 1) for p in b["name"].split("/")[1:] if ":" in p)
        out[(b["label"], int(parts["chars"]))] = b["real_time"]  # milliseconds
    return out
ref, new = rows(sys.argv[1]), rows(sys.argv[2])
print(f"{'text':8} {'chars':>9} {'reference ms':>13} {'new ms':>9} {'new ns/char':>12} {'speed-up':>9}")
for kind in ("letters", "digits", "mixed"):
    for chars in sorted({c for k, c in new if k == kind}):
        r, n = ref.get((kind, chars)), new[(kind, chars)]
        rs = f"{r:13.1f}" if r is not None else f"{'-':>13}"
        up = f"{r / n:9.1f}" if r is not None else f"{'-':>9}"
        print(f"{kind:8} {chars:9d} {rs} {n:9.2f} {n * 1e6 / chars:12.1f} {up}")
PY
