// Worker threads busy in the lexical addon, terminated from the main thread: the calls cut
// short (most of them throwing) must not take the host down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { terminateBusyWorkers } from '../../../libs/core/test/worker_terminate_host.mjs';

test('terminating workers busy in the lexical addon leaves the host alive', () => {
  const run = terminateBusyWorkers(process.env.FABLEWICK_LEXICAL_ADDON, [
    "attempt(() => new addon.ReferenceLexicalCandidateWindowMatcherSession({ locale: '', normalizedLabels: [], expectedWindowCount: 0 }));",
    'attempt(() => new addon.ReferenceLexicalCandidateMining({}));',
    'attempt(() => addon.ReferenceLexicalCandidateMining.prototype.run.call({}));',
    "new addon.ReferenceLexicalCandidateWindowMatcherSession({ locale: 'en', normalizedLabels: ['ron'], expectedWindowCount: 1 })" +
      ".pushWindows(0, [{ catalogWindowId: 'w', selectionOrder: 0, text: 'Ron' }]);",
  ]);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /host alive/);
  assert.doesNotMatch(run.stderr, /terminate called/);
});
