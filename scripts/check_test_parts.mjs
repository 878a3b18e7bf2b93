// Checks that the CTest entries of a GoogleTest program split into parts run each of its tests
// exactly once: no test lost between the entries' filters, none in two entries, and a test
// whose sweep is shared out (FABLEWICK_CRASH_SHARD=i/n) in exactly the n entries 0/n .. n-1/n.
// It reads the entries as CTest has them (`ctest --show-only=json-v1`) and asks each program
// which tests a filter selects (--gtest_list_tests); GoogleTest's own shards
// (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX) take the selected tests in turn.
//   node check_test_parts.mjs <ctest> <build directory>
// Entries whose environment sets something else (FABLEWICK_CRASH_FULL) are another way of
// running the tests they select: they are checked among themselves, and may select a few.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

// The variables that choose a part; any other variable (besides the scratch folder) makes a mode.
const kPartVariables = new Set(['GTEST_FILTER', 'GTEST_TOTAL_SHARDS', 'GTEST_SHARD_INDEX', 'FABLEWICK_CRASH_SHARD']);
const kIgnored = new Set(['FABLEWICK_TEST_TMP']);

function environmentOf(test) {
  const env = {};
  for (const property of test.properties ?? []) {
    if (property.name !== 'ENVIRONMENT') continue;
    for (const pair of property.value) {
      const at = pair.indexOf('=');
      env[pair.slice(0, at)] = pair.slice(at + 1);
    }
  }
  return env;
}

// The entries of `ctest --show-only=json-v1` that run a GoogleTest program directly, grouped
// by program and mode: [{ program, mode, entries: [{ name, filter, gtestShard, sweepShard }] }].
export function groupEntries(info, isProgram = existsSync) {
  const groups = new Map();
  for (const test of info.tests ?? []) {
    const command = test.command ?? [];
    if (command.length < 2 || !isProgram(command[0]) || !command.slice(1).every((a) => a.startsWith('--gtest'))) continue;
    const env = environmentOf(test);
    let filter = env.GTEST_FILTER ?? '*';
    for (const arg of command.slice(1)) if (arg.startsWith('--gtest_filter=')) filter = arg.slice('--gtest_filter='.length);
    const mode = Object.keys(env)
      .filter((k) => !kPartVariables.has(k) && !kIgnored.has(k))
      .sort()
      .map((k) => `${k}=${env[k]}`)
      .join(' ');
    const entry = {
      name: test.name,
      filter,
      gtestShard: env.GTEST_TOTAL_SHARDS ? { index: Number(env.GTEST_SHARD_INDEX ?? 0), count: Number(env.GTEST_TOTAL_SHARDS) } : null,
      sweepShard: env.FABLEWICK_CRASH_SHARD ?? null,
    };
    const key = `${command[0]}\u0000${mode}`;
    if (!groups.has(key)) groups.set(key, { program: command[0], mode, entries: [] });
    groups.get(key).entries.push(entry);
  }
  return [...groups.values()];
}

// The tests a program runs under a GoogleTest filter, in its order.
function listTests(program, filter) {
  const env = { ...process.env };
  delete env.GTEST_FILTER;
  delete env.GTEST_TOTAL_SHARDS;
  delete env.GTEST_SHARD_INDEX;
  const out = execFileSync(program, ['--gtest_list_tests', `--gtest_filter=${filter}`], { encoding: 'utf8', env });
  const tests = [];
  let suite = '';
  for (const line of out.split('\n')) {
    const text = line.split('#')[0].trimEnd();
    if (!text.trim()) continue;
    if (!line.startsWith(' ')) suite = text.trim();
    else tests.push(suite + text.trim());
  }
  return tests;
}

// The problems of the split programs among `groups`; list(program, filter) gives the tests a
// filter selects. Returns { checked, problems }.
export function checkGroups(groups, list = listTests) {
  const problems = [];
  let checked = 0;
  for (const { program, mode, entries } of groups) {
    const split = entries.length > 1 || entries.some((e) => e.filter !== '*' || e.gtestShard || e.sweepShard);
    if (!split) continue;
    ++checked;
    const runs = new Map();  // test -> the entries that run it
    for (const test of list(program, '*')) runs.set(test, []);
    for (const entry of entries) {
      const selected = list(program, entry.filter);
      if (selected.length === 0) problems.push(`${entry.name}: its filter "${entry.filter}" selects no test`);
      selected.forEach((test, position) => {
        if (entry.gtestShard && position % entry.gtestShard.count !== entry.gtestShard.index) return;
        runs.get(test)?.push(entry);
      });
    }
    const label = mode ? `${entries[0].name} (${mode})` : entries[0].name;
    for (const [test, by] of runs) {
      if (by.length === 0) {
        if (!mode) problems.push(`${label}: ${test} runs in no entry`);
        continue;
      }
      const whole = by.filter((e) => !e.sweepShard);
      const shared = by.filter((e) => e.sweepShard);
      if (whole.length > 0 && by.length > 1) {
        problems.push(`${label}: ${test} runs in ${by.map((e) => e.name).join(', ')}`);
        continue;
      }
      if (shared.length === 0) continue;
      const counts = new Set(shared.map((e) => e.sweepShard.split('/')[1]));
      const indices = shared.map((e) => Number(e.sweepShard.split('/')[0])).sort((a, b) => a - b);
      const n = Number([...counts][0]);
      const complete = counts.size === 1 && indices.length === n && indices.every((i, k) => i === k);
      if (!complete)
        problems.push(
          `${label}: the shares of ${test} are ${shared.map((e) => `${e.name}=${e.sweepShard}`).join(', ')}, not 0/n .. n-1/n once each`);
    }
  }
  return { checked, problems };
}

// `ctest --show-only=json-v1` of the build, asked through a scratch folder whose test file
// only names the build: any ctest run replaces Testing/Temporary/LastTest.log in its own test
// folder, and this check runs inside the build's own CTest run, whose log the test command
// reads afterwards for the skipped tests.
function showOnly(ctest, buildDir) {
  const base = process.env.FABLEWICK_TEST_TMP ?? tmpdir();
  mkdirSync(base, { recursive: true });
  const view = mkdtempSync(join(base, 'test-parts-'));
  try {
    const quoted = resolve(buildDir).replace(/[\\"]/g, '\\$&');
    writeFileSync(join(view, 'CTestTestfile.cmake'), `subdirs("${quoted}")\n`);
    return execFileSync(ctest, ['--test-dir', view, '--show-only=json-v1'], { encoding: 'utf8', maxBuffer: 1 << 28 });
  } finally {
    rmSync(view, { recursive: true, force: true });
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [ctest, buildDir] = process.argv.slice(2);
  if (!ctest || !buildDir) {
    console.error('usage: check_test_parts.mjs <ctest> <build directory>');
    process.exit(2);
  }
  const log = join(buildDir, 'Testing', 'Temporary', 'LastTest.log');
  const logBefore = statSync(log, { throwIfNoEntry: false })?.ino;
  const info = JSON.parse(showOnly(ctest, buildDir));
  const { checked, problems } = checkGroups(groupEntries(info));
  if (statSync(log, { throwIfNoEntry: false })?.ino !== logBefore)
    problems.push(`reading the entries replaced ${log}, the log of the run this check is part of`);
  for (const problem of problems) console.error(problem);
  console.log(`${checked} split programs checked, ${problems.length} problems`);
  process.exit(problems.length ? 1 : 0);
}
