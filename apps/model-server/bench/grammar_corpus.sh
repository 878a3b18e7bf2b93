#!/bin/sh
# Real-world schemas through the constrained-decoding engine, judged by Ajv.
#   sh apps/model-server/bench/grammar_corpus.sh DIR [BUILD_DIR] [--tokens]
# Installs the pinned packages whose schemas make the corpus into DIR (a temporary folder,
# never the tree), writes DIR/corpus.jsonl (grammar_corpus.mjs) and runs grammar-corpus on
# it, then prints: schemas passing (compiled, every valid instance accepted, every invalid
# one refused), compile errors by reason, valid instances refused and invalid instances
# accepted (the last must be 0). DIR/verdicts.jsonl keeps the verdict of each schema.
# With --tokens and OLD_BUILD set (a build of the code before a change), ROUNDS (default 3)
# alternated rounds then time the old build and this one over the same corpus, one after
# the other, with the load beside each round.
set -eu
dir=${1:?DIR}
build=${2:-build}
tokens=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
if [ ! -d "$dir/node_modules/eslint" ]; then
  (cd "$dir" && [ -f package.json ] || echo '{"private":true}' > package.json
   npm install --no-audit --no-fund --save-exact eslint@10.15.0 @typescript-eslint/eslint-plugin@8.73.0 \
     json-schema-faker@0.6.3 ajv@8.20.0 ajv-formats@3.0.1 \
     @modelcontextprotocol/server-filesystem@2026.8.31 @modelcontextprotocol/server-github@2025.4.8 >/dev/null)
fi
node "$here/grammar_corpus.mjs" "$dir" "$dir/corpus.jsonl"
"$build/apps/model-server/runtime/grammar-corpus" "$dir/corpus.jsonl" $tokens > "$dir/verdicts.jsonl"
node - "$dir/verdicts.jsonl" <<'JS'
const all = require("node:fs").readFileSync(process.argv[2], "utf8").trim().split("\n").map((l) => JSON.parse(l));
const rows = all.filter((r) => !r.timing);
const timing = all.find((r) => r.timing)?.timing;
const passing = rows.filter((r) => r.compiled && !r.valid_refused && !r.invalid_accepted).length;
const reasons = {};
for (const r of rows.filter((r) => !r.compiled)) {
  const m = r.error.replace(/%json of \S+: /, "").replace(/ at #\S*/, "").replace(/("pattern") ".*?":/, "$1:").slice(0, 90);
  reasons[m] = (reasons[m] ?? 0) + 1;
}
const sum = (k) => rows.reduce((n, r) => n + (r[k] ?? 0), 0);
console.log(`schemas ${rows.length}, passing ${passing}, compiled ${rows.filter((r) => r.compiled).length}`);
console.log(`valid instances refused ${sum("valid_refused")}, invalid instances accepted ${sum("invalid_accepted")}`);
for (const [m, n] of Object.entries(reasons).sort((a, b) => b[1] - a[1])) console.log(`  ${n}  ${m}`);
const times = rows.map((r) => r.compile_ms).sort((a, b) => a - b);
const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(2);
console.log(`compile ms p50 ${q(0.5)} p99 ${q(0.99)}`);
if (timing)
  console.log(`time per mask us p50 ${timing.mask_us_p50.toFixed(1)} p99 ${timing.mask_us_p99.toFixed(1)} p99.9 ${timing.mask_us_p999.toFixed(1)} ` +
              `(${timing.masks} masks); time to first mask ms p50 ${timing.first_mask_ms_p50.toFixed(2)} p99 ${timing.first_mask_ms_p99.toFixed(2)}`);
JS
if [ "$tokens" = "--tokens" ] && [ -n "${OLD_BUILD:-}" ]; then
  i=1
  while [ "$i" -le "${ROUNDS:-3}" ]; do
    echo "round $i, load $(cut -d' ' -f1-3 /proc/loadavg)"
    for b in "$OLD_BUILD" "$build"; do
      "$b/apps/model-server/runtime/grammar-corpus" "$dir/corpus.jsonl" --tokens | tail -n 1 | node -e '
        const t = JSON.parse(require("node:fs").readFileSync(0, "utf8")).timing;
        console.log(`  ${process.argv[1]}: time per mask us p50 ${t.mask_us_p50.toFixed(1)} p99 ${t.mask_us_p99.toFixed(1)} ` +
                    `p99.9 ${t.mask_us_p999.toFixed(1)}; time to first mask ms p50 ${t.first_mask_ms_p50.toFixed(2)} ` +
                    `p99 ${t.first_mask_ms_p99.toFixed(2)}`);' "$b"
    done
    i=$((i + 1))
  done
fi
