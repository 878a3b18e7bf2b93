// Reads every #include "..." under a source folder and fails on an edge that goes up the
// tiers or sideways between two folders of one tier. Usage:
//   node check_tiers.mjs <src-dir> "<tier 0 folders>" "<tier 1 folders>" ...
// bottom up, folders of one tier separated by spaces ("." is the folder itself). An include
// that names no known folder is a file beside the includer, or a header of a library the
// tree links (json/, base/, model_runtime/ ...), and is not checked.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const [srcDir, ...tierArgs] = process.argv.slice(2);
if (!srcDir || tierArgs.length === 0) {
  console.error('usage: check_tiers.mjs <src-dir> "<folders>" ...');
  process.exit(2);
}
const tierOf = new Map();
tierArgs.forEach((arg, level) => arg.split(/\s+/).filter(Boolean).forEach((f) => tierOf.set(f, level)));

function* walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* walk(path);
    else if (/\.(h|cpp|inc)$/.test(name)) yield path;
  }
}

const folderOf = (rel) => (rel.includes('/') ? rel.split('/')[0] : '.');
const problems = [];
let edges = 0;
for (const file of walk(srcDir)) {
  const rel = relative(srcDir, file).split(sep).join('/');
  const from = folderOf(rel);
  if (!tierOf.has(from)) {
    problems.push(`${rel}: folder "${from}" has no tier`);
    continue;
  }
  for (const m of readFileSync(file, 'utf8').matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const target = m[1];
    if (!target.includes('/')) {
      // A bare name must be a file beside the includer, never one of another folder.
      if (!existsSync(join(file, '..', target))) problems.push(`${rel}: includes "${target}" without its folder`);
      continue;
    }
    const to = folderOf(target);
    if (!tierOf.has(to) || !existsSync(join(srcDir, target))) continue;  // a linked library's header
    if (to === from) continue;
    edges += 1;
    const up = tierOf.get(to) > tierOf.get(from);
    const side = tierOf.get(to) === tierOf.get(from);
    if (up || side) problems.push(`${rel}: includes "${target}" (${from} -> ${to} ${up ? 'goes up' : 'is sideways within a tier'})`);
  }
}

if (problems.length) {
  console.error(problems.join('\n'));
  console.error(`\n${problems.length} include edge(s) break the tiers`);
  process.exit(1);
}
console.log(`tiers ok: ${edges} cross-folder includes checked`);
