// Reads every #include "..." of the data addon's sources and fails on an edge that goes up
// the tiers, or sideways between folders of one tier unless it is listed below. Run by
// CTest; a new folder must be given a tier here before it builds.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

// Bottom up. A folder may include its own files and those of any lower tier.
const tiers = [
  ['base'],
  ['decode'],
  ['sqlite', 'file_write', 'formats', 'tokens'],
  ['journal', 'publication', 'store', 'locks'],
  ['vector_store'],
  ['request', 'session'],
  ['models', 'diagnostics', 'database', 'project_health', 'sidecar', 'references', 'outline', 'manifest', 'documents', 'project',
   'agent_session', 'vector', 'file_mutation', 'scanner', 'search', 'plotline', 'worldview', 'canvas',
   'custom_notes', 'mentions', 'reference_work', 'reference_mutation', 'reference_repair', 'reference_cleaning', 'reference_run', 'author_evidence', 'audiobook', 'history'],
  ['routing'],
  ['command', '.'],
  ['binding'],
];

// Edges between folders of one tier, each a deliberate dependency. Keep this list short:
// the folders of a tier must never form a cycle.
const sideways = new Set([
  'formats -> file_write',
  'publication -> journal',
  'publication -> store',
  'session -> request',
  'project_health -> documents',
  'documents -> manifest',
  'outline -> manifest',
  'outline -> documents',
  'documents -> sidecar',
  'documents -> file_mutation',
  'documents -> scanner',
  'database -> models',
  'search -> scanner',
  'search -> file_mutation',
  'scanner -> file_mutation',
  'scanner -> manifest',
  'search -> outline',
  'plotline -> sidecar',
  'file_mutation -> plotline',
  'documents -> plotline',
  'search -> plotline',
  'worldview -> manifest',
  'file_mutation -> worldview',
  'canvas -> sidecar',
  'file_mutation -> canvas',
  'documents -> canvas',
  'project -> file_mutation',
  'project -> canvas',
  'scanner -> project',
  'vector -> models',
  'vector -> references',
  'scanner -> mentions',
  'search -> custom_notes',
  'search -> references',
  'references -> file_mutation',
  'documents -> references',
  'reference_work -> references',
  'reference_work -> file_mutation',
  'project -> references',
  'project -> vector',
  'project -> models',
  'author_evidence -> project',
  'author_evidence -> documents',
  'author_evidence -> outline',
  'author_evidence -> plotline',
  'audiobook -> file_mutation',
  'audiobook -> manifest',
  'documents -> audiobook',
  'search -> audiobook',
  // The catalog names downloaded chapters and finds works with the shared work functions.
  'references -> reference_work',
  // The identities read the run state with the runs' own check; the runs find their work.
  'references -> reference_run',
  'reference_run -> reference_work',
  'reference_mutation -> references',
  'reference_mutation -> reference_run',
  'reference_mutation -> reference_work',
  'reference_mutation -> file_mutation',
  'reference_mutation -> manifest',
  'documents -> reference_mutation',
  'search -> reference_mutation',
  // Repair and cleaning rewrite chapters through the mutation's patch.
  'reference_repair -> references',
  'reference_repair -> reference_mutation',
  'reference_cleaning -> references',
  'reference_cleaning -> reference_mutation',
  'history -> documents',
  'history -> canvas',
  'history -> file_mutation',
  'history -> manifest',
  'history -> project',
  'history -> scanner',
  'history -> worldview',
  'history -> custom_notes',
]);

// Headers of the shared core library and of the libraries the tree links.
const external = new Set(['json', 'base/utf8.h', 'base/sha256.h', 'base/result.h', 'node/js_throw.h']);

const srcDir = process.argv[2];
// The shared core library sits below every tier: it includes nothing but its own headers.
const coreDir = process.argv[3];
const tierOf = new Map();
tiers.forEach((names, level) => names.forEach((n) => tierOf.set(n, level)));

function* walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* walk(path);
    else if (/\.(h|cpp)$/.test(name)) yield path;
  }
}

const folderOf = (rel) => (rel.includes('/') ? rel.split('/')[0] : '.');
const problems = [];
const edges = new Map();
for (const file of walk(srcDir)) {
  const rel = relative(srcDir, file).split(sep).join('/');
  const from = folderOf(rel);
  if (!tierOf.has(from)) {
    problems.push(`${rel}: folder "${from}" has no tier`);
    continue;
  }
  const text = readFileSync(file, 'utf8');
  for (const m of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const target = m[1];
    if (external.has(target) || external.has(target.split('/')[0]) && target.startsWith('json/')) continue;
    // A name without a folder is a file beside the includer.
    const to = target.includes('/') ? folderOf(target) : from;
    if (to === from) continue;
    if (!tierOf.has(to)) {
      problems.push(`${rel}: includes "${target}" from a folder with no tier`);
      continue;
    }
    const up = tierOf.get(to) > tierOf.get(from);
    const side = tierOf.get(to) === tierOf.get(from) && !sideways.has(`${from} -> ${to}`);
    if (up || side) problems.push(`${rel}: includes "${target}" (${from} -> ${to} ${up ? 'goes up' : 'is not a listed sideways edge'})`);
    edges.set(`${from} -> ${to}`, true);
  }
}

if (coreDir) {
  for (const file of walk(coreDir)) {
    const rel = relative(coreDir, file).split(sep).join('/');
    for (const m of readFileSync(file, 'utf8').matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
      const beside = join(file, '..', m[1]);
      if (!existsSync(join(coreDir, m[1])) && !existsSync(beside)) {
        problems.push(`core ${rel}: includes "${m[1]}", which is not part of the shared core`);
      }
    }
  }
}

if (problems.length) {
  console.error(problems.join('\n'));
  console.error(`\n${problems.length} include edge(s) break the tiers`);
  process.exit(1);
}
console.log(`tiers ok: ${edges.size} folder edges checked`);
