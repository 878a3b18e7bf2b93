// Worker threads busy in the lexical addon, terminated from the main thread: the calls cut
// short (most of them throwing) must not take the host down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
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

// A worker terminated while its mining run is still on the run's own thread: the run still
// holds the promise's resolver when the worker's environment ends, and handing its result
// back must neither crash the process nor touch the ended environment. 20 rounds, each cut
// at another point of the run; then the host mines once itself.
test('terminating workers in the middle of a mining run leaves the host alive', () => {
  const addonPath = process.env.FABLEWICK_LEXICAL_ADDON;
  const host = `
const { Worker } = require('node:worker_threads');
const addon = require(${JSON.stringify(addonPath)});
const input = () => {
  const cast = ['Harriet Vane', 'Peter Wimsey', 'Mervyn Bunter', 'Charles Parker', 'Miss Climpson', 'Shrewsbury College'];
  const fillers = ['the evening was quiet', 'a letter arrived before dinner', 'nobody expected the rain', 'the train was late'];
  const documents = [];
  for (let i = 0; i < 400; i++) {
    let text = '';
    for (let k = 0; k < 40; k++) text += cast[(k * 7 + i) % 6] + ' said that ' + fillers[(k + i) % 4] + ' on day ' + (i * 40 + k) + ', and ' + cast[(k * 3 + i * 5 + 1) % 6] + ' agreed. ';
    documents.push({ text });
  }
  return { locale: 'en', documents, excludedNormalizedLabels: [], maxCandidates: 50, stopwords: [], compactFunctionWords: [], backgroundAssetDirectories: [] };
};
const body = \`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
  const input = \${input.toString()};
  new addon.ReferenceLexicalCandidateMining(input()).run();
  parentPort.postMessage('busy');
\`;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  for (let i = 0; i < 20; i++) {
    const worker = new Worker(body, { eval: true });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await pause((i * 29) % 400);
    await worker.terminate();
  }
  const out = await new addon.ReferenceLexicalCandidateMining(input()).run();
  console.log('host alive', out.diagnostics.documentCount);
})().catch((e) => { console.error(e); process.exit(2); });
`;
  const run = spawnSync(process.execPath, ['-e', host], { encoding: 'utf8', timeout: 300_000 });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /host alive 400/);
});
