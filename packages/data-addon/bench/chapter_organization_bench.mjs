// chapterOrganization read and page through `execute`, as a host calls them after open, on a
// novel built through requests (novel_project.mjs), beside the bare reading of every chapter
// file in the same run: the median of each, pages of 10 and 100 against the whole read, a
// read after one chapter was rewritten behind the project's back, and the first read of a
// fresh process right after its open. Beside them, the floor of a listing that answers only
// what is still true: one status call (lstat) for each chapter file, volume folder, the
// section folder, its manifest and its times file, made from Node in the same run. The files are left to settle first (a listing trusts
// what it learnt of a file only once the file's times lie a few seconds back), as a project
// a host opens was mostly written earlier. Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node chapter_organization_bench.mjs [chapters]
// (CHAPTERS_WORDS sets the words per chapter, ROUNDS the rounds). With
// FABLEWICK_DATA_ADDON_BEFORE=<another build's addon> the same novel is also listed by that
// build, call by call alternated with this one in the same process (and the first reads in
// alternated fresh processes), and both medians are printed side by side.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { buildNovel, requester } from './novel_project.mjs';

const require = createRequire(import.meta.url);
const { LocalDataSession } = require(path.resolve(process.env.FABLEWICK_DATA_ADDON));
const smoke = process.argv[2] === '--smoke';

// A child run: the first read of a fresh process, as a host's first call after open.
if (process.argv[2] === '--first') {
  const { execute, source } = requester(new LocalDataSession(), process.argv[3]);
  const open = execute({ operation: 'open', createIfMissing: false });
  if (!open.ok) throw new Error(JSON.stringify(open));
  const t0 = performance.now();
  source('chapterOrganization', { operation: 'read', input: { locale: 'en' } });
  console.log(performance.now() - t0);
  process.exit(0);
}

const chapters = smoke ? 6 : Number(process.argv[2] || 300);
const words = smoke ? 60 : Number(process.env.CHAPTERS_WORDS || 3333);
const rounds = smoke ? 1 : Number(process.env.ROUNDS || 15);

const build = new LocalDataSession();
const novel = buildNovel(build, { chapters, words });
// The request floor: the same page request on a project whose chapters folder is empty, so
// that what is left is the request's own path (parse, scope, locks, dispatch, reply).
const empty = buildNovel(build, { chapters: 0, volumes: 0, words });
if (!smoke) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 3000);
const session = new LocalDataSession();  // the host's session after open
const { source } = requester(session, novel.root);

function median(fn) {
  fn();
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    fn();
    samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

const files = [];
for (const e of fs.readdirSync(path.join(novel.root, 'chapters'), { withFileTypes: true, recursive: true }))
  if (e.isFile() && e.name.endsWith('.md')) files.push(path.join(e.parentPath, e.name));
const read = () => source('chapterOrganization', { operation: 'read', input: { locale: 'en' } });
const listed = read();
if (listed.chapters.length !== chapters) throw new Error(`listed ${listed.chapters.length} of ${chapters}`);
const page = (limit) => source('chapterOrganization', { operation: 'page', input: { locale: 'en', offset: 0, limit } });

const bare = median(() => { for (const f of files) fs.readFileSync(f, 'utf8'); });
// The same status calls a listing checks its kept answer with.
const chaptersDir = path.join(novel.root, 'chapters');
const witnessed = [chaptersDir, path.join(chaptersDir, '.chapters.yaml'), path.join(chaptersDir, '.documents.json')];
for (const e of fs.readdirSync(chaptersDir, { withFileTypes: true, recursive: true }))
  if (e.isDirectory()) witnessed.push(path.join(e.parentPath, e.name));
witnessed.push(...files);
const statusAll = () => { for (const f of witnessed) fs.lstatSync(f, { throwIfNoEntry: false }); };
const floor = median(statusAll);
const whole = median(read);
const page10 = median(() => page(10));
const page100 = median(() => page(100));
// One chapter rewritten by another program: the read finds it stale and reads that one.
const victim = files[Math.floor(files.length / 2)];
const original = fs.readFileSync(victim, 'utf8');
let flip = 0;
const stale = median(() => {
  fs.writeFileSync(victim, original + (flip++ % 2 ? '\nMore.\n' : '\nOther.\n'));
  const reply = read();
  if (!reply.chapters.some((c) => c.contentHash.length === 71)) throw new Error('no hash');
});
fs.writeFileSync(victim, original);
// Settled again before what follows, as the files of a project a host opens are.
if (!smoke) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 3000);
const firstSamples = [];
for (let i = 0; i < Math.max(1, Math.min(rounds, 7)); i++)
  firstSamples.push(Number(execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--first', novel.root],
    { env: process.env, encoding: 'utf8' })));
firstSamples.sort((a, b) => a - b);
const first = firstSamples[Math.floor(firstSamples.length / 2)];

const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`${chapters} chapters of ${words} words, median of ${rounds}, load ${load}`);
console.log(`bare read of every chapter file: ${bare.toFixed(2)} ms`);
console.log(`bare status of every file (${witnessed.length}): ${floor.toFixed(2)} ms`);
console.log(`chapterOrganization read:        ${whole.toFixed(2)} ms (${(whole / bare).toFixed(2)}x bare)`);
console.log(`  after one chapter rewritten:   ${stale.toFixed(2)} ms`);
console.log(`  first read of a fresh process: ${first.toFixed(2)} ms (${(first / bare).toFixed(2)}x bare)`);
console.log(`page of 10:                      ${page10.toFixed(2)} ms (${(page10 / whole).toFixed(2)}x the read, ${(page10 / floor).toFixed(2)}x the bare status)`);
console.log(`page of 100:                     ${page100.toFixed(2)} ms (${(page100 / whole).toFixed(2)}x the read, ${(page100 / floor).toFixed(2)}x the bare status)`);

const before = process.env.FABLEWICK_DATA_ADDON_BEFORE;
if (before && !smoke) {
  const Before = require(path.resolve(before)).LocalDataSession;
  const other = requester(new Before(), novel.root).source;
  const calls = {
    read: { operation: 'read', input: { locale: 'en' } },
    'page of 10': { operation: 'page', input: { locale: 'en', offset: 0, limit: 10 } },
    'page of 100': { operation: 'page', input: { locale: 'en', offset: 0, limit: 100 } },
  };
  const sides = { before: other, ours: source };
  const emptySides = { before: requester(new Before(), empty.root).source, ours: requester(session, empty.root).source };
  const samples = { floor: [], 'before request floor': [], 'ours request floor': [] };
  for (const side in sides) for (const name in calls) { sides[side]('chapterOrganization', calls[name]); samples[`${side} ${name}`] = []; }
  for (let i = 0; i < rounds * 10; i++) {
    const t0 = performance.now();
    statusAll();
    samples.floor.push(performance.now() - t0);
    for (const side of i % 2 ? ['before', 'ours'] : ['ours', 'before']) {
      const t0 = performance.now();
      emptySides[side]('chapterOrganization', calls['page of 10']);
      samples[`${side} request floor`].push(performance.now() - t0);
    }
    for (const name in calls)
      for (const side of i % 2 ? ['before', 'ours'] : ['ours', 'before']) {
        const t0 = performance.now();
        sides[side]('chapterOrganization', calls[name]);
        samples[`${side} ${name}`].push(performance.now() - t0);
      }
  }
  // A read right after one chapter was rewritten behind the project's back, each side after
  // its own rewrite.
  for (const side in sides) samples[`${side} after a rewrite`] = [];
  for (let i = 0; i < rounds; i++)
    for (const side of i % 2 ? ['before', 'ours'] : ['ours', 'before']) {
      fs.writeFileSync(victim, original + (flip++ % 2 ? '\nMore.\n' : '\nOther.\n'));
      const t0 = performance.now();
      sides[side]('chapterOrganization', calls.read);
      samples[`${side} after a rewrite`].push(performance.now() - t0);
    }
  fs.writeFileSync(victim, original);
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 3000);
  const mid = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const firsts = { before: [], ours: [] };
  for (let i = 0; i < Math.max(1, Math.min(rounds, 7)); i++)
    for (const side of i % 2 ? ['before', 'ours'] : ['ours', 'before'])
      firsts[side].push(Number(execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--first', novel.root],
        { env: { ...process.env, FABLEWICK_DATA_ADDON: side === 'before' ? before : process.env.FABLEWICK_DATA_ADDON },
          encoding: 'utf8' })));
  const loadNow = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`alternated with ${before} (${rounds * 10} rounds, load ${loadNow}): before / ours`);
  const read0 = mid(samples['before read']), read1 = mid(samples['ours read']);
  const f = mid(samples.floor);
  console.log(`  bare status of every file: ${f.toFixed(2)} ms`);
  const q0 = mid(samples['before request floor']), q1 = mid(samples['ours request floor']);
  console.log(`  request floor (page of 10 of an empty chapters folder): ${q0.toFixed(3)} / ${q1.toFixed(3)} ms`);
  for (const name in calls) {
    const b = mid(samples[`before ${name}`]), o = mid(samples[`ours ${name}`]);
    console.log(`  ${name}: ${b.toFixed(3)} / ${o.toFixed(3)} ms (${(o / b).toFixed(2)}x; of the read ${(b / read0).toFixed(2)} / ${(o / read1).toFixed(2)}; request floor + ${(b - q0).toFixed(3)} / ${(o - q1).toFixed(3)} ms)`);
  }
  const s0 = mid(samples['before after a rewrite']), s1 = mid(samples['ours after a rewrite']);
  console.log(`  read after one chapter rewritten: ${s0.toFixed(2)} / ${s1.toFixed(2)} ms (${(s1 / s0).toFixed(2)}x)`);
  const f0 = mid(firsts.before), f1 = mid(firsts.ours);
  console.log(`  first read of a fresh process after open: ${f0.toFixed(2)} / ${f1.toFixed(2)} ms (${(f1 / f0).toFixed(2)}x)`);
}
fs.rmSync(novel.root, { recursive: true, force: true });
fs.rmSync(empty.root, { recursive: true, force: true });
