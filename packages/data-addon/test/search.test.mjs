// Text search through the addon: a scanned project searched on a lane, in index mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const require = createRequire(import.meta.url);
const { LocalDataLane } = require(process.env.FABLEWICK_DATA_ADDON);

test('search a scanned project through a lane', async () => {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const root = realpathSync(mkdtempSync(join(base, 'search-')));
  mkdirSync(join(root, 'chapters'));
  writeFileSync(join(root, 'chapters', '01.md'), '---\nid: c1\n---\n# Harbor\n\nThe 😀 lantern by the harbor.\n');
  writeFileSync(join(root, 'chapters', '02.md'), '---\nid: c2\n---\n# Gate\n\nNothing here.\n');
  const lane = new LocalDataLane();
  try {
    const scope = { kind: 'project', databasePath: join(root, 'novel.sqlite') };
    const run = async (command) => JSON.parse(await lane.execute(JSON.stringify({ scope, command }))).response;
    const source = (operation, input) => run({ operation: 'source', action: { operation, input } });
    assert.deepEqual(await run({ operation: 'open', createIfMissing: true }), { ok: true, value: null });
    const scanned = await source('scanner', {
      locale: 'en',
      action: { operation: 'indexJob', input: { job: { operation: 'full_scan', sections: ['chapters'] } } },
    });
    assert.equal(scanned.ok, true);

    const found = await source('search', {
      operation: 'search',
      input: { query: 'LANTERN', options: { scope: ['chapter'] }, locale: 'en' },
    });
    assert.deepEqual(found, {
      ok: true,
      value: {
        totalMatches: 1,
        totalDocs: 1,
        hits: [{
          kind: 'chapter', docId: 'c1', relativePath: 'chapters/01.md', title: 'Harbor', matchCount: 1,
          snippets: [{ lineNumber: 3, text: 'The 😀 lantern by the harbor.', highlight: { start: 7, end: 14 } }],
          titleHit: false,
        }],
      },
    });
    // The highlight counts UTF-16 units, as JavaScript strings do.
    const snippet = found.value.hits[0].snippets[0];
    assert.equal(snippet.text.slice(snippet.highlight.start, snippet.highlight.end), 'lantern');

    const empty = await source('search', { operation: 'search', input: { query: '', options: {}, locale: 'en' } });
    assert.deepEqual(empty, { ok: true, value: { totalMatches: 0, totalDocs: 0, hits: [] } });
  } finally {
    lane.close();
    rmSync(root, { recursive: true, force: true });
  }
});
