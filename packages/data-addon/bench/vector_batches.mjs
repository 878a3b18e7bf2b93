// The upsert batches the vector benches send, made before any clock starts, as a host has them
// in hand: records of the chunk table's shape and their vectors in one float32 payload a
// batch, the same values in every run.

// Row i's vector of `dim` values, written into `out` from `at`.
export function vectorOf(i, dim, out, at) {
  let x = (Math.imul(i, 2654435761) + 1) >>> 0;
  for (let k = 0; k < dim; k++) { x = (Math.imul(x, 1664525) + 1013904223) >>> 0; out[at + k] = (x >>> 8) / 16777216 - 0.5; }
}

export const chunkRecord = (i, dim) => ({ id: 'chunk-' + i, sourceRef: { kind: 'novel.chapter', id: 'c' + (i % 300) },
  chunk: { id: 'chunk-' + i, sourceRef: { kind: 'novel.chapter', id: 'c' + (i % 300) }, ordinal: i, sourceRange: [0, 1, 'byte'],
    chapterRanges: [{ chapterId: 'c' + (i % 300), sourceRange: [0, 1, 'byte'] }], contentHash: 'sha256:abcdefgh', charLength: 1,
    byteLength: 1, createdAt: 1 },
  text: 'chunk text number ' + i, vector: [], embeddingModel: 'm', embeddingDim: dim, metadata: { section: 'chapters' }, updatedAt: 1 });

// `rows` records in batches of `batch`: each {start, chunks, payload}.
export function upsertBatches(rows, batch, dim) {
  const batches = [];
  for (let s = 0; s < rows; s += batch) {
    const n = Math.min(rows, s + batch) - s;
    const payload = new Float32Array(n * dim);
    const chunks = [];
    for (let j = 0; j < n; j++) { vectorOf(s + j, dim, payload, j * dim); chunks.push(chunkRecord(s + j, dim)); }
    batches.push({ start: s, chunks, payload });
  }
  return batches;
}
