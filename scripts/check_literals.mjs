// Checks that a source tree spells certain things in one place only (the rules of
// literal_rules.mjs): each rule's pattern may match only in the files it allows, and never
// inside the code of another file. Comments are blanked first, so a comment may name what a
// rule refuses; string literals are kept, since most rules are about them.
//   node check_literals.mjs <root>
// Exits 1, naming each finding as "<rule>: <path>:<line>: <text>".
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';
import { kRules } from './literal_rules.mjs';

// The text with every // and /* */ comment replaced by spaces (line breaks kept, so line
// numbers stay), leaving string and character literals, raw strings included, as they are.
export function blankComments(text) {
  let out = '';
  let i = 0;
  const n = text.length;
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  while (i < n) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      let end = text.indexOf('\n', i);
      if (end < 0) end = n;
      out += blank(text.slice(i, end));
      i = end;
    } else if (c === '/' && next === '*') {
      let end = text.indexOf('*/', i + 2);
      end = end < 0 ? n : end + 2;
      out += blank(text.slice(i, end));
      i = end;
    } else if (c === 'R' && next === '"' && !/[A-Za-z0-9_]/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + 2);
      const delimiter = text.slice(i + 2, open);
      const close = text.indexOf(`)${delimiter}"`, open);
      const end = close < 0 ? n : close + delimiter.length + 2;
      out += text.slice(i, end);
      i = end;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < n && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

function walk(root, dir = root, found = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) walk(root, path, found);
    else found.push(relative(root, path));
  }
  return found.sort();
}

// Findings of `rules` over the files under `root`: [{ rule, path, line, text }].
export function checkTree(root, rules = kRules) {
  const findings = [];
  const files = walk(root);
  for (const rule of rules) {
    const allowed = new Set(rule.allow ?? []);
    const pattern = new RegExp(rule.pattern.source, rule.pattern.flags.includes('g') ? rule.pattern.flags : `${rule.pattern.flags}g`);
    for (const path of files) {
      if (!rule.files.test(path) || allowed.has(path)) continue;
      const original = readFileSync(join(root, path), 'utf8');
      const code = blankComments(original);
      const lines = original.split('\n');
      for (const match of code.matchAll(pattern)) {
        const line = code.slice(0, match.index).split('\n').length;
        findings.push({ rule: rule.name, path, line, text: lines[line - 1].trim() });
      }
    }
  }
  return findings;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const root = process.argv[2];
  if (!root) {
    console.error('usage: node check_literals.mjs <root>');
    process.exit(2);
  }
  const findings = checkTree(root);
  for (const f of findings) console.error(`${f.rule}: ${f.path}:${f.line}: ${f.text}`);
  if (findings.length > 0) process.exit(1);
  console.log(`${kRules.length} literal rules hold in ${root}`);
}
