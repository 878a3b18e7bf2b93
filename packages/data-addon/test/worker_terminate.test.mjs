// A worker thread that is busy inside the addon and is terminated from the main thread:
// the calls that are cut short must not take the host down (no C++ exception may escape
// while the worker's environment is being torn down).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

const addonPath = process.env.FABLEWICK_DATA_ADDON;

// The host: 20 workers, each looping on one kind of call, each terminated once it has made
// its first calls. Run in a child so that an abort shows up as its exit status.
const host = `
const { Worker } = require('node:worker_threads');
const body = (kind) => \`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
  const session = new addon.LocalDataSession();
  const text = 'the quick brown fox '.repeat(200);
  let n = 0;
  for (;;) {
    if ('\${kind}' === 'execute') session.execute('{"command":{"operation":"closeAll"}}');
    else if ('\${kind}' === 'tokens') addon.encodeTextTokens(text);
    else new addon.LocalDataSession();
    if (++n === 50) parentPort.postMessage('busy');
  }
\`;
(async () => {
  const kinds = ['execute', 'tokens', 'construct'];
  for (let i = 0; i < 20; i++) {
    const worker = new Worker(body(kinds[i % 3]), { eval: true });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await worker.terminate();
  }
  console.log('host alive');
})().catch((e) => { console.error(e); process.exit(2); });
`;

test('terminating workers busy in the addon leaves the host alive', () => {
  const run = spawnSync(process.execPath, ['-e', host], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /host alive/);
  assert.doesNotMatch(run.stderr, /terminate called/);
});
