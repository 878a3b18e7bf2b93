// The session family from JavaScript: an application store's sessions listed through a
// LocalDataSession, a refused input record answered as a failure reply, and one turn run
// from begin to finish.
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

test('a turn begun, paused, resumed and finished from JavaScript', () => {
  const root = tempRoot();
  try {
    const session = new LocalDataSession();
    const scope = { kind: 'application', profileRoot: root };
    const run = (operation, input) =>
      JSON.parse(session.execute(JSON.stringify({ scope, command: { operation: 'session', action: { operation, input } } })));
    const created = run('create', { title: 'Draft', referenceMode: 'automatic', referenceWorkIds: [], now: 1 });
    const sessionId = created.value.row.id;
    const requestId = '6f1c2a9e-4b7d-4c1e-9a0b-3d5e7f9a1b2c';
    const expected = () => run('pausedTurnsRead', { sessionId }).value.expected;
    const begun = run('turnBegin', {
      sessionId, requestId, body: { prompt: 'Begin' }, keepComposerDraft: false, expectedPaused: expected(), now: 2,
    });
    assert.equal(begun.ok, true);
    assert.deepEqual(begun.value.canceledPausedTurns, []);
    assert.equal(run('turnPause', {
      sessionId, requestId, startInput: { prompt: 'Begin' }, sdkState: '{}', runtimeState: {}, reason: 'needs_input',
      message: 'Name?', transcript: [], checkpoint: null, modelCalls: 1, toolCalls: 0, now: 3,
    }).ok, true);
    const resumed = run('turnResume', {
      sessionId, requestId, action: 'answer', message: 'Aria', expectedPaused: expected(), now: 4,
    });
    assert.deepEqual(resumed.value.map((entry) => entry.kind), ['pause', 'user']);
    assert.deepEqual(run('turnFinish', {
      sessionId, requestId, response: 'Done', replaceHistory: false, status: 'completed', transcript: resumed.value,
      checkpoint: null, modelCalls: 2, toolCalls: 0, now: 5,
    }), { ok: true, value: null });
    const read = run('read', { sessionId, captureGuard: false, now: 6 }).value;
    assert.equal(read.turns[0].status, 'completed');
    assert.equal(read.turns[0].response, 'Done');
    assert.equal(run('sdkRead', { sessionId }).value.length, 3);
    run('runRelease', { sessionId });
    session.execute('{"command":{"operation":"closeAll"}}');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
