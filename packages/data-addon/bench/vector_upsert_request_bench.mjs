// The vector store's bulk insert as a host sends it: `vector upsertChunks` through `execute`
// with the float32 payload, batches of 5,000 records of 1,024 floats (the values of
// vector_insert_peers_bench.mjs, which times the peers on the same rows). Reported: the time,
// rows per second and the store's size against the raw vector bytes. Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node vector_upsert_request_bench.mjs [rows]
// ("--smoke": 200 rows of 16 floats).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { makeFolder } from './novel_project.mjs';
import { upsertBatches } from './vector_batches.mjs';

const require = createRequire(import.meta.url);
const { LocalDataSession } = require(path.resolve(process.env.FABLEWICK_DATA_ADDON));
const smoke = process.argv[2] === '--smoke';
const N = smoke ? 200 : Number(process.argv[2] || 100000);
const DIM = smoke ? 16 : 1024;
const BATCH = smoke ? 100 : 5000;

// The requests and payloads are made before the clock starts, as a host has them in hand.
const batches = upsertBatches(N, BATCH, DIM);
const dir = makeFolder('vectors');
const scope = { kind: 'vectors', directory: path.join(dir, 'store'), embedding: { model: 'm', dim: DIM } };
const session = new LocalDataSession();
const t0 = performance.now();
let textMs = 0;
for (const b of batches) {
  const t1 = performance.now();
  const text = JSON.stringify({ scope, command: { operation: 'vector', action: { operation: 'upsertChunks',
    input: { chunks: b.chunks } } } });
  textMs += performance.now() - t1;
  const reply = JSON.parse(session.execute(text, b.payload));
  if (!reply.ok) throw new Error(JSON.stringify(reply).slice(0, 400));
}
const ms = performance.now() - t0;
let bytes = 0;
for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true }))
  if (e.isFile()) bytes += fs.statSync(path.join(e.parentPath, e.name)).size;
const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`upsertChunks through execute, ${N} rows of ${DIM} floats in batches of ${BATCH}, load ${load}: ` +
  `${ms.toFixed(0)} ms (request texts ${textMs.toFixed(0)} ms), ${(N / ms * 1000).toFixed(0)} rows/s, store ${(bytes / (N * DIM * 4)).toFixed(2)}x raw`);
fs.rmSync(dir, { recursive: true, force: true });
