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
// `publicMap` is the text of the map of the public headers under inc/ (`publics` names other
// roots and maps instead); `reaches` gives folders leave to include a private directory's headers.
function check(changes = {}, {
  tiers = cleanTiers, sideways = null, externals = ['lib'], missingList = false, publicMap = null,
  publics = publicMap === null ? [] : [{ root: 'inc', map: 'public-map.txt' }], reaches = [],
} = {}) {
  const files = { ...cleanFiles, ...changes };
  if (sideways !== null) files['tier-edges.txt'] = sideways;
  if (publicMap !== null) files['public-map.txt'] = publicMap;
  const dir = tree(files);
  return {
    dir,
    ...checkTiers({
      srcDir: join(dir, 'src'),
      sidewaysFile: missingList ? join(dir, 'missing.txt') : sideways === null ? null : join(dir, 'tier-edges.txt'),
      externals: externals.map((e) => join(dir, e)),
      publics: publics.map(({ root: publicRoot, map }) => ({ root: join(dir, publicRoot), map: join(dir, map) })),
      reaches: reaches.map(({ dir: reached, folders }) => ({ dir: join(dir, reached), folders })),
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

// The clean tree with public headers under inc/, one a tier ("mid.h" includes "low.h" both by
// its path under the root and by its bare name beside it), and private headers under priv/
// that only "top" may include.
const publicFiles = {
  'inc/api/low.h': '#pragma once\n#include "json/value.h"\n',
  'inc/api/mid.h': '#pragma once\n#include "api/low.h"\n#include "low.h"\n',
  'inc/api/top.h': '#pragma once\n#include <vector>\n#include "api/mid.h"\n',
  'priv/impl/p.h': '#pragma once\n',
  'src/a/a.cpp': '#include "a/a.h"\n#include "json/value.h"\n#include "api/mid.h"\n',
  'src/top/t.cpp': '#include "a/a.h"\n#include "b/b.h"\n#include "api/top.h"\n#include "impl/p.h"\n',
};
const publicMap = '# the tier folder of each public header\napi/low.h base\napi/mid.h a\n\napi/top.h top  # all of them\n';
const publicOptions = { publicMap, reaches: [{ dir: 'priv', folders: ['top'] }] };
const checkPublic = (changes = {}, options = {}) => check({ ...publicFiles, ...changes }, { ...publicOptions, ...options });

describe('checkTiers with public headers and private ones', () => {
  test('a tree whose public headers keep the tiers and whose private ones are reached from their folder passes', () => {
    assert.deepEqual(checkPublic().problems, []);
    // The same includes with the public root merely external pass too: the map is what sees them.
    assert.deepEqual(check(publicFiles, { externals: ['lib', 'inc', 'priv'] }).problems, []);
  });

  // Each case breaks one rule; the one problem names the file and line (or the map's line).
  const failing = [
    { name: 'a public header that includes one of a higher tier', changes: { 'inc/api/low.h': '#pragma once\n#include "api/mid.h"\n' },
      want: /inc\/api\/low\.h:2: includes "api\/mid\.h": base -> a goes up \(tier 0 -> tier 1\)/ },
    { name: 'a public header that includes a higher one by its bare name', changes: { 'inc/api/mid.h': '#pragma once\n#include "top.h"\n' },
      want: /inc\/api\/mid\.h:2: includes "top\.h": a -> top goes up \(tier 1 -> tier 2\)/ },
    { name: 'a public header sideways to another, not listed', publicMap: `${publicMap}api/side.h b\n`,
      changes: { 'inc/api/side.h': '#pragma once\n', 'inc/api/mid.h': '#pragma once\n#include "api/side.h"\n' },
      want: /inc\/api\/mid\.h:2: includes "api\/side\.h": a -> b is sideways within tier 1 and no sideways edges are listed/ },
    { name: 'a tier that includes a public header above it', changes: { 'src/base/x.cpp': '#include "base/x.h"\n#include "api/top.h"\n' },
      want: /src\/base\/x\.cpp:2: includes "api\/top\.h": base -> top goes up \(tier 0 -> tier 2\)/ },
    { name: 'a public header that includes a header of the sources', changes: { 'inc/api/mid.h': '#pragma once\n#include "a/a.h"\n' },
      want: /inc\/api\/mid\.h:2: includes "a\/a\.h", found neither under .*inc nor under an external root/ },
    { name: 'a public header in no tier', changes: { 'inc/api/extra.h': '#include "api/top.h"\n' },
      want: /inc\/api\/extra\.h:1: "api\/extra\.h" is a public header in no tier \(add it to .*public-map\.txt\)/ },
    { name: 'a public header in angle brackets', changes: { 'src/top/t.cpp': '#include <api/top.h>\n' },
      want: /src\/top\/t\.cpp:1: includes <api\/top\.h> with angle brackets; a project header is included as "api\/top\.h"/ },
    { name: 'a private header from a folder not listed for it', changes: { 'src/a/a.cpp': '#include "a/a.h"\n#include "impl/p.h"\n' },
      want: /src\/a\/a\.cpp:2: includes "impl\/p\.h": "a" reaches a private header of .*priv, which only "top" may include/ },
    { name: 'a private header that no folder is listed for', reaches: [{ dir: 'priv', folders: [] }],
      want: /src\/top\/t\.cpp:4: includes "impl\/p\.h": "top" reaches a private header of .*priv, which no folder may include/ },
    { name: 'a private header in angle brackets', changes: { 'src/top/t.cpp': '#include <impl/p.h>\n' },
      want: /src\/top\/t\.cpp:1: includes <impl\/p\.h> with angle brackets/ },
    { name: 'a private header reached from a public one', changes: { 'inc/api/top.h': '#include "impl/p.h"\n' },
      want: /inc\/api\/top\.h:1: includes "impl\/p\.h": "top" reaches a private header of .*priv, which only "a" may include/,
      reaches: [{ dir: 'priv', folders: ['a'] }],
      extra: { 'src/top/t.cpp': '#include "a/a.h"\n' } },
    { name: 'a map line naming a folder in no tier', publicMap: 'api/low.h base\napi/mid.h a\napi/top.h ghost\n',
      want: /public-map\.txt:3: "api\/top\.h" is given a folder in no tier \("ghost"\)/ },
    { name: 'a map line naming no file', publicMap: `${publicMap}api/gone.h a\n`, want: /public-map\.txt:6: "api\/gone\.h" is no file under .*inc/ },
    { name: 'a header mapped twice', publicMap: `${publicMap}api/low.h a\n`, want: /public-map\.txt:6: "api\/low\.h" is listed twice \(first on line 2\)/ },
    { name: 'a map line that is no pair', publicMap: `${publicMap}api/low.h\n`, want: /public-map\.txt:6: "api\/low\.h" is not a line written "<header> <tier folder>"/ },
    { name: 'a map that does not exist', publics: [{ root: 'inc', map: 'missing.txt' }],
      want: /the map of public headers .*missing\.txt does not exist/, extra: { 'src/a/a.cpp': '#include "a/a.h"\n', 'src/top/t.cpp': '#include "impl/p.h"\n' } },
    { name: 'a public root that does not exist', publics: [{ root: 'nowhere', map: 'public-map.txt' }],
      want: /the public root .*nowhere does not exist/, extra: { 'src/a/a.cpp': '#include "a/a.h"\n', 'src/top/t.cpp': '#include "impl/p.h"\n' } },
    { name: 'a private directory that does not exist', reaches: [{ dir: 'gone', folders: ['top'] }],
      want: /the private headers' directory .*gone does not exist/, extra: { 'src/top/t.cpp': '#include "api/top.h"\n' } },
    { name: 'a folder listed for a private directory that is in no tier', reaches: [{ dir: 'priv', folders: ['top', 'ghost'] }],
      want: /folder "ghost" may reach .*priv but is in no tier/ },
  ];
  for (const { name, changes, want, extra, ...options } of failing) {
    test(`fails on ${name}`, () => {
      const { problems } = checkPublic({ ...changes, ...extra }, options);
      assert.equal(problems.length, 1, problems.join('\n'));
      assert.match(problems[0], want);
    });
  }
});

test('findCycles reports each cycle once, with its nodes in order', () => {
  const graph = new Map([['a', ['b']], ['b', ['c', 'a']], ['c', []], ['d', ['d']]]);
  assert.deepEqual(findCycles(graph), [['a', 'b', 'a'], ['d', 'd']]);
  assert.deepEqual(findCycles(new Map([['x', ['y']], ['y', []]])), []);
});

test('parseArgs takes the options anywhere and the tiers in order', () => {
  assert.deepEqual(parseArgs(['src', 'base', '--external', 'lib', 'a  b', '--sideways', 'edges.txt', 'top']),
    { srcDir: 'src', sidewaysFile: 'edges.txt', externals: ['lib'], publics: [], reaches: [], tiers: [['base'], ['a', 'b'], ['top']] });
  assert.deepEqual(parseArgs(['src', '--public', 'inc', 'map.txt', 'base', '--reach', 'priv', ' . top ', 'top', '--reach', 'none', '']),
    { srcDir: 'src', sidewaysFile: null, externals: [], publics: [{ root: 'inc', map: 'map.txt' }],
      reaches: [{ dir: 'priv', folders: ['.', 'top'] }, { dir: 'none', folders: [] }], tiers: [['base'], ['top']] });
  assert.match(parseArgs(['src']).error, /^usage:/);
  assert.match(parseArgs(['src', 'base', '--sideways']).error, /--sideways needs a path/);
  assert.match(parseArgs(['src', 'base', '--public', 'inc']).error, /--public needs a root and a map/);
  assert.match(parseArgs(['src', 'base', '--reach', 'priv']).error, /--reach needs a directory and its folders/);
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
    const dir = tree({ ...cleanFiles, ...publicFiles, 'public-map.txt': publicMap });
    const result = run('check_tiers_mutations.mjs', [join(dir, 'src'), '--external', join(dir, 'lib'),
      '--public', join(dir, 'inc'), join(dir, 'public-map.txt'), '--reach', join(dir, 'priv'), 'top', ...tiers]);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(result.stdout.match(/^ok: /gm).length, 10, result.stdout);  // the clean copy and nine kinds
    assert.doesNotMatch(result.stdout, /skipped/);
    // The kinds of the public and the private headers, each in the file it changed.
    for (const line of [
      /^ok: a public header that goes up \(#include "api\/top\.h" in api\/low\.h\)/m,
      /^ok: a tier including a public header above it \(#include "api\/top\.h" in base\/x\.cpp\)/m,
      /^ok: a private header from an unlisted folder \(#include "impl\/p\.h" in base\/x\.cpp\)/m,
      /^ok: a public header in no tier \(copy into api\/untiered_header\.h in api\/low\.h\)/m,
    ]) assert.match(result.stdout, line);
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
