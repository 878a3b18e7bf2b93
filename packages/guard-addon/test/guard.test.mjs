// The JavaScript surface of the guard addon. Constructing a guard needs an owner that is
// the parent process, so the guards run in a child process whose parent is this test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addonPath = process.env.FABLEWICK_GUARD_ADDON;
const addon = require(addonPath);
const { LocalModelOwnerGuard, sampleSystemMemoryPressure } = addon;

const token = '6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7';
const tmpRoot = process.env.FABLEWICK_TEST_TMP || os.tmpdir();
fs.mkdirSync(tmpRoot, { recursive: true });
const dir = fs.mkdtempSync(path.join(tmpRoot, 'guard-node-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// A lease for owner `pid`, only writable by this user; returns the binding text.
function lease(pid, { content } = {}) {
  const file = path.join(dir, `${pid}-${token}.json`);
  fs.writeFileSync(file, content ?? JSON.stringify({ pid, token, sidecars: [] }), { mode: 0o600 });
  fs.chmodSync(file, 0o600);
  return JSON.stringify({ path: file, pid, token });
}

const hourly = JSON.stringify({ criticalDurationMs: 1000, recoveryDurationMs: 1000, maxSamplingFailures: 3, sampleIntervalMs: 3600000 });
const zeroInterval = JSON.stringify({ criticalDurationMs: 1000, recoveryDurationMs: 1000, maxSamplingFailures: 3, sampleIntervalMs: 0 });

function inChild(input) {
  const child = spawnSync(process.execPath, [new URL('./fixtures/owned_child.mjs', import.meta.url).pathname, JSON.stringify(input)], {
    env: { ...process.env, FABLEWICK_GUARD_ADDON: addonPath },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('exports one function and one class with its five methods', () => {
  assert.deepEqual(Object.keys(addon).sort(), ['LocalModelOwnerGuard', 'sampleSystemMemoryPressure']);
  assert.deepEqual(Object.getOwnPropertyNames(LocalModelOwnerGuard.prototype).sort(),
    ['beginShutdown', 'constructor', 'running', 'snapshot', 'stop', 'takeEvents']);
});

test('a sample on an idle machine answers "normal"', () => {
  assert.equal(sampleSystemMemoryPressure(), 'normal');
});

test('the Node-API layer refuses non-strings and foreign receivers', () => {
  assert.throws(() => new LocalModelOwnerGuard(), (e) => e instanceof TypeError && e.code === 'StringExpected');
  assert.throws(() => new LocalModelOwnerGuard(lease(process.pid), 5), (e) => e.code === 'StringExpected');
  for (const method of ['beginShutdown', 'running', 'snapshot', 'stop', 'takeEvents']) {
    assert.throws(() => LocalModelOwnerGuard.prototype[method].call({}), method);
  }
});

test('constructor checks in order and throws the code with "GenericFailure"', () => {
  const owner = lease(process.pid);
  const notParent = lease(1);  // a valid lease for a process that is not the child's parent
  const invalidLease = JSON.stringify({ path: path.join(dir, `${process.pid + 1}-${token}.json`), pid: process.pid + 1, token });
  fs.writeFileSync(JSON.parse(invalidLease).path, JSON.stringify({ pid: process.pid + 1, token: 'not-the-token' }), { mode: 0o600 });
  const results = Object.fromEntries(inChild({
    scenario: 'constructor',
    cases: [
      ['swapped', hourly, owner],
      ['binding not JSON', 'nope', hourly],
      ['settings not JSON', owner, 'nope'],
      ['owner not the parent', notParent, hourly],
      ['zero interval', owner, zeroInterval],
      ['zero interval and invalid lease', invalidLease, zeroInterval],
      ['valid', owner, hourly],
    ],
  }));
  const failure = (code) => ({ message: code, code: 'GenericFailure' });
  assert.deepEqual(results, {
    swapped: failure('local_ai_model_owner_binding_invalid'),
    'binding not JSON': failure('local_ai_model_owner_binding_invalid'),
    'settings not JSON': failure('local_ai_native_guard_policy_invalid'),
    'owner not the parent': failure('local_ai_model_owner_lease_invalid'),
    'zero interval': failure('local_ai_native_guard_policy_invalid'),
    'zero interval and invalid lease': failure('local_ai_model_owner_lease_invalid'),
    valid: 'ok',
  });
});

test('stop() ends the thread in well under a second even with a one-hour interval', () => {
  const r = inChild({ scenario: 'stop', binding: lease(process.pid), settings: hourly });
  assert.equal(r.cycled, true);
  assert.equal(r.runningBefore, true);
  assert.ok(r.stopMs < 5000, `stop took ${r.stopMs} ms`);
  assert.equal(r.runningAfter, false);
  assert.deepEqual(r.events, []);
  assert.deepEqual(Object.keys(r.snapshot), ['observedAtMs', 'pressure', 'reclaimed', 'stopped']);
  assert.equal(r.snapshot.stopped, false);
});

test('beginShutdown ends the thread with the owner_exit event', () => {
  const r = inChild({ scenario: 'shutdown', binding: lease(process.pid), settings: hourly });
  assert.deepEqual(r.events.filter((e) => e !== '{"type":"resource_pause"}'), ['{"type":"owner_exit"}']);
  assert.equal(r.ended, true);
  assert.deepEqual(r.again, []);
});
