// The literal check over small trees written in a temporary folder: comments are blanked and
// literals kept, a rule holds only outside its allowed files, and every rule of the tree
// fails once its plant is put into a file it reads.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { blankComments, checkTree } from '../check_literals.mjs';
import { kRules } from '../literal_rules.mjs';

function tree(files) {
  const base = process.env.FABLEWICK_TEST_TMP ?? tmpdir();
  mkdirSync(base, { recursive: true });
  const root = mkdtempSync(join(base, 'literals-'));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

test('comments are blanked, literals and line numbers kept', () => {
  const sp = (n) => ' '.repeat(n);
  const cases = [
    ['a // "x"\nb', `a${sp(7)}\nb`],
    ['a /* "x"\n */ b', `a${sp(7)}\n${sp(4)}b`],
    ['s = "// not a comment"; // gone', `s = "// not a comment";${sp(8)}`],
    ['c = \'"\'; d = "\\"/*"; /* e */', `c = '"'; d = "\\"/*";${sp(8)}`],
    ['r = R"x(// kept */)x"; // gone', `r = R"x(// kept */)x";${sp(8)}`],
  ];
  for (const [text, want] of cases) assert.equal(blankComments(text), want, text);
});

test('a rule finds its spelling in code only, outside the files it allows', () => {
  const rule = { name: 'one spelling', files: /\.(cpp|h)$/, pattern: /"local_x"/, allow: ['base/codes.h'] };
  const root = tree({
    'base/codes.h': 'inline constexpr const char* kX = "local_x";\n',
    'a/comment.cpp': '// returns "local_x" when it fails\nint f();\n',
    'a/notes.md': '"local_x"\n',
    'b/use.cpp': 'int g();\nauto e = fail("local_x");\n',
  });
  try {
    assert.deepEqual(checkTree(root, [rule]),
      [{ rule: 'one spelling', path: 'b/use.cpp', line: 2, text: 'auto e = fail("local_x");' }]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('every rule of the tree fails on its planted spelling, and passes without it', () => {
  for (const rule of kRules) {
    const root = tree({ 'planted/clean.cpp': 'int clean();\n', 'planted/planted.cpp': `${rule.plant}\n` });
    try {
      assert.ok(rule.files.test('planted/planted.cpp'), `${rule.name}: its files take a .cpp file`);
      const findings = checkTree(root, [rule]);
      assert.deepEqual(findings.map((f) => f.path), ['planted/planted.cpp'], rule.name);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }
});
