#!/usr/bin/env node
// Build step: turns the o200k_base rank table shipped by the pinned `tiktoken` npm package
// into the addon's rank-table text ("<base64 token> <rank>" per line, LF-terminated),
// refuses it unless its SHA-256 equals the pinned digest, and writes a C++ source that
// embeds the text. Usage:
//   node embed_rank_table.mjs <encoder.json> <out.cpp> <expected-sha256> <symbol>
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, mkdirSync, renameSync } from 'node:fs';
import { dirname } from 'node:path';

const [input, output, expectedDigest, symbol] = process.argv.slice(2);
if (!input || !output || !/^[0-9a-f]{64}$/.test(expectedDigest ?? '') || !/^[A-Za-z_]\w*$/.test(symbol ?? '')) {
  console.error('usage: embed_rank_table.mjs <encoder.json> <out.cpp> <expected-sha256> <symbol>');
  process.exit(2);
}

// The package stores the ranks compactly: a run of space-separated base64 tokens whose
// ranks count up by one, each run introduced by "!" and the rank of its first token.
const packed = JSON.parse(readFileSync(input, 'utf8')).bpe_ranks;
if (typeof packed !== 'string') throw new Error(`${input}: no "bpe_ranks" text`);
const fields = packed.split(/\s+/).filter((f) => f.length > 0);
const lines = [];
let rank = null;
for (let i = 0; i < fields.length; i++) {
  const field = fields[i];
  if (field === '!') {
    const next = fields[++i];
    if (!/^\d+$/.test(next ?? '')) throw new Error(`${input}: bad run start "${next}"`);
    rank = Number(next);
    continue;
  }
  if (rank === null) throw new Error(`${input}: token before the first run start`);
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(field)) throw new Error(`${input}: bad token "${field}"`);
  lines.push(`${field} ${rank}\n`);
  rank += 1;
}
const text = lines.join('');
const digest = createHash('sha256').update(text, 'utf8').digest('hex');
if (digest !== expectedDigest) {
  console.error(`${input}: rank table digest ${digest} differs from the pinned ${expectedDigest}`);
  process.exit(1);
}

// Raw string literals in chunks: base64 text never contains the closing delimiter.
const chunks = [];
for (let i = 0; i < lines.length; i += 4096) chunks.push(`R"tbl(${lines.slice(i, i + 4096).join('')})tbl"`);
const source = `// Generated at build time from the pinned tiktoken package; do not edit.
#include <cstddef>
#include <string_view>

namespace data::text_tokens::detail {
extern const char ${symbol}Text[];
extern const std::size_t ${symbol}Size;
const char ${symbol}Text[] =
${chunks.join('\n')};
const std::size_t ${symbol}Size = sizeof(${symbol}Text) - 1;
}  // namespace data::text_tokens::detail
`;
mkdirSync(dirname(output), { recursive: true });
writeFileSync(`${output}.tmp`, source);
renameSync(`${output}.tmp`, output);
