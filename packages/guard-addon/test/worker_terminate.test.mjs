// Worker threads busy in the guard addon, terminated from the main thread: the calls cut
// short (most of them throwing) must not take the host down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { terminateBusyWorkers } from '../../../libs/core/test/worker_terminate_host.mjs';

test('terminating workers busy in the guard addon leaves the host alive', () => {
  const run = terminateBusyWorkers(process.env.FABLEWICK_GUARD_ADDON, [
    "attempt(() => new addon.LocalModelOwnerGuard('nope', 'nope'));",
    'attempt(() => new addon.LocalModelOwnerGuard());',
    'attempt(() => addon.LocalModelOwnerGuard.prototype.snapshot.call({}));',
    'addon.sampleSystemMemoryPressure();',
  ]);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /host alive/);
  assert.doesNotMatch(run.stderr, /terminate called/);
});
