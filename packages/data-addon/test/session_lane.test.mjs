// The JavaScript surface of the data addon's sessions, lanes and cancellations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const addon = require(process.env.FABLEWICK_DATA_ADDON);
const { LocalDataSession, LocalDataLane, LocalDataCancellation } = addon;

test('exports exactly the three functions and four classes', () => {
  assert.deepEqual(Object.keys(addon).sort(), [
    'BpeTokenCounter', 'LocalDataCancellation', 'LocalDataLane', 'LocalDataSession',
    'countTextTokens', 'decodeTextTokens', 'encodeTextTokens',
  ]);
});

// A reply of ASCII bytes alone is handed over as Latin-1 and any other as UTF-8: a text with a
// non-ASCII character anywhere comes back as it went, from a session and from a lane.
test('replies keep every character, ASCII or not, wherever it stands', async () => {
  const plain = 'a'.repeat(100);
  const texts = [plain, 'é' + plain, plain.slice(0, 40) + 'é' + plain, plain + 'é', plain + '日本語📖',
    'x'.repeat(300000), 'x'.repeat(300000) + 'ß'];
  const session = new LocalDataSession();
  const lane = new LocalDataLane();
  for (const text of texts) {
    const request = JSON.stringify({ command: { operation: 'source', action: { operation: 'audio',
      input: { operation: 'expand', input: { blocks: [{ id: 'b', type: 'narration', character: null, text }] } } } } });
    const direct = JSON.parse(session.execute(request));
    assert.equal(direct.value.map((part) => part.text).join(''), text, text.slice(-8));
    assert.deepEqual(JSON.parse(await lane.execute(request)).response, direct);
  }
  lane.close();
});

// A long ASCII reply is lent to the engine rather than copied; the engine must still count it
// and give it back: a few hundred long replies in a row leave the process about as large as a
// few of them do.
test('long replies read again and again are collected', () => {
  const text = 'x'.repeat(1 << 20);
  const request = JSON.stringify({ command: { operation: 'source', action: { operation: 'audio',
    input: { operation: 'expand', input: { blocks: [{ id: 'b', type: 'narration', character: null, text }] } } } } });
  const session = new LocalDataSession();
  let rss = 0;
  for (let i = 0; i < 300; i++) {
    const reply = session.execute(request);
    assert.equal(reply.length > text.length, true);
    if (i === 20) rss = process.memoryUsage().rss;
  }
  // 280 replies more of over a megabyte each, had they all been kept: 300 MB.
  const grown = process.memoryUsage().rss - rss;
  assert.ok(grown < 150e6, `grew by ${(grown / 1e6).toFixed(0)} MB`);
});

test('a request that is not JSON is a failure reply, not a throw', () => {
  const session = new LocalDataSession();
  for (const embeddings of [undefined, null]) {
    const reply = JSON.parse(session.execute('not json', embeddings));
    assert.equal(reply.ok, false);
    assert.equal(reply.errorCode, 'local_data_invalid_request');
    assert.match(reply.message, / at line 1 column \d+$/);
  }
  const text = session.execute('{"command":{"operation":"closeAll"}} x');
  assert.match(text, /^\{"errorCode":"local_data_invalid_request","message":"trailing characters at line 1 column \d+","ok":false\}$/);
});

test('closeAll without a scope answers null; with a scope it is refused', () => {
  const session = new LocalDataSession();
  assert.equal(session.execute('{"command":{"operation":"closeAll"}}'), '{"ok":true,"value":null}');
  const refused = JSON.parse(session.execute('{"scope":{"kind":"project","databasePath":"/tmp/x/p.sqlite"},"command":{"operation":"closeAll"}}'));
  assert.equal(refused.errorCode, 'local_data_invalid_request');
});

test('execute argument conversions throw, embeddings are checked', () => {
  const session = new LocalDataSession();
  assert.throws(() => session.execute(42));
  assert.throws(() => session.execute('{}', new Float64Array(2)), { message: 'Expected Float32Array, got Float64Array' });
  assert.throws(() => session.execute('{}', 'nope'));
  const reply = JSON.parse(session.execute('{"command":{"operation":"closeAll"}}', new Float32Array(0)));
  assert.deepEqual(reply, { errorCode: 'local_data_invalid_request', ok: false });
});

test('a method called on an object of another class throws', () => {
  const session = new LocalDataSession();
  const lane = new LocalDataLane();
  const cancellation = new LocalDataCancellation();
  // The engine's receiver check or the type tag refuses; either way nothing runs.
  assert.throws(() => LocalDataSession.prototype.execute.call(lane, '{}'), /Illegal invocation|not an instance of class `LocalDataSession`/);
  assert.throws(() => LocalDataLane.prototype.close.call(session), /Illegal invocation|not an instance of class `LocalDataLane`/);
  assert.throws(() => LocalDataCancellation.prototype.cancel.call({}), /Illegal invocation|Failed to recover/);
  assert.throws(() => cancellation.cancel.call(42));
  // A session and a lane still work after the refusals.
  assert.equal(session.execute('{"command":{"operation":"closeAll"}}'), '{"ok":true,"value":null}');
  lane.close();
});

test('a lane serves requests in arrival order inside the timing envelope', async () => {
  const lane = new LocalDataLane();
  const requests = ['{"command":{"operation":"closeAll"}}', 'garbage', '{"command":{"operation":"closeAll"}}'];
  const order = [];
  const results = await Promise.all(requests.map((r, i) => lane.execute(r).then((text) => { order.push(i); return text; })));
  assert.deepEqual(order, [0, 1, 2]);
  for (const text of results) {
    assert.match(text, /^\{"queuedMs":[0-9.]+,"lockWaitMs":[0-9.]+,"executeMs":[0-9.]+,"response":\{/);
    JSON.parse(text);
  }
  assert.deepEqual(JSON.parse(results[0]).response, { ok: true, value: null });
  assert.equal(JSON.parse(results[1]).response.errorCode, 'local_data_invalid_request');
  lane.close();
});

test('close answers queued jobs as closed and later executes throw', async () => {
  const lane = new LocalDataLane();
  const first = lane.execute('{"command":{"operation":"closeAll"}}');
  const second = lane.execute('{"command":{"operation":"closeAll"}}');
  lane.close();
  lane.close();
  assert.throws(() => lane.execute('{}'), { message: 'local_data_lane_closed' });
  const replies = (await Promise.all([first, second])).map((t) => JSON.parse(t).response);
  // The first may already have run when close arrived; anything not run reads as closed.
  for (const reply of replies) {
    assert.ok(reply.ok === true || reply.errorCode === 'local_data_lane_closed');
  }
});

test('a cancellation set before the job runs answers local_data_canceled', async () => {
  const lane = new LocalDataLane();
  const cancellation = new LocalDataCancellation();
  cancellation.cancel();
  cancellation.cancel();
  const envelope = JSON.parse(await lane.execute('{"command":{"operation":"closeAll"}}', null, cancellation));
  assert.deepEqual(envelope.response, { errorCode: 'local_data_canceled', ok: false });
  assert.equal(envelope.lockWaitMs, 0);
  assert.throws(() => lane.execute('{}', null, { plain: true }), { message: 'Failed to recover `LocalDataCancellation` type from napi value' });
  assert.throws(() => lane.execute('{}', null, 5), { message: 'Failed to recover `LocalDataCancellation` type from napi value' });
  assert.throws(() => lane.execute('{}', undefined, lane), { message: 'Value is not an instance of class `LocalDataCancellation`' });
  lane.close();
});

test('the classes cannot be called without new', () => {
  for (const [name, Class] of Object.entries({ LocalDataSession, LocalDataLane, LocalDataCancellation })) {
    assert.throws(() => Class(), { name: 'TypeError', message: `Class constructor ${name} cannot be invoked without 'new'` });
    assert.throws(() => Class.call(addon), TypeError);
  }
  // Nothing was wrapped into the exports object: it is still a plain object.
  assert.throws(() => LocalDataSession.prototype.execute.call(addon, '{}'));
});

test('a lane request waiting for a project that another process holds can be cancelled', async () => {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const root = realpathSync(mkdtempSync(join(base, 'lane-lock-wait-')));
  const lane = new LocalDataLane();
  let holder;
  try {
    mkdirSync(join(root, 'chapters'));
    writeFileSync(join(root, 'chapters', '01.md'), '---\nid: c1\n---\n# One\n\nText.\n');
    const scope = { kind: 'project', databasePath: join(root, 'novel.sqlite') };
    const run = (command, cancellation) => lane.execute(JSON.stringify({ scope, command }), null, cancellation)
      .then((text) => JSON.parse(text));
    const scan = { operation: 'source', action: { operation: 'scanner', input: { locale: 'en',
      action: { operation: 'indexJob', input: { job: { operation: 'full_scan', sections: ['chapters'] } } } } } };
    assert.deepEqual((await run({ operation: 'open', createIfMissing: true })).response, { ok: true, value: null });

    // Another process takes the project's lock and keeps it until it is killed.
    const lockPath = join(root, '.fablewick-workspace', 'local-data.lock');
    holder = spawn('flock', ['--exclusive', lockPath, '-c', 'echo held; exec sleep 20'], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('error', reject);
    });

    const cancellation = new LocalDataCancellation();
    let settledAt;
    const waiting = run(scan, cancellation).then((envelope) => { settledAt = Date.now(); return envelope; });
    const next = run(scan);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(settledAt, undefined, 'the request waits while the lock is held elsewhere');
    const canceledAt = Date.now();
    cancellation.cancel();
    const canceled = await waiting;
    assert.deepEqual(canceled.response, { errorCode: 'local_data_canceled', ok: false });
    assert.ok(settledAt - canceledAt < 500, `settled ${settledAt - canceledAt} ms after the cancel`);

    // The request queued behind it waits for the lock too, and is served once it is let go.
    holder.kill('SIGKILL');
    const served = await next;
    assert.equal(served.response.ok, true, JSON.stringify(served.response));
    assert.equal(served.response.value.result.sections[0].entryCount, 1);
  } finally {
    if (holder && holder.exitCode === null) holder.kill('SIGKILL');
    lane.close();
    rmSync(root, { recursive: true, force: true });
  }
});
