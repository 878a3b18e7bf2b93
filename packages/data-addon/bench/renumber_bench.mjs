// Renumbering through `execute` from JavaScript, as a host sends it, on a novel built through
// requests (novel_project.mjs) whose chapters are all embedded: a chapter moved to another
// volume and back (chapterOrganization read, move, then documentStructure reorder), two
// chapters swapped and swapped back, a chapter deleted through the history steps and its
// deletion undone, and the re-sync after a move (chapterSyncAll, then a plan and a commit of
// every chapter it lists; nothing needs a new embedding). Beside them in the same run, the bare
// work of the move: every renumbered chapter file written again, flushed and renamed into place. With
// FABLEWICK_DATA_ADDON_BASE set, the same rounds run with that build too, child processes of the
// two builds alternating, so both are compared under the same load. Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node renumber_bench.mjs [chapters]
// (CHAPTERS_WORDS sets the words per chapter, ROUNDS the rounds per child, PAIRS the children of
// each build, DIM the embedding size).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { buildNovel } from './novel_project.mjs';

const require = createRequire(import.meta.url);
const smoke = process.argv[2] === '--smoke';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function run(addon, chapters, words, rounds, dim) {
  const { LocalDataSession } = require(path.resolve(addon));
  const session = new LocalDataSession();
  const novel = buildNovel(session, { chapters, words });
  const { source, execute } = novel;
  const vectorScope = { kind: 'vectors', directory: path.join(novel.root, '.fablewick-workspace/indexes/lancedb'),
    embedding: { model: 'bench', dim } };
  const project = (operation, input) => {
    const reply = execute({ operation: 'project', action: { operation, input } });
    if (!reply.ok) throw new Error(`${operation}: ${JSON.stringify(reply).slice(0, 400)}`);
    return reply.value;
  };
  const models = execute({ operation: 'models', action: { operation: 'initializeProjectEmbedding',
    input: { modelId: 'bench', updatedAt: 1 } } });
  if (!models.ok) throw new Error(JSON.stringify(models));
  let seed = 7;
  const random = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 31) - 1;
  // Plans and commits one chapter; answers how many chunks the plan asked to embed.
  const sync = (chapterId) => {
    const plan = project('chapterSyncPlan', { chapterId, model: 'bench', vectorScope });
    const items = [];
    for (const batch of plan.batches)
      for (const input of batch)
        items.push({ chunkIndex: input.chunkIndex, embedding: Array.from({ length: dim }, random) });
    project('chapterSyncCommit', { chapterId, sourceHash: plan.sourceHash, model: 'bench', vectorScope, items });
    return items.length;
  };
  const stale = () => project('chapterSyncAll', { model: 'bench', vectorScope }).chapterIds;
  for (const id of stale()) sync(id);
  if (stale().length !== 0) throw new Error('still stale after the first sync');

  const read = () => source('chapterOrganization', { operation: 'read', input: { locale: 'en' } });
  const reorder = (tree) => {
    const reply = source('documentStructure', { operation: 'reorder',
      input: { section: 'chapters', tree, locale: 'en' } });
    if (reply.ok !== true) throw new Error(`reorder: ${JSON.stringify(reply).slice(0, 300)}`);
    return reply;
  };
  // Moves one chapter as a host does: the listing, the move on it, the new tree applied.
  const move = (chapterId, targetVolumePath, position) => {
    const snapshot = read();
    // The move needs no project: it is sent without a scope.
    const reply = JSON.parse(session.execute(JSON.stringify({ command: { operation: 'source', action: {
      operation: 'chapterOrganization', input: { operation: 'move', input: { snapshot,
        input: { items: [{ kind: 'chapter', chapterId }], position, targetVolumePath } } } } } })));
    if (!reply.ok) throw new Error(`move: ${JSON.stringify(reply).slice(0, 300)}`);
    return reorder(reply.value);
  };
  const history = (operation, input) => source('documentHistory', { operation, input });
  const chapterAt = (snapshot, n) => snapshot.items.filter((i) => i.kind === 'chapter')[n];
  const perVolume = Math.ceil(chapters / 3);

  const times = { move: [], swap: [], deleteUndo: [], resync: [], bare: [], bareDelete: [], leastDelete: [] };
  let listed = 0;
  for (let r = 0; r < rounds; r++) {
    // The first chapter of the first volume to the start of the third, and back: the chapters
    // of the first two volumes each get a new number, heading and file name twice.
    const first = read();
    const mover = chapterAt(first, 0);
    let t0 = performance.now();
    move(mover.chapterId, 'Volume 3', { type: 'start' });
    times.move.push(performance.now() - t0);
    // The re-sync after the move: every renumbered chapter has a new heading, no new text.
    t0 = performance.now();
    const ids = stale();
    for (const id of ids) if (sync(id) !== 0) throw new Error('a re-sync asked for an embedding');
    times.resync.push(performance.now() - t0);
    listed = ids.length;
    move(mover.chapterId, 'Volume 1', { type: 'start' });
    for (const id of stale()) sync(id);

    // Two neighbouring chapters of the middle volume trade places (two renumbered).
    const before = read();
    const at = perVolume + Math.min(10, perVolume - 2);
    const a = chapterAt(before, at), b = chapterAt(before, at + 1);
    t0 = performance.now();
    move(b.chapterId, 'Volume 2', { type: 'before', item: { kind: 'chapter', chapterId: a.chapterId } });
    times.swap.push(performance.now() - t0);
    move(a.chapterId, 'Volume 2', { type: 'before', item: { kind: 'chapter', chapterId: b.chapterId } });

    // A chapter of the first volume deleted through the history steps, then the deletion undone:
    // every chapter after it is renumbered twice.
    const victim = chapterAt(read(), 5).chapterId;
    t0 = performance.now();
    const plan = history('prepareDelete', { section: 'chapters', docIds: [victim], locale: 'en' });
    for (const p of plan.deletion.relativePaths) fs.rmSync(path.join(novel.root, p));
    const done = history('finishDelete', { plan, locale: 'en' });
    const restored = history('restore', { section: 'chapters', receipt: done.receipt, locale: 'en' });
    times.deleteUndo.push(performance.now() - t0);
    if (restored.ok === false) throw new Error(`restore: ${JSON.stringify(restored).slice(0, 300)}`);
    for (const id of stale()) sync(id);

    // The bare work of the move: every chapter of the first two volumes (those it renumbers)
    // read, written again under a temporary name and flushed, renamed over itself, and each
    // folder flushed once. It runs on a copy, so the project's own files keep their times.
    const copy = novel.root + '-bare';
    fs.rmSync(copy, { recursive: true, force: true });
    const folders = ['Volume 1', 'Volume 2'].map((v) => {
      fs.cpSync(path.join(novel.root, 'chapters', v), path.join(copy, v), { recursive: true });
      return path.join(copy, v);
    });
    t0 = performance.now();
    for (const folder of folders) {
      for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.md'))) {
        const file = path.join(folder, name), temporary = path.join(folder, '.bare-' + name);
        const text = fs.readFileSync(file);
        const fd = fs.openSync(temporary, 'w');
        fs.writeSync(fd, text);
        fs.fsyncSync(fd);
        fs.closeSync(fd);
        fs.renameSync(temporary, file);
      }
      const dir = fs.openSync(folder, 'r');
      fs.fsyncSync(dir);
      fs.closeSync(dir);
    }
    times.bare.push(performance.now() - t0);
    fs.rmSync(copy, { recursive: true, force: true });

    // The bare work of the delete and undo, on a copy of every volume: each chapter after the
    // deleted one (those it renumbers) given a new name twice, each folder flushed once a pass.
    // Rewritten: read, written under a temporary name and flushed, renamed to its new name and
    // the old name removed, as this build's file layout asks. At the least: only renamed, its
    // heading's first bytes written over in place and flushed, which no crash-safe renumbering
    // of these files could do with less.
    for (const [kind, rewrite] of [['bareDelete', true], ['leastDelete', false]]) {
      fs.rmSync(copy, { recursive: true, force: true });
      const volumes = ['Volume 1', 'Volume 2', 'Volume 3'].map((v) => {
        fs.cpSync(path.join(novel.root, 'chapters', v), path.join(copy, v), { recursive: true });
        return path.join(copy, v);
      });
      const renumbered = volumes.flatMap((folder) => fs.readdirSync(folder).filter((n) => n.endsWith('.md')).sort()
        .map((name) => [folder, name])).slice(6);
      t0 = performance.now();
      for (const prefix of ['n-', '']) {
        for (const [folder, name] of renumbered) {
          const from = path.join(folder, prefix === '' ? 'n-' + name : name), to = path.join(folder, prefix + name);
          if (rewrite) {
            const text = fs.readFileSync(from);
            const temporary = path.join(folder, '.bare-' + name);
            const fd = fs.openSync(temporary, 'w');
            fs.writeSync(fd, text);
            fs.fsyncSync(fd);
            fs.closeSync(fd);
            fs.renameSync(temporary, to);
            fs.rmSync(from);
          } else {
            fs.renameSync(from, to);
            const fd = fs.openSync(to, 'r+');
            const head = Buffer.alloc(16);
            fs.readSync(fd, head, 0, head.length, 0);
            fs.writeSync(fd, head, 0, head.length, 0);
            fs.fsyncSync(fd);
            fs.closeSync(fd);
          }
        }
        for (const folder of volumes) {
          const dir = fs.openSync(folder, 'r');
          fs.fsyncSync(dir);
          fs.closeSync(dir);
        }
      }
      times[kind].push(performance.now() - t0);
    }
    fs.rmSync(copy, { recursive: true, force: true });
  }
  fs.rmSync(novel.root, { recursive: true, force: true });
  const out = { listed, samples: times };
  for (const [k, v] of Object.entries(times)) out[k] = median(v);
  return out;
}

const self = fileURLToPath(import.meta.url);
if (process.argv[2] === '--child') {
  const [, , , addon, chapters, words, rounds, dim] = process.argv;
  console.log(JSON.stringify(run(addon, Number(chapters), Number(words), Number(rounds), Number(dim))));
  process.exit(0);
}

const chapters = smoke ? 9 : Number(process.argv[2] || 300);
const words = smoke ? 200 : Number(process.env.CHAPTERS_WORDS || 3333);
const rounds = smoke ? 1 : Number(process.env.ROUNDS || 2);
const dim = smoke ? 8 : Number(process.env.DIM || 1024);
// With a base build, PAIRS child runs of each build alternate (base, this, base, this ...), so
// both meet the same spells of load; each child reports its own rounds.
const pairs = smoke ? 1 : Number(process.env.PAIRS || 3);
const builds = [['this build', process.env.FABLEWICK_DATA_ADDON]];
if (process.env.FABLEWICK_DATA_ADDON_BASE) builds.unshift(['base build', process.env.FABLEWICK_DATA_ADDON_BASE]);
const kinds = ['move', 'swap', 'deleteUndo', 'resync', 'bare', 'bareDelete', 'leastDelete'];
const collected = new Map(builds.map(([name]) => [name, { listed: 0, loads: [], ...Object.fromEntries(kinds.map((k) => [k, []])) }]));
for (let p = 0; p < (builds.length > 1 ? pairs : 1); p++) {
  for (const [name, addon] of builds) {
    const text = execFileSync(process.execPath, [self, '--child', addon, String(chapters), String(words), String(rounds),
      String(dim)], { env: process.env, encoding: 'utf8', maxBuffer: 1 << 26 });
    const r = JSON.parse(text.trim().split('\n').pop());
    const c = collected.get(name);
    c.listed = r.listed;
    c.loads.push(load().split(' ')[0]);
    for (const k of kinds) c[k].push(...r.samples[k]);
  }
}
console.log(`${chapters} chapters of ${words} words in 3 volumes, ${dim}-value embeddings, ` +
  `medians of ${collected.values().next().value.move.length} rounds per build`);
const medians = new Map();
for (const [name, c] of collected) {
  const m = Object.fromEntries(kinds.map((k) => [k, median(c[k])]));
  // The move against the bare rewrite of the same round, in the same process.
  const againstBare = median(c.move.map((t, i) => t / c.bare[i]));
  const deleteAgainstBare = median(c.deleteUndo.map((t, i) => t / c.bareDelete[i]));
  const deleteAgainstLeast = median(c.deleteUndo.map((t, i) => t / c.leastDelete[i]));
  medians.set(name, m);
  console.log(`${name} (load ${c.loads.join(', ')}): move to another volume ${m.move.toFixed(0)} ms ` +
    `(${againstBare.toFixed(2)}x the bare rewrite of the renumbered files, ${m.bare.toFixed(0)} ms), ` +
    `swap of two ${m.swap.toFixed(0)} ms, delete and undo ${m.deleteUndo.toFixed(0)} ms ` +
    `(${deleteAgainstBare.toFixed(2)}x its bare rewrite, ${m.bareDelete.toFixed(0)} ms; ` +
    `${deleteAgainstLeast.toFixed(2)}x its renames at the least, ${m.leastDelete.toFixed(0)} ms), ` +
    `re-sync after the move ${m.resync.toFixed(0)} ms (${c.listed} listed)`);
}
if (medians.size === 2) {
  const b = medians.get('base build'), n = medians.get('this build');
  console.log(`this build against the base: move ${(n.move / b.move).toFixed(2)}x, swap ${(n.swap / b.swap).toFixed(2)}x, ` +
    `delete and undo ${(n.deleteUndo / b.deleteUndo).toFixed(2)}x, re-sync ${(n.resync / b.resync).toFixed(2)}x`);
}
