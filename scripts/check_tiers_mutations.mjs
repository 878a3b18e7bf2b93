// Proves that a deliverable's include check can fail: copies its source folder (its sideways
// list, its public headers and their map) into a temporary folder, checks the copy unmodified
// (it must pass), then injects each kind of violation in turn into a real file of a fresh copy
// and expects the check to fail with that violation's message, naming the changed file. Takes
// the check's own arguments:
//   node check_tiers_mutations.mjs <src-dir> [--sideways <file>] [--external <dir>]...
//     [--public <root> <map>]... [--reach <dir> "<folders>"]... "<tier 0 folders>" ...
// A kind the tiers cannot show (an upward include with one tier, a sideways one with no tier
// of two folders, a public header with no public root) is reported as skipped; at least one
// kind must run.
import { spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, posix, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { includesOf, parseArgs, readPublicMap, readSideways } from './check_tiers.mjs';

const checker = join(dirname(fileURLToPath(import.meta.url)), 'check_tiers.mjs');

// Source files of each folder ("." the source folder itself), sorted: { sources, headers }.
function survey(srcDir) {
  const byFolder = new Map();
  const walk = (dir, folder) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path, folder ?? name);
      else if (/\.(h|hh|hpp|c|cc|cpp)$/.test(name)) {
        const key = folder ?? '.';
        if (!byFolder.has(key)) byFolder.set(key, []);
        byFolder.get(key).push(path.slice(srcDir.length + 1));
      }
    }
  };
  walk(srcDir, null);
  const pick = (folder, test) => (byFolder.get(folder) ?? []).filter((rel) => test.test(rel));
  return {
    sources: (folder) => pick(folder, /\.(c|cc|cpp)$/).concat(pick(folder, /\.(h|hh|hpp)$/)),
    headers: (folder) => pick(folder, /\.(h|hh|hpp)$/),
    headersUnder: (dir) => headersUnder(dir, ''),
  };
}

// The headers under a folder, as paths relative to it, sorted.
function headersUnder(dir, prefix) {
  const found = [];
  for (const name of readdirSync(join(dir, prefix)).sort()) {
    const rel = prefix ? `${prefix}/${name}` : name;
    if (statSync(join(dir, rel)).isDirectory()) found.push(...headersUnder(dir, rel));
    else if (/\.(h|hh|hpp)$/.test(name)) found.push(rel);
  }
  return found;
}

const isFile = (path) => { try { return statSync(path).isFile(); } catch { return false; } };

// Puts an include line after the last include of a file (or first, if it has none).
function inject(path, line) {
  const lines = readFileSync(path, 'utf8').split('\n');
  let at = 0;
  lines.forEach((text, index) => { if (/^\s*#\s*include\b/.test(text)) at = index + 1; });
  lines.splice(at, 0, line);
  writeFileSync(path, lines.join('\n'));
  return at + 1;
}

// The tier of a folder, -1 for one in no tier.
const levelOf = (tiers, folder) => tiers.findIndex((folders) => folders.includes(folder));

// Each kind: plan(model) gives what to change or a reason to skip, and the text the failure
// must hold. A change is { file, include } (an include line put into a file of the sources, or
// of the public root numbered `inPublic`), { file, moveTo } (a file copied into a new folder)
// or { file, inPublic, copyAs } (a public header copied under a new name beside itself).
const kinds = [
  {
    name: 'an include that goes up',
    expect: 'goes up',
    plan({ tiers, files }) {
      for (let low = 0; low < tiers.length; low += 1) {
        for (const from of tiers[low]) {
          const file = files.sources(from)[0];
          if (!file) continue;
          for (let high = tiers.length - 1; high > low; high -= 1) {
            for (const to of tiers[high]) {
              const header = files.headers(to)[0];
              if (header) return { file, include: `#include "${header}"` };
            }
          }
        }
      }
      return 'no folder has a header above a folder with a source';
    },
  },
  {
    name: 'a sideways include that is not listed',
    expect: 'is sideways within tier',
    plan({ tiers, files, listed }) {
      for (const folders of tiers) {
        for (const from of folders) {
          for (const to of folders) {
            if (from === to || listed.has(`${from} -> ${to}`)) continue;
            const file = files.sources(from)[0];
            const header = files.headers(to)[0];
            if (file && header) return { file, include: `#include "${header}"` };
          }
        }
      }
      return 'no tier holds two folders';
    },
  },
  {
    name: 'a cycle among the listed sideways edges',
    expect: 'form a cycle',
    plan({ tiers, files, listed }) {
      // Reverse an edge already listed, or list both directions between two folders of a tier.
      const candidates = [...listed].map((key) => key.split(' -> ').reverse());
      for (const folders of tiers) for (const a of folders) for (const b of folders) if (a < b) candidates.push([a, b]);
      for (const [from, to] of candidates) {
        const file = files.sources(from)[0];
        const header = files.headers(to)[0];
        if (!file || !header) continue;
        const edges = listed.has(`${to} -> ${from}`) ? [`${from} -> ${to}`] : [`${from} -> ${to}`, `${to} -> ${from}`];
        return { file, include: `#include "${header}"`, edges };
      }
      return 'no tier holds two folders';
    },
  },
  {
    name: 'a project header included with angle brackets',
    expect: 'with angle brackets',
    plan({ tiers, files }) {
      // A header of the file's own folder or one below it: only the brackets are wrong.
      for (let level = tiers.length - 1; level >= 0; level -= 1) {
        for (const from of tiers[level]) {
          const file = files.sources(from)[0];
          if (!file) continue;
          for (let low = level; low >= 0; low -= 1) {
            for (const to of tiers[low]) {
              const header = files.headers(to)[0];
              if (header) return { file, include: `#include <${header}>` };
            }
          }
        }
      }
      return 'no folder has a header';
    },
  },
  {
    name: 'a folder in no tier',
    expect: 'is in no tier',
    plan({ tiers, files }) {
      for (const folders of tiers) {
        for (const folder of folders) {
          const file = files.sources(folder)[0];
          if (file) return { file, moveTo: 'untiered_folder' };
        }
      }
      return 'no source file';
    },
  },
  {
    name: 'a public header that goes up',
    expect: 'goes up',
    plan({ tiers, publics }) {
      if (!publics.length) return 'no public headers are given';
      for (const [inPublic, { entries }] of publics.entries()) {
        const byLevel = entries.map((entry) => ({ ...entry, level: levelOf(tiers, entry.folder) }))
          .filter(({ level }) => level >= 0).sort((a, b) => a.level - b.level);
        const low = byLevel[0];
        const high = byLevel[byLevel.length - 1];
        if (low && high.level > low.level) return { inPublic, file: low.header, include: `#include "${high.header}"` };
      }
      return 'no public header sits in a tier above another';
    },
  },
  {
    name: 'a tier including a public header above it',
    expect: 'goes up',
    plan({ tiers, files, publics }) {
      if (!publics.length) return 'no public headers are given';
      const headers = publics.flatMap(({ entries }) => entries);
      for (let low = 0; low < tiers.length; low += 1) {
        for (const from of tiers[low]) {
          const file = files.sources(from)[0];
          if (!file) continue;
          for (let high = tiers.length - 1; high > low; high -= 1) {
            const header = headers.find(({ folder }) => tiers[high].includes(folder));
            if (header) return { file, include: `#include "${header.header}"` };
          }
        }
      }
      return 'no public header sits above a folder with a source';
    },
  },
  {
    name: 'a private header from an unlisted folder',
    expect: 'reaches a private header',
    plan({ tiers, files, srcDir, reaches }) {
      if (!reaches.length) return 'no private headers are given';
      for (const { dir, folders } of reaches) {
        // The header a listed folder does reach, or else the first one there.
        const reached = folders.flatMap((folder) => files.sources(folder))
          .flatMap((rel) => includesOf(readFileSync(join(srcDir, rel), 'utf8')))
          .find(({ angle, target }) => !angle && isFile(join(dir, target)))?.target ?? files.headersUnder(dir)[0];
        if (!reached) continue;
        for (const other of tiers.flat()) {
          const file = folders.includes(other) ? null : files.sources(other)[0];
          if (file) return { file, include: `#include "${reached}"` };
        }
      }
      return 'every folder may reach the private headers';
    },
  },
  {
    name: 'a public header in no tier',
    expect: 'a public header in no tier',
    plan({ publics }) {
      if (!publics.length) return 'no public headers are given';
      for (const [inPublic, { entries }] of publics.entries()) {
        const header = entries[0]?.header;
        if (header) return { inPublic, file: header, copyAs: posix.join(posix.dirname(header), 'untiered_header.h') };
      }
      return 'no public header';
    },
  },
];

function runCheck(args) {
  const run = spawnSync(process.execPath, [checker, ...args], { encoding: 'utf8' });
  return { status: run.status, output: `${run.stdout}${run.stderr}` };
}

function main(argv) {
  const options = parseArgs(argv);
  if (options.error) {
    console.error(options.error);
    return 2;
  }
  const srcDir = resolve(options.srcDir);
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const work = mkdtempSync(join(base, 'tier-mutations-'));
  const listed = new Set(options.sidewaysFile
    ? readSideways(options.sidewaysFile).edges.map(({ from, to }) => `${from} -> ${to}`) : []);
  const publics = options.publics.map(({ root, map }) => ({ root, map, entries: readPublicMap(map).entries }));
  const model = { tiers: options.tiers, files: survey(srcDir), srcDir, listed, publics, reaches: options.reaches };

  // A fresh copy of the sources and of the sideways list, and the check's arguments over it.
  const copy = (name) => {
    const dir = join(work, name);
    cpSync(srcDir, join(dir, 'src'), { recursive: true });
    let sideways = null;
    if (options.sidewaysFile) {
      sideways = join(dir, basename(options.sidewaysFile));
      copyFileSync(options.sidewaysFile, sideways);
    }
    // Each public root and its map, numbered in the order given.
    const publicRoots = options.publics.map(({ root, map }, index) => {
      const copied = { root: join(dir, `public-${index}`), map: join(dir, `public-${index}-${basename(map)}`) };
      cpSync(root, copied.root, { recursive: true });
      copyFileSync(map, copied.map);
      return copied;
    });
    const args = (extraSideways) => {
      const list = [join(dir, 'src')];
      if (extraSideways) {
        if (!sideways) { sideways = join(dir, 'tier-edges.txt'); writeFileSync(sideways, ''); }
        writeFileSync(sideways, `${readFileSync(sideways, 'utf8')}\n${extraSideways.join('\n')}\n`);
      }
      if (sideways) list.push('--sideways', sideways);
      for (const root of options.externals) list.push('--external', root);
      for (const { root, map } of publicRoots) list.push('--public', root, map);
      for (const { dir: reachDir, folders } of options.reaches) list.push('--reach', reachDir, folders.join(' '));
      return list.concat(options.tiers.map((folders) => folders.join(' ')));
    };
    return { dir, src: join(dir, 'src'), publicRoots, args };
  };

  let failures = 0;
  let ran = 0;
  try {
    const clean = copy('unmodified');
    const first = runCheck(clean.args());
    if (first.status !== 0) {
      console.error(`the unmodified copy fails the check (exit ${first.status}):\n${first.output}`);
      return 1;
    }
    console.log('ok: the unmodified copy passes');
    kinds.forEach((kind, index) => {
      const plan = kind.plan(model);
      if (typeof plan === 'string') {
        console.log(`skipped: ${kind.name} (${plan})`);
        return;
      }
      ran += 1;
      const target = copy(`kind-${index}`);
      const base = plan.inPublic === undefined ? target.src : target.publicRoots[plan.inPublic].root;
      let named = plan.file;
      if (plan.moveTo) {
        named = join(plan.moveTo, basename(plan.file));
        mkdirSync(join(target.src, plan.moveTo));
        copyFileSync(join(target.src, plan.file), join(target.src, named));
      } else if (plan.copyAs) {
        named = plan.copyAs;
        copyFileSync(join(base, plan.file), join(base, named));
      } else {
        named = `${plan.file}:${inject(join(base, plan.file), plan.include)}`;
      }
      const result = runCheck(target.args(plan.edges));
      const fails = result.status === 1 && result.output.includes(kind.expect) &&
        (plan.edges || result.output.includes(named));
      if (fails) {
        console.log(`ok: ${kind.name} (${plan.include ?? `copy into ${named}`} in ${plan.file}) fails the check`);
      } else {
        failures += 1;
        console.error(`NOT CAUGHT: ${kind.name} (${plan.include ?? `copy into ${named}`} in ${plan.file}): ` +
          `exit ${result.status}, expected "${kind.expect}" naming ${named}\n${result.output}`);
      }
    });
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  if (ran === 0) {
    console.error('no kind of violation could be injected');
    return 1;
  }
  return failures ? 1 : 0;
}

process.exitCode = main(process.argv.slice(2));
