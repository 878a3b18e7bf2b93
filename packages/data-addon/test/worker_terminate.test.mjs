// A worker thread that is busy inside the addon and is terminated from the main thread:
// the calls that are cut short must not take the host down (no C++ exception may escape
// while the worker's environment is being torn down, and no lane thread may hand a reply
// to an environment that is gone).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

// The host: 20 workers, each with a lane busy on full scans of one project (several queued
// behind the running one), each terminated somewhere inside its first scan. A lane job still
// holding its promise's resolver when the environment ends must neither crash the process
// nor keep the project from serving the host afterwards.
const laneHost = (root) => `
const { Worker } = require('node:worker_threads');
const addon = require(${JSON.stringify(addonPath)});
const scope = { kind: 'project', databasePath: ${JSON.stringify(join(root, 'novel.sqlite'))} };
const scan = { operation: 'source', action: { operation: 'scanner', input: { locale: 'en',
  action: { operation: 'indexJob', input: { job: { operation: 'full_scan', sections: ['chapters'] } } } } } };
const body = \`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
  const lane = new addon.LocalDataLane();
  const run = (command) => lane.execute(JSON.stringify({ scope: \${JSON.stringify(scope)}, command }));
  run({ operation: 'open', createIfMissing: true }).then(() => {
    for (let k = 0; k < 4; k++) run(\${JSON.stringify(scan)});
    parentPort.postMessage('busy');
  });
\`;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  for (let i = 0; i < 20; i++) {
    const worker = new Worker(body, { eval: true });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await pause((i * 7) % 60);
    await worker.terminate();
  }
  const lane = new addon.LocalDataLane();
  const answer = JSON.parse(await lane.execute(JSON.stringify({ scope, command: scan })));
  lane.close();
  console.log('host alive', JSON.stringify(answer.response.ok), answer.response.value.result.sections[0].entryCount);
})().catch((e) => { console.error(e); process.exit(2); });
`;

test('terminating workers in the middle of a lane scan leaves the host alive and the project served', () => {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const root = realpathSync(mkdtempSync(join(base, 'worker-lane-')));
  try {
    mkdirSync(join(root, 'chapters'));
    const words = 'Some words of the chapter. '.repeat(200);
    for (let i = 0; i < 300; i++) {
      writeFileSync(join(root, 'chapters', `${String(i).padStart(4, '0')}.md`), `---\nid: c${i}\n---\n# Chapter ${i}\n\n${words}\n`);
    }
    const run = spawnSync(process.execPath, ['-e', laneHost(root)], { encoding: 'utf8', timeout: 300_000 });
    assert.equal(run.signal, null, run.stderr);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /host alive true 300/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

// Workers whose lane requests wait for a project that another process holds, terminated while
// they wait: the end of each environment cancels its lane's running request and closes the
// lane, so every lane thread ends although the other process still holds the project.
const waitingHost = (root) => `
const { Worker } = require('node:worker_threads');
const { spawn } = require('node:child_process');
const { readdirSync, readFileSync } = require('node:fs');
const addon = require(${JSON.stringify(addonPath)});
const scope = { kind: 'project', databasePath: ${JSON.stringify(join(root, 'novel.sqlite'))} };
const laneThreads = () => readdirSync('/proc/self/task').filter((task) => {
  try { return readFileSync('/proc/self/task/' + task + '/comm', 'utf8').trim() === 'local-data-lane'; } catch { return false; }
}).length;
const body = \`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
  const lane = new addon.LocalDataLane();
  lane.execute(JSON.stringify({ scope: \${JSON.stringify(scope)}, command: { operation: 'open', createIfMissing: true } }));
  parentPort.postMessage('busy');
\`;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  const opened = new addon.LocalDataSession().execute(JSON.stringify({ scope, command: { operation: 'open', createIfMissing: true } }));
  if (!opened.includes('"ok":true')) throw new Error(opened);
  const holder = spawn('flock', ['--exclusive', ${JSON.stringify(join(root, '.fablewick-workspace', 'local-data.lock'))},
    '-c', 'echo held; exec sleep 30'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  for (let i = 0; i < 5; i++) {
    const worker = new Worker(body, { eval: true });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await pause(100);
    await worker.terminate();
  }
  let left = laneThreads();
  for (let i = 0; i < 100 && left > 0; i++) { await pause(50); left = laneThreads(); }
  holder.kill('SIGKILL');
  console.log('lane threads left', left);
})().catch((e) => { console.error(e); process.exit(2); });
`;

test('terminating workers whose lane waits for another process ends their lane threads', () => {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const root = realpathSync(mkdtempSync(join(base, 'worker-wait-')));
  try {
    const run = spawnSync(process.execPath, ['-e', waitingHost(root)], { encoding: 'utf8', timeout: 120_000 });
    assert.equal(run.signal, null, run.stderr);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /lane threads left 0/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
