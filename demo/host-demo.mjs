// A short host-style run: load the data addon the way the desktop host does, open a sample
// project in a fresh folder, send a few requests through a session and a lane, and print
// each reply. Usage: node demo/host-demo.mjs [project-folder]
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const addon = require(process.env.FABLEWICK_DATA_ADDON ?? path.join(here, '..', 'build-release', 'addons', 'data-addon.node'));

const root = process.argv[2] ?? path.join(mkdtempSync(path.join(tmpdir(), 'fablewick-demo-')), 'My Novel');
mkdirSync(path.join(root, 'chapters'), { recursive: true, mode: 0o700 });
writeFileSync(path.join(root, 'chapters', 'chapter-1.md'),
  '---\ntitle: "Chapter 1: The Lighthouse"\n---\n\nThe keeper counted the ships as they passed.\n');
const scope = { kind: 'project', databasePath: path.join(root, 'project.sqlite') };

function show(label, reply) {
  console.log(`${label}\n  -> ${reply}`);
}

const session = new addon.LocalDataSession();
const send = (request) => session.execute(JSON.stringify(request));

console.log(`project folder: ${root}\n`);
show('open the project (createIfMissing)', send({ scope, command: { operation: 'open', createIfMissing: true } }));
show('database inspect', send({ scope, command: { operation: 'database', action: { operation: 'inspect' } } }));
show('set the project embedding model', send({ scope, command: { operation: 'models', action: { operation: 'initializeProjectEmbedding', input: { modelId: 'local-embedder', updatedAt: Date.now() } } } }));
show('read it back (a shared read)', send({ scope, command: { operation: 'models', action: { operation: 'readProjectEmbedding' } } }));

const profile = { kind: 'diagnostics', profileRoot: path.join(path.dirname(root), 'profile') };
const now = Date.now();
show('record a generation in the diagnostics store', send({ scope: profile, command: { operation: 'diagnostics', action: { operation: 'insert', input: {
  completedAt: now, outcome: 'succeeded', durationMs: 1840, modelKind: 'reasoning', execution: 'local_device',
  modelId: 'local-writer', processedTokens: 912 } } } }));
show('diagnostics summary for the last 7 days', send({ scope: profile, command: { operation: 'diagnostics', action: { operation: 'summary', input: { now, rangeDays: 7 } } } }));
show('a request that is not JSON', session.execute('{"scope": '));
show('an unknown command', send({ scope, command: { operation: 'rename' } }));

const text = 'The keeper counted the ships as they passed. 灯台守は船を数えた。 🚢';
console.log(`\ncountTextTokens(${JSON.stringify(text)}) = ${addon.countTextTokens(text)}`);
const ids = addon.encodeTextTokens(text);
console.log(`encodeTextTokens -> [${Array.from(ids).join(', ')}]`);
console.log(`decodeTextTokens round trip: ${Buffer.from(addon.decodeTextTokens(ids)).toString('utf8') === text}`);

const lane = new addon.LocalDataLane();
const replies = await Promise.all([
  lane.execute(JSON.stringify({ scope, command: { operation: 'open' } })),
  lane.execute(JSON.stringify({ scope, command: { operation: 'close' } })),
]);
console.log('');
replies.forEach((r, i) => show(`lane request ${i + 1}`, r));
lane.close();
show('\ncloseAll', send({ command: { operation: 'closeAll' } }));
