// The scanner through the addon: a full scan, a listing and a staged rebuild on a lane.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const require = createRequire(import.meta.url);
const { LocalDataLane } = require(process.env.FABLEWICK_DATA_ADDON);

function tempProject() {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const root = realpathSync(mkdtempSync(join(base, 'scanner-')));
  mkdirSync(join(root, 'chapters'));
  for (let i = 0; i < 20; i += 1) {
    writeFileSync(join(root, 'chapters', `${String(i).padStart(2, '0')}.md`), `---\nid: c${i}\n---\n# Chapter ${i}\n\nText ${i}.\n`);
  }
  return root;
}

test('scan, list and rebuild through a lane', async () => {
  const root = tempProject();
  const lane = new LocalDataLane();
  try {
    const scope = { kind: 'project', databasePath: join(root, 'novel.sqlite') };
    const run = async (command) => JSON.parse(await lane.execute(JSON.stringify({ scope, command }))).response;
    const scanner = (action) => run({ operation: 'source', action: { operation: 'scanner', input: { locale: 'en', action } } });
    assert.deepEqual(await run({ operation: 'open', createIfMissing: true }), { ok: true, value: null });

    const scanned = await scanner({ operation: 'indexJob', input: { job: { operation: 'full_scan', sections: ['chapters'] } } });
    assert.equal(scanned.ok, true);
    assert.equal(scanned.value.result.sections[0].entryCount, 20);
    assert.deepEqual(scanned.value.warnings, []);

    const listed = await scanner({ operation: 'list', input: { section: 'chapters' } });
    assert.deepEqual(listed.value.map((row) => row.id).slice(0, 3), ['c0', 'c1', 'c2']);
    assert.equal(listed.value[0].body_excerpt, 'Text 0.');

    const rebuilt = await scanner({ operation: 'rebuildSearch', input: {} });
    assert.deepEqual(rebuilt, { ok: true, value: { indexed: 20, skipped: 0 } });

    const refused = await scanner({ operation: 'list', input: { section: 'drafts' } });
    assert.equal(refused.errorCode, 'invalid_project_section');
  } finally {
    lane.close();
    rmSync(root, { recursive: true, force: true });
  }
});
