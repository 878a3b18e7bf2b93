// The settings pages through the JavaScript surface: seeded, read and saved with the hash the
// previous reply gave, on a session and on a lane.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { LocalDataSession, LocalDataLane } = require(process.env.FABLEWICK_DATA_ADDON);

function projectDir() {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  return mkdtempSync(join(base, 'fw-mutation-'));
}

function mutation(root, operation, input) {
  return JSON.stringify({
    scope: { kind: 'project', databasePath: join(root, 'project.sqlite') },
    command: { operation: 'source', action: { operation: 'fileMutation', input: { operation, input } } },
  });
}

test('settings pages are seeded, read and saved', async () => {
  const root = projectDir();
  try {
    const session = new LocalDataSession();
    const open = { scope: { kind: 'project', databasePath: join(root, 'project.sqlite') },
      command: { operation: 'open', createIfMissing: true } };
    assert.equal(session.execute(JSON.stringify(open)), '{"ok":true,"value":null}');
    const seeds = { documents: [{ kind: 'storyCore', title: 'Core', markdown: 'Plot.' },
      { kind: 'writingGuidelines', title: 'Guide', markdown: 'Rules.' }], replaceExisting: false };
    assert.deepEqual(JSON.parse(session.execute(mutation(root, 'initializeSettings', seeds))),
      { ok: true, value: { warnings: [] } });

    const read = JSON.parse(session.execute(mutation(root, 'readSettings', { kind: 'storyCore' }))).value;
    assert.equal(read.title, 'Core');
    assert.equal(read.markdown, '# Core\n\nPlot.');

    const lane = new LocalDataLane();
    try {
      const saved = JSON.parse(await lane.execute(mutation(root, 'saveSettings',
        { kind: 'storyCore', title: ' Core 2 ', markdown: 'More plot.', expectedHash: read.contentHash }))).response;
      assert.equal(saved.ok, true, JSON.stringify(saved));
      const text = readFileSync(join(root, 'settings/story.md'), 'utf8');
      assert.equal(saved.value.document.contentHash, createHash('sha256').update(text).digest('hex'));
      assert.match(text, /^---\nid: [0-9A-Z]{26}\n---\n\n# Core 2\n\nMore plot\.\n$/);
      const stale = JSON.parse(await lane.execute(mutation(root, 'saveSettings',
        { kind: 'storyCore', title: 'x', expectedHash: read.contentHash }))).response;
      assert.equal(stale.errorCode, 'save_conflict');
    } finally {
      lane.close();
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('a chapter saved twice with the hash of the previous reply, the second time stale', () => {
  const root = projectDir();
  try {
    const session = new LocalDataSession();
    const id = '01HZZZZZZZZZZZZZZZZZZZZZZA';
    mkdirSync(join(root, 'chapters'));
    const path = join(root, 'chapters/Dawn.md');
    const original = `---\nid: ${id}\n---\n\n# Dawn\n\nFirst.\n`;
    writeFileSync(path, original);
    const open = { scope: { kind: 'project', databasePath: join(root, 'project.sqlite') },
      command: { operation: 'open', createIfMissing: true } };
    assert.equal(session.execute(JSON.stringify(open)), '{"ok":true,"value":null}');
    const save = (markdown, expectedContentHash) => JSON.parse(session.execute(mutation(root, 'saveDocument',
      { section: 'chapters', documentId: id, content: { kind: 'markdown', markdown }, expectedContentHash,
        locale: 'en' })));
    const first = save('Second.', createHash('sha256').update(original).digest('hex'));
    assert.equal(first.ok, true, JSON.stringify(first));
    assert.equal(first.value.result.changed, true);
    const text = readFileSync(path, 'utf8');
    assert.equal(text, `---\nid: ${id}\n---\n\n# Dawn\n\nSecond.\n`);
    assert.equal(first.value.result.contentHash, createHash('sha256').update(text).digest('hex'));
    const stale = save('Third.', createHash('sha256').update(original).digest('hex'));
    assert.equal(stale.value.result.errorCode, 'save_conflict');
    assert.equal(typeof stale.value.result.currentUpdatedAt, 'number');
    assert.equal(readFileSync(path, 'utf8'), text);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
