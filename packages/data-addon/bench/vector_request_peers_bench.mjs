// The vector store as a host meets it, side by side with its peers in one run: `vector
// upsertChunks` through `execute` with the float32 payload (batches of 5,000 records of 1,024
// floats), LanceDB fed the same vectors as Arrow batches, and a sqlite-vec table in
// better-sqlite3 (one transaction per batch). Reported:
//   - the bulk insert's time of each, ours against the faster peer and against the floor (the
//     same vector bytes written to one file and flushed after each batch), and the faster peer
//     against the floor (under 1x, it finished in less time than the same bytes took to be
//     written and flushed: LanceDB flushes nothing);
//   - each store's size against the raw vector bytes, and the bytes each insert wrote (what its
//     flushes wait for on a disk-bound run: journal copies and rewritten pages count here);
//   - the first search (top 10) of a fresh process, in turns with a bare read of the raw vector
//     bytes from a plain file: each child times from before it opens the store to the answer,
//     so the process start and module load count for none of them;
//   - the warm search, medians of alternating searches in one process.
// The peers are never dependencies of the tree: install them in a temporary folder first,
//   mkdir -p /tmp/peer-vectors && cd /tmp/peer-vectors && npm init -y &&
//   npm install @lancedb/lancedb@0.31.0 better-sqlite3@12 sqlite-vec@0.1.9 apache-arrow@18.1.0 tslib
// (PEER_DIR names another folder; without them only ours and the bare read run). Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node vector_request_peers_bench.mjs [rows] [rounds]
// ("--smoke": 300 rows of 16 floats, one round, no peers).
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { makeFolder } from './novel_project.mjs';
import { upsertBatches, vectorOf } from './vector_batches.mjs';

const require = createRequire(import.meta.url);
const self = fileURLToPath(import.meta.url);
const peerDir = process.env.PEER_DIR || '/tmp/peer-vectors';
const peerRequire = createRequire(peerDir + '/');
const smoke = process.argv[2] === '--smoke';
const child = process.argv[2] === '--child';
const N = smoke ? 300 : child ? Number(process.argv[5]) : Number(process.argv[2] || 100000);
const DIM = smoke ? 16 : child ? Number(process.argv[6]) : 1024;
const BATCH = smoke ? 100 : 5000;
const ROUNDS = smoke ? 1 : Number(process.argv[3] || 5);

const vec = (i, out, at) => vectorOf(i, DIM, out, at);
const query = (q) => { const v = new Float32Array(DIM); vec(1000000 + q, v, 0); return v; };
const scopeOf = (dir) => ({ kind: 'vectors', directory: path.join(dir, 'store'), embedding: { model: 'm', dim: DIM } });
const searchText = (dir) => JSON.stringify({ scope: scopeOf(dir), command: { operation: 'vector',
  action: { operation: 'searchSimilarChunks', input: { vector: [], limit: 10 } } } });
const haveOurs = () => require(path.resolve(process.env.FABLEWICK_DATA_ADDON));

// ---- the searches, each also the body of a fresh child process --------------------------------
const searches = {
  ours(dir) {
    const { LocalDataSession } = haveOurs();
    const session = new LocalDataSession();
    const text = searchText(dir);
    return (q) => {
      const reply = JSON.parse(session.execute(text, query(q)));
      if (!reply.ok || reply.value.length !== Math.min(10, N)) throw new Error(JSON.stringify(reply).slice(0, 300));
    };
  },
  sqlitevec(dir) {
    const Database = peerRequire('better-sqlite3');
    const db = new Database(path.join(dir, 'vec.db'), { readonly: true });
    peerRequire('sqlite-vec').load(db);
    const knn = db.prepare('SELECT rowid, distance FROM t WHERE embedding MATCH ? AND k = 10');
    return (q) => { if (knn.all(Buffer.from(query(q).buffer)).length !== Math.min(10, N)) throw new Error('sqlite-vec'); };
  },
  async lancedb(dir) {
    const lancedb = peerRequire('@lancedb/lancedb');
    const table = await (await lancedb.connect(path.join(dir, 'lance'))).openTable('t');
    return async (q) => {
      const rows = await table.vectorSearch(Array.from(query(q))).distanceType('cosine').limit(10).toArray();
      if (rows.length !== Math.min(10, N)) throw new Error('lancedb');
    };
  },
  bare(dir) {
    // The raw vector bytes read from a plain file into one buffer.
    return () => {
      const bytes = N * DIM * 4;
      const buffer = Buffer.allocUnsafe(bytes);
      const fd = fs.openSync(path.join(dir, 'raw.f32'), 'r');
      for (let got = 0; got < bytes;) got += fs.readSync(fd, buffer, got, Math.min(bytes - got, 1 << 20), got);
      fs.closeSync(fd);
      if (buffer[12345] === 256) console.log(' ');
    };
  },
};

if (child) {
  const [kind, dir] = [process.argv[3], process.argv[4]];
  const t0 = performance.now();
  const search = await searches[kind](dir);
  await search(0);
  process.stdout.write(String(performance.now() - t0));
  process.exit(0);
}

// ---- the run ----------------------------------------------------------------------------------
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// The bytes this process has handed to storage (/proc/self/io "write_bytes", the file pages it
// dirtied): taken around each insert, it shows how many bytes the insert's flushes wait for,
// journal and rewritten pages included, beside what the store keeps.
const writtenBytes = () => Number(/^write_bytes: (\d+)$/m.exec(fs.readFileSync('/proc/self/io', 'utf8'))?.[1] ?? NaN);
function du(p) {
  if (!fs.existsSync(p)) return 0;
  if (fs.statSync(p).isFile()) return fs.statSync(p).size;
  let t = 0;
  for (const e of fs.readdirSync(p, { withFileTypes: true, recursive: true }))
    if (e.isFile()) t += fs.statSync(path.join(e.parentPath, e.name)).size;
  return t;
}
// Starts timing an insert; the function it returns ends it and gives {ms, bytes, written}: the
// time and the bytes written stop before the store at `store` is measured (walking it takes time).
function timeInsert() {
  const w0 = writtenBytes(), t0 = performance.now();
  return (store) => {
    const ms = performance.now() - t0, written = writtenBytes() - w0;
    return { ms, bytes: du(store), written };
  };
}
let peers = !smoke;
try { if (peers) { peerRequire.resolve('@lancedb/lancedb'); peerRequire.resolve('sqlite-vec'); } } catch { peers = false; }

// The requests' records and payloads are made before any clock starts, as a host has them in hand.
const batches = upsertBatches(N, BATCH, DIM);
const dir = makeFolder('vector-peers');
const raw = N * DIM * 4;
{
  const fd = fs.openSync(path.join(dir, 'raw.f32'), 'w');
  for (const b of batches) fs.writeSync(fd, new Uint8Array(b.payload.buffer));
  fs.closeSync(fd);
}
console.log(`${N} rows of ${DIM} floats in batches of ${BATCH}${peers ? '' : ' (peers not installed: ours only)'}; load ${load()}`);

const inserts = {};
{
  const { LocalDataSession } = haveOurs();
  const session = new LocalDataSession();
  const scope = scopeOf(dir);
  const done = timeInsert();
  for (const b of batches) {
    const text = JSON.stringify({ scope, command: { operation: 'vector', action: { operation: 'upsertChunks',
      input: { chunks: b.chunks } } } });
    const reply = JSON.parse(session.execute(text, b.payload));
    if (!reply.ok) throw new Error(JSON.stringify(reply).slice(0, 400));
  }
  inserts.ours = done(path.join(dir, 'store'));
}
{
  // The floor of any store that keeps what it was given: the same vector bytes written batch
  // by batch to one file, each batch flushed to the disk, from this process.
  const floorPath = path.join(dir, 'floor.f32');
  const done = timeInsert();
  const fd = fs.openSync(floorPath, 'w');
  for (const b of batches) {
    fs.writeSync(fd, new Uint8Array(b.payload.buffer));
    fs.fdatasyncSync(fd);
  }
  fs.closeSync(fd);
  inserts.floor = done(floorPath);
  fs.rmSync(floorPath);
}
if (peers) {
  const arrow = peerRequire('apache-arrow');
  const lancedb = peerRequire('@lancedb/lancedb');
  // Arrow batches as LanceDB's documentation advises for bulk data: the vectors one
  // fixed-size list column over the batch's float32 buffer, not per-row arrays.
  const item = new arrow.Field('item', new arrow.Float32(), true);
  const arrowBatch = (b) => {
    const n = b.chunks.length;
    const values = arrow.makeData({ type: new arrow.Float32(), length: n * DIM, data: b.payload });
    const vectors = arrow.makeVector(arrow.makeData({ type: new arrow.FixedSizeList(DIM, item), length: n, nullCount: 0,
      child: values }));
    return new arrow.Table({ id: arrow.vectorFromArray(b.chunks.map((c) => c.id), new arrow.Utf8()),
      text: arrow.vectorFromArray(b.chunks.map((c) => c.text), new arrow.Utf8()), vector: vectors });
  };
  let done = timeInsert();
  const db = await lancedb.connect(path.join(dir, 'lance'));
  let table;
  for (const b of batches) {
    if (!table) table = await db.createTable('t', arrowBatch(b));
    else await table.add(arrowBatch(b));
  }
  inserts.lancedb = done(path.join(dir, 'lance'));

  const Database = peerRequire('better-sqlite3');
  done = timeInsert();
  const vdb = new Database(path.join(dir, 'vec.db'));
  peerRequire('sqlite-vec').load(vdb);
  vdb.exec(`CREATE VIRTUAL TABLE t USING vec0(embedding float[${DIM}], +id text, +text text)`);
  const ins = vdb.prepare('INSERT INTO t(rowid, embedding, id, text) VALUES (?, ?, ?, ?)');
  for (const b of batches)
    vdb.transaction(() => {
      b.chunks.forEach((c, j) => ins.run(BigInt(b.start + j + 1), Buffer.from(b.payload.buffer, j * DIM * 4, DIM * 4), c.id, c.text));
    })();
  vdb.close();
  inserts.sqlitevec = done(path.join(dir, 'vec.db'));
}
const fasterPeer = peers ? Math.min(inserts.lancedb.ms, inserts.sqlitevec.ms) : NaN;
for (const [name, r] of Object.entries(inserts))
  console.log(`  insert ${name.padEnd(9)} ${r.ms.toFixed(0).padStart(7)} ms, ${(N / r.ms * 1000).toFixed(0)} rows/s, store ${(r.bytes / raw).toFixed(3)}x raw, written ${(r.written / raw).toFixed(3)}x raw`);
console.log((peers ? `  ours / faster peer ${(inserts.ours.ms / fasterPeer).toFixed(2)}x (goal at most 1x); ` : '  ') +
  `ours / floor ${(inserts.ours.ms / inserts.floor.ms).toFixed(2)}x; ` +
  (peers ? `faster peer / floor ${(fasterPeer / inserts.floor.ms).toFixed(2)}x; ` : '') + `load ${load()}`);

// First searches of fresh processes, the kinds in turns.
const kinds = ['bare', 'ours', ...(peers ? ['sqlitevec', 'lancedb'] : [])];
const first = Object.fromEntries(kinds.map((k) => [k, []]));
for (let round = 0; round < ROUNDS; round++)
  for (const kind of kinds) {
    const r = spawnSync(process.execPath, [self, '--child', kind, dir, String(N), String(DIM)], { env: process.env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(kind + ': ' + r.stderr);
    first[kind].push(Number(r.stdout));
  }
console.log(`first search of a fresh process (open + load + top 10), median of ${ROUNDS} turns; load ${load()}:`);
for (const kind of kinds)
  console.log(`  ${kind.padEnd(9)} ${median(first[kind]).toFixed(1).padStart(8)} ms  (${first[kind].map((t) => t.toFixed(0)).join(' ')})`);
console.log(`  ours / bare read ${(median(first.ours) / median(first.bare)).toFixed(2)}x (goal at most 1.5x)` +
  (peers ? `; ours / sqlite-vec ${(median(first.ours) / median(first.sqlitevec)).toFixed(2)}x (goal at most 1x)` : ''));

// Warm searches in this process, alternating.
const warm = {};
for (const kind of kinds.filter((k) => k !== 'bare')) warm[kind] = { search: await searches[kind](dir), times: [] };
const turns = smoke ? 2 : 20;
for (let i = 0; i < turns; i++)
  for (const w of Object.values(warm)) {
    const t0 = performance.now();
    await w.search(1 + i);
    w.times.push(performance.now() - t0);
  }
console.log(`warm search, median of ${turns} alternating; load ${load()}:`);
for (const [kind, w] of Object.entries(warm)) console.log(`  ${kind.padEnd(9)} ${median(w.times).toFixed(2).padStart(8)} ms`);
fs.rmSync(dir, { recursive: true, force: true });
