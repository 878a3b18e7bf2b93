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

const require = createRequire(import.meta.url);
const { LocalDataSession } = require(path.resolve(process.env.FABLEWICK_DATA_ADDON));
const smoke = process.argv[2] === '--smoke';
const N = smoke ? 200 : Number(process.argv[2] || 100000);
const DIM = smoke ? 16 : 1024;
const BATCH = smoke ? 100 : 5000;

function vec(i, out, at) {
  let x = (Math.imul(i, 2654435761) + 1) >>> 0;
  for (let k = 0; k < DIM; k++) { x = (Math.imul(x, 1664525) + 1013904223) >>> 0; out[at + k] = (x >>> 8) / 16777216 - 0.5; }
}
const record = (i) => ({ id: 'chunk-' + i, sourceRef: { kind: 'novel.chapter', id: 'c' + (i % 300) },
  chunk: { id: 'chunk-' + i, sourceRef: { kind: 'novel.chapter', id: 'c' + (i % 300) }, ordinal: i, sourceRange: [0, 1, 'byte'],
    chapterRanges: [{ chapterId: 'c' + (i % 300), sourceRange: [0, 1, 'byte'] }], contentHash: 'sha256:abcdefgh', charLength: 1, byteLength: 1, createdAt: 1 },
  text: 'chunk text number ' + i, vector: [], embeddingModel: 'm', embeddingDim: DIM, metadata: { section: 'chapters' }, updatedAt: 1 });
// The requests and payloads are made before the clock starts, as a host has them in hand.
const batches = [];
for (let s = 0; s < N; s += BATCH) {
  const n = Math.min(N, s + BATCH) - s;
  const payload = new Float32Array(n * DIM);
  const chunks = [];
  for (let j = 0; j < n; j++) { vec(s + j, payload, j * DIM); chunks.push(record(s + j)); }
  batches.push({ chunks, payload });
}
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
