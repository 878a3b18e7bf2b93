// The addon reads no environment variable of its own: a variable that once armed a crash
// failpoint in test builds must not be able to kill the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const addonPath = process.env.FABLEWICK_DATA_ADDON;
const base = process.env.FABLEWICK_TEST_TMP || tmpdir();

// Publishes a vector rebuild (a request that passes several failpoints) in a child host.
const host = `
const fs = require('node:fs');
const { LocalDataSession } = require(${JSON.stringify(addonPath)});
const root = process.argv[1];
const session = new LocalDataSession();
const scope = { kind: 'project', databasePath: root + '/novel.sqlite' };
const run = (command) => JSON.parse(session.execute(JSON.stringify({ scope, command })));
const models = (action) => run({ operation: 'models', action });
run({ operation: 'open', createIfMissing: true });
models({ operation: 'initializeProjectEmbedding', input: { modelId: 'm', updatedAt: 1 } });
const staging = models({ operation: 'prepareProjectVectorRebuild', input: { embedding: { model: 'm', dim: 3 } } }).value;
const staged = { kind: 'vectors', directory: staging, embedding: { model: 'm', dim: 3 } };
JSON.parse(session.execute(JSON.stringify({ scope: staged, command: { operation: 'vector', action: { operation: 'initialize' } } })));
console.log(JSON.stringify(models({ operation: 'publishProjectVectorRebuild', input: { embedding: { model: 'm', dim: 3 } } })));
`;

test('a failpoint variable in the environment does nothing', () => {
  mkdirSync(base, { recursive: true });
  const root = mkdtempSync(join(base, 'env-'));
  try {
    for (const point of ['vector_rebuild.staging_swapped', 'vector_rebuild.before_commit']) {
      const run = spawnSync(process.execPath, ['-e', host, root], {
        encoding: 'utf8', timeout: 60_000, env: { ...process.env, FABLEWICK_FAILPOINT: point },
      });
      assert.equal(run.signal, null, point + ': ' + run.stderr);
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout.trim(), '{"ok":true,"value":{"published":true,"warnings":[]}}');
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
