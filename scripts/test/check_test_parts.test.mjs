// The check that split test programs run each test once, over entries written here and a
// program of five tests whose filters behave as GoogleTest's (positive patterns, '-' then the
// excluded ones, '*' and '?' wildcards).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkGroups, groupEntries } from '../check_test_parts.mjs';

const kTests = ['Suite.A', 'Suite.B', 'Suite.C', 'Crash.Long', 'Crash.Short'];

function matches(pattern, name) {
  const re = new RegExp(`^${pattern.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.')}$`);
  return re.test(name);
}
function list(_program, filter) {
  const [positive, negative = ''] = filter.split('-');
  const any = (patterns, name) => patterns.split(':').filter(Boolean).some((p) => matches(p, name));
  return kTests.filter((t) => any(positive || '*', t) && !any(negative, t));
}

// One CTest entry of the program "prog" with the given environment.
function entry(name, env = {}) {
  return {
    name,
    command: ['prog', '--gtest_brief=1'],
    properties: [{ name: 'ENVIRONMENT', value: ['FABLEWICK_TEST_TMP=/t', ...Object.entries(env).map(([k, v]) => `${k}=${v}`)] }],
  };
}
const check = (...tests) => checkGroups(groupEntries({ tests }, () => true), list).problems;

test('a sound split passes: the rest in GoogleTest shards, a case whole, a sweep in shares', () => {
  assert.deepEqual(
    check(
      entry('t', { GTEST_FILTER: '-Crash.Long:Crash.Short', GTEST_TOTAL_SHARDS: 2, GTEST_SHARD_INDEX: 0 }),
      entry('t_shard1', { GTEST_FILTER: '-Crash.Long:Crash.Short', GTEST_TOTAL_SHARDS: 2, GTEST_SHARD_INDEX: 1 }),
      entry('t_shard2', { GTEST_FILTER: 'Crash.Short' }),
      entry('t_shard3', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '0/2' }),
      entry('t_shard4', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '1/2' })),
    []);
});

test('each fault of a split is named', () => {
  const cases = [
    // [what, entries, the problem expected]
    ['a test in no entry', [entry('t', { GTEST_FILTER: 'Suite.*' }), entry('t_shard1', { GTEST_FILTER: 'Crash.Long' })],
      /Crash\.Short runs in no entry/],
    ['a test in two entries', [entry('t'), entry('t_shard1', { GTEST_FILTER: 'Crash.Long' })], /Crash\.Long runs in t, t_shard1/],
    ['a filter that selects nothing (a renamed test)', [entry('t'), entry('t_shard1', { GTEST_FILTER: 'Crash.Gone' })],
      /t_shard1: its filter "Crash.Gone" selects no test/],
    ['a share missing', [entry('t', { GTEST_FILTER: '-Crash.Long' }), entry('t_shard1', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '0/3' }),
      entry('t_shard2', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '1/3' })], /shares of Crash\.Long .* not 0\/n/],
    ['a share twice', [entry('t', { GTEST_FILTER: '-Crash.Long' }), entry('t_shard1', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '0/2' }),
      entry('t_shard2', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '0/2' })], /shares of Crash\.Long/],
    ['a sweep both shared and whole', [entry('t'), entry('t_shard1', { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_SHARD: '0/1' })],
      /Crash\.Long runs in t, t_shard1/],
    ['a GoogleTest shard missing', [entry('t', { GTEST_TOTAL_SHARDS: 2, GTEST_SHARD_INDEX: 0 })], /Suite\.B runs in no entry/],
  ];
  for (const [what, entries, expected] of cases) {
    const problems = check(...entries);
    assert.ok(problems.some((p) => expected.test(p)), `${what}: ${JSON.stringify(problems)}`);
  }
});

test('an entry run another way (its own environment) may select a few tests, once each', () => {
  const full = (name, share) => entry(name, { GTEST_FILTER: 'Crash.Long', FABLEWICK_CRASH_FULL: 1, FABLEWICK_CRASH_SHARD: share });
  assert.deepEqual(check(entry('t'), full('f', '0/2'), full('f_shard1', '1/2')), []);
  assert.match(check(entry('t'), full('f', '0/2')).join('\n'), /shares of Crash\.Long/);
});

test('a program of one plain entry, and commands that are not a program alone, are left out', () => {
  const wrapped = { name: 'w', command: ['sh', 'run.sh', 'prog', '--gtest_brief=1'], properties: [] };
  assert.deepEqual(checkGroups(groupEntries({ tests: [entry('t'), wrapped] }, (p) => p === 'prog'), list), { checked: 0, problems: [] });
});
