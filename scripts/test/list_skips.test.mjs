// The skip list over a made-up CTest log: the GoogleTest main's skip lines and node's TAP
// skips are listed under their entry, with their reasons; lines that look alike (GoogleTest's
// own summary, a TAP name holding "# SKIP", TAP's counts and TODOs) are not.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { formatSkips, listSkips } from '../list_skips.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'list_skips.mjs');

// One entry of the log as CTest writes it.
function entry(n, name, command, output, verdict) {
  return [
    `${n}/9 Testing: ${name}`,
    `${n}/9 Test: ${name}`,
    `Command: ${command}`,
    `Directory: /build`,
    `"${name}" start time: Dec 29 12:37 UTC`,
    'Output:',
    '----------------------------------------------------------',
    ...output,
    '<end of output>',
    'Test time =   0.29 sec',
    '----------------------------------------------------------',
    verdict,
    `"${name}" end time: Dec 29 12:37 UTC`,
    '----------------------------------------------------------',
    '',
  ].join('\n');
}

const log = [
  'Start testing: Dec 29 12:37 UTC',
  '----------------------------------------------------------',
  entry(1, 'runtime_mixed_test', '"/build/runtime_mixed_test" "--gtest_brief=1"', [
    '/src/mixed_test.cpp:18: Skipped',
    'no vector path on this machine',
    '[==========] 3 tests from 1 test suite ran. (0 ms total)',
    '[  PASSED  ] 1 test.',
    '[  SKIPPED ] 2 tests.',
    '[  SKIPPED ] Kernels.Vector (0 ms)',
    '[ SKIPPED ] Kernels.Vector: no vector path on this machine',
    '[ SKIPPED ] Sweep/Param.Case/3: ',
  ], 'Test Passed.'),
  entry(2, 'server_clients_node', '"/usr/bin/node" "--test" "clients.test.mjs"', [
    'TAP version 13',
    '# Subtest: embeddings reach each client',
    'ok 1 - embeddings reach each client # SKIP the server programs are not configured',
    '  ---',
    '  duration_ms: 5.6',
    '  ...',
    '# Subtest: limits',
    '    # Subtest: whole \\# and streamed',
    '    ok 1 - whole \\# and streamed # SKIP',
    '    # Subtest: later',
    '    ok 2 - later # TODO not yet',
    '    1..2',
    'ok 2 - limits',
    '# Subtest: a name with \\# SKIP inside',
    'ok 3 - a name with \\# SKIP inside',
    '1..3',
    '# skipped 2',
    '# todo 1',
  ], 'Test Passed.'),
  entry(3, 'runtime_vision_fma_test', '"/build/runtime_vision_fma_test" "--gtest_brief=1"', [
    '[ SKIPPED ] VisionFma.MatchesScalar: this CPU offers no AVX2 and FMA',
    '[ ALL SKIPPED ] no test of this program ran to the end',
  ], 'Test Not Run.'),
  entry(4, 'data_plain_test', '"/build/data_plain_test" "--gtest_brief=1"', [
    '[==========] 12 tests from 2 test suites ran. (4 ms total)',
    '[  PASSED  ] 12 tests.',
  ], 'Test Passed.'),
  'End testing: Dec 29 12:37 UTC',
  '',
].join('\n');

const want = [
  { entry: 'runtime_mixed_test', test: 'Kernels.Vector', reason: 'no vector path on this machine' },
  { entry: 'runtime_mixed_test', test: 'Sweep/Param.Case/3', reason: '' },
  { entry: 'server_clients_node', test: 'embeddings reach each client', reason: 'the server programs are not configured' },
  { entry: 'server_clients_node', test: 'limits > whole # and streamed', reason: '' },
  { entry: 'runtime_vision_fma_test', test: 'VisionFma.MatchesScalar', reason: 'this CPU offers no AVX2 and FMA' },
];

test('skips of GoogleTest programs and node tests are listed under their entry, look-alikes are not', () => {
  assert.deepEqual(listSkips(log), want);
});

test('the list prints one line per skip, or says that none skipped', () => {
  assert.equal(formatSkips([]), 'No test skipped.\n');
  assert.equal(
    formatSkips(want.slice(0, 2)),
    'Skipped tests (2):\n  runtime_mixed_test: Kernels.Vector: no vector path on this machine\n' +
      '  runtime_mixed_test: Sweep/Param.Case/3\n',
  );
});

test('the program lists the skips of a log file, and fails on a log it cannot read', () => {
  const base = process.env.FABLEWICK_TEST_TMP ?? tmpdir();
  mkdirSync(base, { recursive: true });
  const dir = mkdtempSync(join(base, 'list-skips-'));
  writeFileSync(join(dir, 'LastTest.log'), log);
  assert.equal(execFileSync(process.execPath, [script, join(dir, 'LastTest.log')], { encoding: 'utf8' }), formatSkips(want));
  const missing = spawnSync(process.execPath, [script, join(dir, 'none.log')], { encoding: 'utf8' });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /cannot read the CTest log .*none\.log/);
});
