// Worker threads busy in the library addon, terminated from the main thread: the calls cut
// short (most of them throwing) must not take the host down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { terminateBusyWorkers } from '../../../libs/core/test/worker_terminate_host.mjs';

test('terminating workers busy in the library addon leaves the host alive', () => {
  const run = terminateBusyWorkers(process.env.FABLEWICK_LIBRARY_ADDON, [
    'attempt(() => addon.toolLibraryOperation(5));',
    'attempt(() => addon.audioSettingsOperation());',
    "attempt(() => addon.resourcePreparationOperation({}));",
    "addon.toolLibraryOperation('{}');",
  ]);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /host alive/);
  assert.doesNotMatch(run.stderr, /terminate called/);
});
