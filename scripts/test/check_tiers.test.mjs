// The include check over small source trees written into a temporary folder: each rule once
// through checkTiers, the command line's exit codes and messages, and the mutation script.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { checkTiers, findCycles, parseArgs } from '../check_tiers.mjs';

const scripts = join(dirname(fileURLToPath(import.meta.url)), '..');
const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
mkdirSync(base, { recursive: true });
const root = mkdtempSync(join(base, 'check-tiers-test-'));
after(() => rmSync(root, { recursive: true, force: true }));

let trees = 0;
// Writes { "rel/path": text } under a new folder; returns its path.
function tree(files) {
  const dir = join(root, `tree-${trees += 1}`);
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, rel)), { recursive: true });
    writeFileSync(join(dir, rel), text);
  }
  return dir;
}

// A clean tree of three tiers, "b" beside "a" in the middle one, and a linked library.
const cleanFiles = {
  'src/base/x.h': '#pragma once\n',
  'src/base/x.cpp': '#include "base/x.h"\n#include <vector>\n',
  'src/a/a.h': '#pragma once\n#include "base/x.h"\n',
  'src/a/a.cpp': '#include "a/a.h"\n#include "json/value.h"\n',
  'src/a/yaml.h': '#pragma once\n',
  'src/b/b.h': '#pragma once\n',
  'src/top/t.cpp': '#include "a/a.h"\n#include "b/b.h"\n',
  'lib/json/value.h': '#pragma once\n',
};
const cleanTiers = [['base'], ['a', 'b'], ['top']];

// Runs the check over the clean tree with `changes` applied (a text per path, or null to skip).
function check(changes = {}, { tiers = cleanTiers, sideways = null, externals = ['lib'], missingList = false } = {}) {
  const files = { ...cleanFiles, ...changes };
  if (sideways !== null) files['tier-edges.txt'] = sideways;
  const dir = tree(files);
  return {
    dir,
    ...checkTiers({
      srcDir: join(dir, 'src'),
      sidewaysFile: missingList ? join(dir, 'missing.txt') : sideways === null ? null : join(dir, 'tier-edges.txt'),
      externals: externals.map((e) => join(dir, e)),
      tiers,
    }),
  };
}

describe('checkTiers', () => {
  test('a tree whose includes keep the tiers passes', () => {
    const { problems, edges } = check();
    assert.deepEqual(problems, []);
    assert.equal(edges, 3);
  });

  // Each case breaks one rule; the one problem names the file and line and says why.
  const failing = [
    { name: 'an include that goes up', changes: { 'src/base/x.cpp': '#include "base/x.h"\n#include "a/a.h"\n' },
      want: /src\/base\/x\.cpp:2: includes "a\/a\.h": base -> a goes up \(tier 0 -> tier 1\)/ },
    { name: 'an include that goes up to a header not written yet (a generated one)',
      changes: { 'src/base/x.cpp': '#include "a/generated.h"\n' }, want: /src\/base\/x\.cpp:1: includes "a\/generated\.h": base -> a goes up/ },
    { name: 'a bare name of the source folder itself, from below it', tiers: [['base'], ['a', 'b'], ['top', '.']],
      changes: { 'src/root.h': '#pragma once\n', 'src/a/a.cpp': '#include "a/a.h"\n#include "root.h"\n' },
      want: /src\/a\/a\.cpp:2: includes "root\.h": a -> \. goes up/ },
    { name: 'a sideways include with no list', changes: { 'src/a/a.cpp': '#include "b/b.h"\n' },
      want: /src\/a\/a\.cpp:1: includes "b\/b\.h": a -> b is sideways within tier 1 and no sideways edges are listed/ },
    { name: 'a sideways include missing from the list', sideways: 'b -> a\n', changes: { 'src/a/a.cpp': '#include "b/b.h"\n' },
      want: /src\/a\/a\.cpp:1: .*a -> b is sideways within tier 1 and not listed in .*tier-edges\.txt/ },
    { name: 'a project header in angle brackets', changes: { 'src/top/t.cpp': '#include <base/x.h>\n' },
      want: /src\/top\/t\.cpp:1: includes <base\/x\.h> with angle brackets; a project header is included as "base\/x\.h"/ },
    { name: 'angle brackets around a header of a project folder that does not exist yet',
      changes: { 'src/top/t.cpp': '#include "a/a.h"\n#  include <a/later.h>\n' }, want: /src\/top\/t\.cpp:2: includes <a\/later\.h> with angle/ },
    { name: 'angle brackets around a file of the source folder itself', tiers: [['base'], ['a', 'b'], ['top', '.']],
      changes: { 'src/root.h': '#pragma once\n', 'src/top/t.cpp': '#include <root.h>\n' }, want: /src\/top\/t\.cpp:1: includes <root\.h> with angle/ },
    { name: 'a source folder in no tier', changes: { 'src/stray/s.cpp': '#include "base/x.h"\n' },
      want: /src\/stray\/s\.cpp:1: folder "stray" is in no tier/ },
    { name: 'files of the source folder itself with "." in no tier', changes: { 'src/main.cpp': '#include "top/t.h"\n' },
      want: /src\/main\.cpp:1: folder "\." is in no tier/ },
    { name: 'a tier folder that does not exist', tiers: [['base'], ['a', 'b', 'ghost'], ['top']],
      want: /tier folder "ghost" does not exist/ },
    { name: 'a folder given two tiers', tiers: [['base'], ['a', 'b'], ['top', 'a']], want: /folder "a" is given two tiers \(1 and 2\)/ },
    { name: 'a quoted include found nowhere', changes: { 'src/a/a.cpp': '#include "a/a.h"\n#include "nowhere/n.h"\n' },
      want: /src\/a\/a\.cpp:2: includes "nowhere\/n\.h", found neither in .* nor under an external root/ },
    { name: 'a sideways list that does not exist', changes: {}, sideways: null, missingList: true, want: /the sideways list .*missing\.txt does not exist/ },
    { name: 'a linked header with its root not given', externals: [], want: /src\/a\/a\.cpp:2: includes "json\/value\.h", found neither/ },
  ];
  for (const { name, changes, want, ...options } of failing) {
    test(`fails on ${name}`, () => {
      const { problems } = check(changes, options);
      assert.equal(problems.length, 1, problems.join('\n'));
      assert.match(problems[0], want);
    });
  }

  // The list itself: its lines, its edges and their cycles.
  const lists = [
    { name: 'two edges that point at each other', sideways: 'a -> b\nb -> a\n', want: [/tier-edges\.txt: the sideways edges form a cycle a -> b -> a \(lines 1, 2\)/] },
    { name: 'a cycle through three folders', tiers: [['base'], ['a', 'b', 'c'], ['top']], changes: { 'src/c/c.h': '' },
      sideways: '# each a deliberate edge\na -> b\n\nb -> c  # why\nc -> a\n', want: [/cycle a -> b -> c -> a \(lines 2, 4, 5\)/] },
    { name: 'an edge between two tiers', sideways: 'top -> a\n', want: [/tier-edges\.txt:1: "top -> a" is not sideways \(tier 2 -> tier 1\)/] },
    { name: 'an edge of a folder in no tier', sideways: 'a -> nowhere\n', want: [/tier-edges\.txt:1: "a -> nowhere" names a folder in no tier \("nowhere"\)/] },
    { name: 'a line that is no edge', sideways: 'a b\n', want: [/tier-edges\.txt:1: "a b" is not an edge written "a -> b"/] },
    { name: 'an edge listed twice', sideways: 'a -> b\na -> b\n', want: [/tier-edges\.txt:2: "a -> b" is listed twice \(first on line 1\)/] },
  ];
  for (const { name, changes, want, ...options } of lists) {
    test(`fails on a sideways list with ${name}`, () => {
      const { problems } = check(changes, options);
      assert.equal(problems.length, want.length, problems.join('\n'));
      want.forEach((pattern, i) => assert.match(problems[i], pattern));
    });
  }

  test('a listed sideways edge passes; one no include uses is a note, not a failure', () => {
    const used = check({ 'src/a/a.cpp': '#include "b/b.h"\n' }, { sideways: '# why\na -> b   # the reason\n' });
    assert.deepEqual(used.problems, []);
    assert.deepEqual(used.notes, []);
    const unused = check({}, { sideways: 'a -> b\n' });
    assert.deepEqual(unused.problems, []);
    assert.match(unused.notes[0], /tier-edges\.txt:1: "a -> b" is listed but no include uses it/);
  });

  test('headers that are not the project\'s are left to the compiler', () => {
    const { problems } = check({
      // A library's header beside a project header of the same name, a system folder, a
      // commented-out include, and a header of the includer's own folder by its bare name.
      'src/a/a.cpp': '#include "a/a.h"\n#include <yaml.h>\n#include <unicode/coll.h>\n// #include "top/t.h"\n#include "yaml.h"\n',
    });
    assert.deepEqual(problems, []);
  });

  test('a project header wins over an external one of the same path', () => {
    const { problems } = check({ 'lib/a/a.h': '', 'src/base/x.cpp': '#include "a/a.h"\n' });
    assert.match(problems.join('\n'), /base -> a goes up/);
  });
});

test('findCycles reports each cycle once, with its nodes in order', () => {
  const graph = new Map([['a', ['b']], ['b', ['c', 'a']], ['c', []], ['d', ['d']]]);
  assert.deepEqual(findCycles(graph), [['a', 'b', 'a'], ['d', 'd']]);
  assert.deepEqual(findCycles(new Map([['x', ['y']], ['y', []]])), []);
});

test('parseArgs takes the options anywhere and the tiers in order', () => {
  assert.deepEqual(parseArgs(['src', 'base', '--external', 'lib', 'a  b', '--sideways', 'edges.txt', 'top']),
    { srcDir: 'src', sidewaysFile: 'edges.txt', externals: ['lib'], tiers: [['base'], ['a', 'b'], ['top']] });
  assert.match(parseArgs(['src']).error, /^usage:/);
  assert.match(parseArgs(['src', 'base', '--sideways']).error, /--sideways needs a path/);
});

describe('the command line', () => {
  const run = (script, args) => spawnSync(process.execPath, [join(scripts, script), ...args], { encoding: 'utf8' });
  const tiers = cleanTiers.map((t) => t.join(' '));

  test('exits 0 on a clean tree, 1 with the problems on stderr, 2 on a bad command line', () => {
    const dir = tree(cleanFiles);
    const ok = run('check_tiers.mjs', [join(dir, 'src'), '--external', join(dir, 'lib'), ...tiers]);
    assert.equal(ok.status, 0, ok.stderr);
    assert.match(ok.stdout, /tiers ok: 3 cross-folder includes checked/);

    const bad = tree({ ...cleanFiles, 'src/base/x.cpp': '#include "top/t.cpp"\n' });
    const failed = run('check_tiers.mjs', [join(bad, 'src'), '--external', join(bad, 'lib'), ...tiers]);
    assert.equal(failed.status, 1);
    assert.match(failed.stderr, /src\/base\/x\.cpp:1: includes "top\/t\.cpp": base -> top goes up/);
    assert.match(failed.stderr, /1 problem\(s\) with the tiers of/);

    const usage = run('check_tiers.mjs', [join(dir, 'src')]);
    assert.equal(usage.status, 2);
    assert.match(usage.stderr, /^usage:/);
  });

  test('the mutation script catches every kind on a tree that can show them all', () => {
    const dir = tree(cleanFiles);
    const result = run('check_tiers_mutations.mjs', [join(dir, 'src'), '--external', join(dir, 'lib'), ...tiers]);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(result.stdout.match(/^ok: /gm).length, 6, result.stdout);  // the clean copy and five kinds
    assert.doesNotMatch(result.stdout, /skipped/);
  });

  test('the mutation script skips the kinds one tier cannot show, and fails on a tree that already fails', () => {
    const flat = tree({ 'src/one.h': '#pragma once\n', 'src/one.cpp': '#include "one.h"\n' });
    const single = run('check_tiers_mutations.mjs', [join(flat, 'src'), '.']);
    assert.equal(single.status, 0, single.stdout + single.stderr);
    assert.match(single.stdout, /skipped: an include that goes up/);
    assert.match(single.stdout, /ok: a project header included with angle brackets \(#include <one\.h>/);
    assert.match(single.stdout, /ok: a folder in no tier/);

    const broken = tree({ ...cleanFiles, 'src/a/a.cpp': '#include "b/b.h"\n' });
    const result = run('check_tiers_mutations.mjs', [join(broken, 'src'), '--external', join(broken, 'lib'), ...tiers]);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /the unmodified copy fails the check/);
  });
});
