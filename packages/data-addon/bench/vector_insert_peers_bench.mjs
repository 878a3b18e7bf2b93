// The peers of the vector store's bulk insert: N x 1024 float32 vectors (the values of
// vector_insert_bench.cpp) added in batches of 5,000 to LanceDB and to a sqlite-vec table in
// better-sqlite3, each with its defaults; prints the time, rows per second and store size
// against the raw vector bytes. The peers are never dependencies of the tree: install them in a
// temporary folder first,
//   mkdir -p /tmp/peer-vectors && cd /tmp/peer-vectors && npm init -y &&
//   npm install @lancedb/lancedb@0.31.0 better-sqlite3 sqlite-vec@0.1.9 && npm rebuild better-sqlite3
// then run: node vector_insert_peers_bench.mjs [rows] (PEER_DIR names another folder).
import fs from "node:fs";
import { createRequire } from "node:module";
const peerDir = process.env.PEER_DIR || "/tmp/peer-vectors";
const require = createRequire(peerDir + "/");
const lancedb = require("@lancedb/lancedb");
const Database = require("better-sqlite3");
const sqliteVec = require("sqlite-vec");
const N = Number(process.argv[2] || 100000), DIM = 1024, BATCH = 5000;
function vec(i) {
  const v = new Float32Array(DIM);
  let x = (Math.imul(i, 2654435761) + 1) >>> 0;
  for (let k = 0; k < DIM; k++) { x = (Math.imul(x, 1664525) + 1013904223) >>> 0; v[k] = (x >>> 8) / 16777216 - 0.5; }
  return v;
}
const batches = [];
for (let s = 0; s < N; s += BATCH) { const b = []; for (let i = s; i < Math.min(N, s + BATCH); i++) b.push(vec(i)); batches.push(b); }
function du(p) { let t = 0; for (const e of fs.readdirSync(p, { withFileTypes: true, recursive: true })) if (e.isFile()) t += fs.statSync(e.parentPath + "/" + e.name).size; return t; }
const raw = N * DIM * 4;
{
  const dir = peerDir + "/lance-" + N; fs.rmSync(dir, { recursive: true, force: true });
  const t0 = performance.now();
  const db = await lancedb.connect(dir);
  let table;
  for (let b = 0; b < batches.length; b++) {
    const rows = batches[b].map((v, j) => ({ id: "chunk-" + (b * BATCH + j), text: "chunk text number " + (b * BATCH + j), vector: Array.from(v) }));
    if (b === 0) table = await db.createTable("t", rows); else await table.add(rows);
  }
  const ms = performance.now() - t0;
  console.log(`lancedb ${N} rows: ${ms.toFixed(0)} ms, ${(N / ms * 1000).toFixed(0)} rows/s, store ${(du(dir) / raw).toFixed(2)}x raw`);
}
{
  const file = peerDir + "/vec-" + N + ".db"; fs.rmSync(file, { force: true });
  const t0 = performance.now();
  const db = new Database(file); sqliteVec.load(db);
  db.exec(`CREATE VIRTUAL TABLE t USING vec0(embedding float[${DIM}], +id text, +text text)`);
  const ins = db.prepare("INSERT INTO t(rowid, embedding, id, text) VALUES (?, ?, ?, ?)");
  for (let b = 0; b < batches.length; b++) db.transaction(() => { batches[b].forEach((v, j) => { const i = b * BATCH + j; ins.run(BigInt(i + 1), Buffer.from(v.buffer), "chunk-" + i, "chunk text number " + i); }); })();
  db.close();
  const ms = performance.now() - t0;
  console.log(`sqlite-vec ${N} rows: ${ms.toFixed(0)} ms, ${(N / ms * 1000).toFixed(0)} rows/s, store ${(fs.statSync(file).size / raw).toFixed(2)}x raw`);
}
