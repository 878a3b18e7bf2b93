// A schema's "pattern" against JavaScript's own RegExp (with the u flag, as JSON Schema
// validators compile it): random patterns over a small alphabet, with anchors, groups,
// alternations, classes and counts anywhere, each searched in random texts. Every text
// must get RegExp's answer; a pattern the engine refuses is counted, never guessed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { runTool, seeded } from "./differential_support.mjs";

const tool = process.env.RUNTIME_PATTERN_TOOL;

const runtime = (cases) => runTool(tool, cases);

const atoms = ["a", "b", "x", ".", "[ab]", "[^a]", "\\s", "\\S", "\\d", "\\w", "[a-c]", "é", "\\u00e9", "😀", "\\u{1F600}", "\\ud83d\\ude00", "[😀a]", "\\.", "\\n", "[]", "[^]",
  "\\p{L}", "\\P{L}", "\\p{Lu}", "\\p{Nd}", "[\\p{Ll}1]", "\\p{Script=Latin}", "\\p{sc=Greek}", "\\p{Emoji_Presentation}", "\\p{White_Space}"];
function pattern(pick, depth) {
  const n = 1 + pick(3);
  let s = "";
  for (let i = 0; i < n; i++) {
    const r = pick(10);
    let piece;
    if (r < 2) piece = pick(2) ? "^" : "$";
    else if (r < 4 && depth < 3) piece = ["(", "(?:", "(?<g" + depth + i + ">"][pick(3)] + alternation(pick, depth + 1) + ")";
    else piece = atoms[pick(atoms.length)];
    if (piece !== "^" && piece !== "$" && pick(3) === 0) piece += ["*", "+", "?", "{2}", "{0,2}", "{1,3}", "{2,}", "*?"][pick(8)];
    s += piece;
  }
  return s;
}
function alternation(pick, depth) {
  let s = pattern(pick, depth);
  while (pick(3) === 0) s += "|" + pattern(pick, depth);
  return s;
}
const letters = ["a", "b", "x", "1", " ", "\n", "\r", "é", "😀", "\u00a0", "\u2028", "_", ".", "B", "α", "٣", "Ж"];
function text(pick) {
  let s = "";
  const n = pick(7);
  for (let i = 0; i < n; i++) s += letters[pick(letters.length)];
  return s;
}

// The cases that were wrong when anchors counted only at the pattern's two ends.
const fixed = [
  ["^$|(^(?:\\S+\\s+){0,99}\\S+$)", ["", "one", "one two", Array(105).fill("w").join(" "), " lead", "trail "]],
  ["(^b$)", ["b", "xbx", "bx"]],
  ["(?:^b$)", ["b", "xbx"]],
  ["^(?:a|b$)", ["bx", "ax", "b", "xb"]],
  ["b|^x{2,3}", ["aaaxx1", "xx", "ab"]],
  ["a|^b$", ["xax", "b", "bb"]],
  ["^a$|^b$", ["a", "b", "ab"]],
  ["(^|x)a", ["a", "xa", "ya"]],
  ["(^|x){2}a", ["a", "xa", "xxa", "yxa"]],
  ["(a|$)(b|$)", ["", "c", "ab", "ca", "cab"]],
];

test("patterns are searched as RegExp searches them", () => {
  const pick = seeded(20260101);
  const cases = fixed.map(([p, texts]) => ({ pattern: p, texts }));
  for (let i = 0; i < 3000; i++) {
    const p = alternation(pick, 0);
    try {
      new RegExp(p, "u");
    } catch {
      continue;  // not a pattern JavaScript compiles
    }
    const texts = [];
    for (let k = 0; k < 12; k++) texts.push(text(pick));
    cases.push({ pattern: p, texts });
  }
  const answers = runtime(cases);
  assert.equal(answers.length, cases.length);
  const wrong = [];
  const refused = [];
  cases.forEach((c, i) => {
    if (typeof answers[i] === "string") {
      refused.push(`${c.pattern}: ${answers[i]}`);
      return;
    }
    const re = new RegExp(c.pattern, "u");
    c.texts.forEach((t, k) => {
      if (answers[i][k] !== re.test(t)) wrong.push(`${JSON.stringify(c.pattern)} on ${JSON.stringify(t)}: RegExp ${re.test(t)}`);
    });
  });
  assert.deepEqual(wrong.slice(0, 20), [], `${wrong.length} texts answered unlike RegExp`);
  // Everything this generator writes is within what the engine compiles.
  assert.deepEqual(refused.slice(0, 20), []);
  for (const [p] of fixed) assert.ok(!refused.some((r) => r.startsWith(p + ":")), p);
});

test("patterns the engine cannot express are refused, not approximated", () => {
  const answers = runtime(["a(?=b)", "a(?!b)", "(?<=a)b", "(a)\\1", "\\bword\\b", "\\Bx"].map((pattern) => ({ pattern, texts: ["ab"] })));
  for (const a of answers) assert.equal(typeof a, "string");
});
