// The library, lexical and guard addons, one call each that shows what they are for.
// Usage: node demo/addons-demo.mjs PACKAGES_FOLDER WORK_FOLDER (the installed packages, one
// folder per addon, each loaded through its package.json as a host's require would)
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

const [addons, work] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const load = (name) => require(path.join(addons, name));
const show = (label, reply) => console.log(`${label}\n  -> ${reply}`);

console.log('== library-addon: the tool library (prompt skills packaged as small file trees)');
const library = load('library-addon');
const root = path.join(work, 'tool-library');
mkdirSync(root, { recursive: true, mode: 0o700 });
const skill = '---\nname: scene-critic\ndescription: Reads a scene and lists what slows it down\n---\n' +
  'Read the scene the writer selected and name the three sentences that slow it most.\n';
show('save a tool package (one SKILL.md)', library.toolLibraryOperation(JSON.stringify({
  root, operation: 'save', input: { files: [{ path: 'SKILL.md', content: skill }] } })));
show('list the library', library.toolLibraryOperation(JSON.stringify({ root, operation: 'read' })));

console.log('\n== lexical-addon: names and recurring terms mined from reference text');
const { ReferenceLexicalCandidateMining } = load('lexical-addon');
const cast = ['Harriet Vane', 'Peter Wimsey', 'Mervyn Bunter', 'Shrewsbury College'];
const lines = ['said that the evening was quiet', 'wrote that a letter arrived before dinner', 'thought the train was late'];
let text = '';
for (let k = 0; k < 30; k++) text += `${cast[k % cast.length]} ${lines[k % lines.length]}, and ${cast[(k * 3 + 1) % cast.length]} agreed. `;
const mining = new ReferenceLexicalCandidateMining({ locale: 'en', documents: [{ text }], excludedNormalizedLabels: [],
  maxCandidates: 5, stopwords: [], compactFunctionWords: [], backgroundAssetDirectories: [] });
const mined = await mining.run();
console.log(`mine a ${text.length}-character text for at most 5 candidates (${mining.plannedSteps} planned steps)`);
for (const c of mined.candidateHints) console.log(`  -> rank ${c.rank}: ${JSON.stringify(c.label)} (normalised ${JSON.stringify(c.normalizedLabel)})`);

console.log('\n== guard-addon: the memory-pressure level the model guard watches');
const guard = load('guard-addon');
console.log(`sampleSystemMemoryPressure() -> ${JSON.stringify(guard.sampleSystemMemoryPressure())}`);
