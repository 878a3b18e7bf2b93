// Reading a document and a section manifest through the addon's session and lane, as the
// host does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const require = createRequire(import.meta.url);
const { LocalDataSession, LocalDataLane } = require(process.env.FABLEWICK_DATA_ADDON);

function project() {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const root = mkdtempSync(join(base, 'docs-'));
  mkdirSync(join(root, 'chapters', 'Part One'), { recursive: true });
  writeFileSync(join(root, 'chapters', 'Part One', 'one.md'), '---\nid: c1\n---\n# One\n\nA few words here.\n');
  return root;
}

function request(root, action) {
  return JSON.stringify({
    scope: { kind: 'project', databasePath: join(root, 'novel.sqlite') },
    command: { operation: 'source', action },
  });
}

test('readDocument answers the full record with its keys in order', () => {
  const root = project();
  try {
    const reply = JSON.parse(new LocalDataSession().execute(request(root, {
      operation: 'readDocument', input: { relativePath: 'chapters\\Part One\\one.md', section: 'chapters' },
    })));
    assert.equal(reply.ok, true);
    assert.deepEqual(Object.keys(reply.value), ['raw', 'relativePath', 'filename', 'volumePath', 'parsed', 'mtime',
      'createdAt', 'updatedAt', 'hash', 'bodyHash']);
    assert.equal(reply.value.relativePath, 'chapters/Part One/one.md');
    assert.equal(reply.value.volumePath, 'Part One');
    assert.equal(reply.value.parsed.wordCount, 4);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('a lane reconciles and writes the chapters manifest', async () => {
  const root = project();
  const lane = new LocalDataLane();
  try {
    const reply = JSON.parse(await lane.execute(request(root, {
      operation: 'manifest',
      input: { operation: 'loadAndReconcile', input: { section: 'chapters', locale: 'en', hints: {}, throwOnWriteFailed: true } },
    })));
    assert.deepEqual(reply.response, { ok: true, value: { manifest: { items: [
      { kind: 'volume', volume: 'Part One', items: [{ kind: 'file', file: 'one.md' }] }] }, warnings: [] } });
    assert.match(readFileSync(join(root, 'chapters', '.chapters.yaml'), 'utf8'), /"volume": "Part One"/);
  } finally {
    lane.close();
    rmSync(root, { recursive: true, force: true });
  }
});
