// A replace across the book through `execute`, as a host sends it, on a novel built through
// requests (novel_project.mjs), beside the bare file work it implies in the same run: for each
// chapter that changes, read it, replace, write a temporary, fsync it, rename it over the
// chapter and fsync the folder. Two sizes show how it grows with the chapters changed. Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node book_replace_bench.mjs [chapters...]
// (CHAPTERS_WORDS sets the words per chapter, ROUNDS the rounds; "--smoke" the smallest form).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { buildNovel } from './novel_project.mjs';

const require = createRequire(import.meta.url);
const { LocalDataSession } = require(path.resolve(process.env.FABLEWICK_DATA_ADDON));
const smoke = process.argv[2] === '--smoke';
const sizes = smoke ? [4] : (process.argv.length > 2 ? process.argv.slice(2).map(Number) : [30, 300]);
const words = smoke ? 600 : Number(process.env.CHAPTERS_WORDS || 3333);
const rounds = smoke ? 1 : Number(process.env.ROUNDS || 5);

function bareReplace(files, from, to) {
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    if (!text.includes(from)) continue;
    const tmp = file + '.tmp';
    const fd = fs.openSync(tmp, 'w');
    fs.writeSync(fd, text.split(from).join(to));
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(tmp, file);
    const dir = fs.openSync(path.dirname(file), 'r');
    fs.fsyncSync(dir);
    fs.closeSync(dir);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The request thread's CPU time in ms (the main thread's, where `execute` runs), 0 where the
// kernel does not keep it.
const requestThreadCpuMs = () => {
  try {
    return Number(fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  } catch {
    return 0;
  }
};
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
for (const chapters of sizes) {
  const session = new LocalDataSession();
  const novel = buildNovel(session, { chapters, words });
  // The bare work runs on a copy of the chapters, so both see the same files.
  const copy = novel.root + '-bare';
  fs.cpSync(path.join(novel.root, 'chapters'), copy, { recursive: true });
  const files = [];
  for (const e of fs.readdirSync(copy, { withFileTypes: true, recursive: true }))
    if (e.isFile() && e.name.endsWith('.md')) files.push(path.join(e.parentPath, e.name));
  const replace = (query, replacement) => novel.source('search', { operation: 'replace', input: {
    query, replacement, options: { caseSensitive: true, wholeWord: false, scope: ['chapter'] }, locale: 'en' } });
  const ours = [], bare = [], cpu = [];
  for (let r = 0; r < rounds; r++) {
    const [from, to] = r % 2 ? ['softly', 'quietly'] : ['quietly', 'softly'];
    let t0 = performance.now();
    bareReplace(files, from, to);
    bare.push(performance.now() - t0);
    t0 = performance.now();
    const c0 = requestThreadCpuMs();
    const reply = replace(from, to);
    ours.push(performance.now() - t0);
    cpu.push(requestThreadCpuMs() - c0);
    if (reply.result.touched !== chapters || reply.result.errors.length !== 0)
      throw new Error(`touched ${reply.result.touched} of ${chapters}: ${JSON.stringify(reply.result.errors).slice(0, 300)}`);
  }
  const o = median(ours), b = median(bare);
  console.log(`${chapters} chapters of ${words} words changed, median of ${rounds}, load ${load()}: ` +
    `replace ${o.toFixed(0)} ms, bare ${b.toFixed(0)} ms, ${(o / b).toFixed(2)}x bare, ` +
    `${(o / chapters).toFixed(2)} ms per chapter`);
  console.log(`  each round's ratio to the bare work: ${ours.map((t, i) => (t / bare[i]).toFixed(2)).join(' ')}; ` +
    `request-thread CPU ${(median(cpu) / chapters).toFixed(2)} ms per chapter`);
  fs.rmSync(copy, { recursive: true, force: true });
  fs.rmSync(novel.root, { recursive: true, force: true });
}
