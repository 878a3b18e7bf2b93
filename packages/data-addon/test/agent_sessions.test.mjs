// The session family from JavaScript: an application store's sessions listed through a
// LocalDataSession, and a refused input record answered as a failure reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, realpathSync, mkdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const require = createRequire(import.meta.url);
const { LocalDataSession } = require(process.env.FABLEWICK_DATA_ADDON);

function tempRoot() {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  return realpathSync(mkdtempSync(join(base, 'sessions-')));
}

test('an application store lists its sessions and refuses a malformed input', () => {
  const root = tempRoot();
  try {
    const session = new LocalDataSession();
    const scope = { kind: 'application', profileRoot: root };
    const run = (action) => JSON.parse(session.execute(JSON.stringify({ scope, command: { operation: 'session', action } })));
    assert.deepEqual(run({ operation: 'list' }), { ok: true, value: [] });
    assert.ok(existsSync(join(root, 'agent-sessions.sqlite')));
    assert.ok(existsSync(join(root, 'sessions', 'agent')));
    assert.deepEqual(run({ operation: 'deleteMany', input: { sessionIds: [] } }),
      { ok: true, value: { deletedCount: 0, warnings: [] } });
    const refused = run({ operation: 'composerDelete', input: ['s'] });
    assert.equal(refused.errorCode, 'local_data_invalid_request');
    assert.match(refused.message, /^invalid length 1, expected struct TimedSessionInput with 2 elements at line 1 column \d+$/);
    session.execute('{"command":{"operation":"closeAll"}}');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
