// An audiobook script read through `execute` with its block identities recorded
// ("commitIdentity": true) beside the same read without them, in turns in one run, at 500,
// 5,000 and 50,000 blocks, each read finding the ids recorded by the one before. Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node audiobook_identity_request_bench.mjs [blocks...]
// ("--smoke": 200 blocks, one turn). Beside each pair of reads, JSON.parse alone of the two
// reply texts: the longer reply's parse is a floor of the ratio. EDITED=1 saves the script with
// one line changed before each pair (untimed), so that neither read finds the script as the
// last read left it, as after a writer's edit.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { makeFolder, requester } from './novel_project.mjs';

const require = createRequire(import.meta.url);
const { LocalDataSession } = require(path.resolve(process.env.FABLEWICK_DATA_ADDON));
const smoke = process.argv[2] === '--smoke';
const sizes = smoke ? [200] : (process.argv.length > 2 ? process.argv.slice(2).map(Number) : [500, 5000, 50000]);
const rounds = smoke ? 1 : Number(process.env.ROUNDS || 7);
const edited = process.env.EDITED === '1';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

for (const blocks of sizes) {
  const root = makeFolder('audiobook');
  const session = new LocalDataSession();
  const r = requester(session, root);
  if (!r.execute({ operation: 'open', createIfMissing: true }).ok) throw new Error('open');
  const lines = [];
  for (let i = 0; i < blocks; i++)
    lines.push(i % 7 === 0 ? `[Anna] Line ${i} of the script, as it was read.` : i % 50 < 3 ? '[NARRATOR] Yes.' : `[NARRATOR] Line ${i} of the script, as it was read.`);
  const made = r.source('audio', { operation: 'create', input: { title: 'Night', initialContent: lines.join('\n\n') } });
  const id = made.doc?.summary?.id ?? made.summary?.id ?? made.id;
  if (typeof id !== 'string') throw new Error('no id: ' + JSON.stringify(made).slice(0, 300));
  const listed = r.source('audio', { operation: 'read', input: { id, commitIdentity: true } }).doc.blocks.length;
  if (listed !== blocks) throw new Error(`the script holds ${listed} blocks, not ${blocks}`);
  const read = (commitIdentity) => {
    const t0 = performance.now();
    const reply = r.source('audio', { operation: 'read', input: { id, commitIdentity } });
    if (reply.ok === false) throw new Error(JSON.stringify(reply).slice(0, 300));
    return performance.now() - t0;
  };
  // The bare part of the difference: the reply with identities is several times longer, and
  // JSON.parse of it alone (timed on the very reply texts, in the same turns) is the floor of
  // what the longer reply costs a host beyond the read without.
  const replyText = (commitIdentity) => session.execute(JSON.stringify({ scope: r.scope,
    command: { operation: 'source', action: { operation: 'audio', input: { operation: 'read', input: { id, commitIdentity } } } } }));
  const texts = { with: replyText(true), without: replyText(false) };
  const parse = (text) => {
    const t0 = performance.now();
    if (JSON.parse(text).ok !== true) throw new Error(text.slice(0, 300));
    return performance.now() - t0;
  };
  const withIds = [], without = [], parseWith = [], parseWithout = [];
  for (let i = 0; i < rounds; i++) {
    if (edited) {
      const line = (i * 7919 + 11) % blocks;
      lines[line] = `[NARRATOR] Line ${line} of the script, as it was edited in turn ${i}.`;
      const saved = r.source('audio', { operation: 'save', input: { id, content: lines.join('\n\n') } });
      if (saved.ok === false) throw new Error(JSON.stringify(saved).slice(0, 300));
    }
    without.push(read(false)); withIds.push(read(true));
    parseWithout.push(parse(texts.without)); parseWith.push(parse(texts.with));
  }
  const w = median(withIds), o = median(without);
  const pw = median(parseWith), po = median(parseWithout);
  console.log(`${blocks} blocks${edited ? ', each pair after an edit' : ''}, median of ${rounds}, load ${load()}: read with identities ${w.toFixed(1)} ms, without ${o.toFixed(1)} ms, ${(w / o).toFixed(2)}x`);
  console.log(`  JSON.parse alone of the reply with identities ${pw.toFixed(1)} ms (${(texts.with.length / 1e6).toFixed(1)} MB), without ${po.toFixed(1)} ms (${(texts.without.length / 1e6).toFixed(1)} MB): floor ${((o + pw - po) / o).toFixed(2)}x`);
  fs.rmSync(root, { recursive: true, force: true });
}
