// The include check of every deliverable: reads each #include of a source folder and fails
// when an edge between its folders breaks the tiers. Usage:
//   node check_tiers.mjs <src-dir> [--sideways <file>] [--external <dir>]... [--public <root> <map>]...
//     [--reach <dir> "<folders>"]... "<tier 0 folders>" ...
// Tiers come bottom up, the folders of one tier separated by spaces ("." is <src-dir> itself,
// a folder's subfolders belong to it). A folder may include its own files and those of any
// lower tier; between two folders of one tier only the edges listed in the sideways file
// ("a -> b" a line, "#" starts a comment), which must not form a cycle. Headers found under an
// --external root (a library the tree links, such as libs/core/src) may be included from
// every tier. The headers under a --public root (the deliverable's own public headers, kept
// apart from its sources) each belong to the tier folder the map gives them, one
// "<path under the root> <folder>" a line: an include of one is an edge to that folder, and
// the headers themselves are checked as files of their folders. The headers under a --reach
// directory (another library's private headers) may be included only from the folders listed
// with it. Fails, naming the file and line, on: an include that goes up; an unlisted
// sideways one; a cycle among the listed edges; a project header included with angle
// brackets (which a reader takes for a system header); a source folder in no tier; a tier
// folder that does not exist; a quoted include found in no folder the check knows; a public
// header in no tier; a private header reached from a folder not listed for it.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const usage =
  'usage: check_tiers.mjs <src-dir> [--sideways <file>] [--external <dir>]... [--public <root> <map>]... ' +
  '[--reach <dir> "<folders>"]... "<tier 0 folders>" "<tier 1 folders>" ...';

// The options of one check, or { error } for a command line that cannot be read.
export function parseArgs(argv) {
  const options = { srcDir: null, sidewaysFile: null, externals: [], publics: [], reaches: [], tiers: [] };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--public' || arg === '--reach') {
      const [first, second] = argv.slice(i + 1, i + 3);
      if (second === undefined) return { error: arg === '--public' ? '--public needs a root and a map' : '--reach needs a directory and its folders' };
      if (arg === '--public') options.publics.push({ root: first, map: second });
      else options.reaches.push({ dir: first, folders: second.split(/\s+/).filter(Boolean) });
      i += 2;
    } else if (arg === '--sideways' || arg === '--external') {
      const value = argv[i + 1];
      if (value === undefined) return { error: `${arg} needs a path` };
      if (arg === '--sideways') options.sidewaysFile = value;
      else options.externals.push(value);
      i += 1;
    } else if (options.srcDir === null) {
      options.srcDir = arg;
    } else {
      options.tiers.push(arg.split(/\s+/).filter(Boolean));
    }
  }
  if (options.srcDir === null || options.tiers.length === 0) return { error: usage };
  return options;
}

const sourceFile = /\.(h|hh|hpp|c|cc|cpp|inc)$/;

function* walk(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* walk(path);
    else if (sourceFile.test(name)) yield path;
  }
}

const toSlash = (path) => path.split(sep).join('/');
const folderOf = (rel) => (rel.includes('/') ? rel.split('/')[0] : '.');
const isFile = (path) => existsSync(path) && statSync(path).isFile();
const isDir = (path) => existsSync(path) && statSync(path).isDirectory();

// Every include line of a file: { line, angle, target }.
export function includesOf(text) {
  const found = [];
  text.split('\n').forEach((lineText, index) => {
    const m = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/.exec(lineText);
    if (m) found.push({ line: index + 1, angle: m[1] === '<', target: m[2] });
  });
  return found;
}

// The listed sideways edges: { edges: [{ from, to, line }], problems }.
export function readSideways(path) {
  const edges = [];
  const problems = [];
  readFileSync(path, 'utf8').split('\n').forEach((raw, index) => {
    const text = raw.replace(/#.*/, '').trim();
    if (!text) return;
    const m = /^(\S+)\s*->\s*(\S+)$/.exec(text);
    if (m) edges.push({ from: m[1], to: m[2], line: index + 1 });
    else problems.push(`${path}:${index + 1}: "${text}" is not an edge written "a -> b"`);
  });
  return { edges, problems };
}

// The map of public headers: { entries: [{ header, folder, line }], problems }.
export function readPublicMap(path) {
  const entries = [];
  const problems = [];
  readFileSync(path, 'utf8').split('\n').forEach((raw, index) => {
    const text = raw.replace(/#.*/, '').trim();
    if (!text) return;
    const m = /^(\S+)\s+(\S+)$/.exec(text);
    if (m) entries.push({ header: m[1], folder: m[2], line: index + 1 });
    else problems.push(`${path}:${index + 1}: "${text}" is not a line written "<header> <tier folder>"`);
  });
  return { entries, problems };
}

// The cycles of a graph given as a Map from a node to its successors, each as its node list
// (first node repeated at the end), each reported once.
export function findCycles(graph) {
  const cycles = [];
  const state = new Map();  // 1 on the current path, 2 done
  const path = [];
  const visit = (node) => {
    state.set(node, 1);
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 1) cycles.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, 2);
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return cycles;
}

// Runs the check: { problems: [string], notes: [string], edges: number }.
export function checkTiers({ srcDir, sidewaysFile, externals, publics = [], reaches = [], tiers }) {
  const problems = [];
  const notes = [];
  const tierOf = new Map();
  tiers.forEach((folders, level) => folders.forEach((folder) => {
    if (tierOf.has(folder)) problems.push(`folder "${folder}" is given two tiers (${tierOf.get(folder)} and ${level})`);
    else tierOf.set(folder, level);
  }));
  for (const folder of tierOf.keys()) {
    if (!existsSync(join(srcDir, folder))) problems.push(`tier folder "${folder}" does not exist in ${srcDir}`);
  }

  // The sideways list: every edge within one tier, the whole list free of cycles.
  const listed = new Map();  // "a -> b" => line
  if (sidewaysFile && !isFile(sidewaysFile)) {
    problems.push(`the sideways list ${sidewaysFile} does not exist`);
  } else if (sidewaysFile) {
    const read = readSideways(sidewaysFile);
    problems.push(...read.problems);
    const graph = new Map();
    for (const { from, to, line } of read.edges) {
      const where = `${sidewaysFile}:${line}`;
      const key = `${from} -> ${to}`;
      if (!tierOf.has(from) || !tierOf.has(to)) {
        problems.push(`${where}: "${key}" names a folder in no tier ("${tierOf.has(from) ? to : from}")`);
      } else if (tierOf.get(from) !== tierOf.get(to)) {
        problems.push(`${where}: "${key}" is not sideways (tier ${tierOf.get(from)} -> tier ${tierOf.get(to)})`);
      } else if (listed.has(key)) {
        problems.push(`${where}: "${key}" is listed twice (first on line ${listed.get(key)})`);
      } else {
        listed.set(key, line);
        if (!graph.has(from)) graph.set(from, []);
        graph.get(from).push(to);
      }
    }
    for (const cycle of findCycles(graph)) {
      const lines = cycle.slice(1).map((to, i) => listed.get(`${cycle[i]} -> ${to}`)).join(', ');
      problems.push(`${sidewaysFile}: the sideways edges form a cycle ${cycle.join(' -> ')} (lines ${lines})`);
    }
  }

  // The public headers: each file under a root with the tier folder its map gives it.
  const publicFolder = new Map();  // absolute path => folder
  const mapLines = new Set();  // the absolute paths the maps name, rightly or not
  const mapped = [];  // the roots whose map could be read
  for (const { root, map } of publics) {
    if (!isDir(root)) {
      problems.push(`the public root ${root} does not exist`);
      continue;
    }
    if (!isFile(map)) {
      problems.push(`the map of public headers ${map} does not exist`);
      continue;
    }
    mapped.push({ root, map });
    const read = readPublicMap(map);
    problems.push(...read.problems);
    const seen = new Map();  // header => line
    for (const { header, folder, line } of read.entries) {
      const where = `${map}:${line}`;
      const path = resolve(root, header);
      mapLines.add(path);
      if (seen.has(header)) problems.push(`${where}: "${header}" is listed twice (first on line ${seen.get(header)})`);
      else if (!tierOf.has(folder)) problems.push(`${where}: "${header}" is given a folder in no tier ("${folder}")`);
      else if (!isFile(path)) problems.push(`${where}: "${header}" is no file under ${root}`);
      else publicFolder.set(path, folder);
      if (!seen.has(header)) seen.set(header, line);
    }
  }
  for (const { dir, folders } of reaches) {
    if (!isDir(dir)) problems.push(`the private headers' directory ${dir} does not exist`);
    for (const folder of folders) {
      if (!tierOf.has(folder)) problems.push(`folder "${folder}" may reach ${dir} but is in no tier`);
    }
  }

  // Where a quoted include of a file is found: { folder } inside the source folder,
  // { public, folder } under a public root (folder undefined for a header the map leaves
  // out), { reach } under a --reach directory, { external: true } under an external root, or
  // null. `home` is the public root of a public header, null for a file of the source folder.
  const underPublic = (path) => ({ public: path, folder: publicFolder.get(path) });
  const locate = (file, target, home) => {
    const beside = resolve(dirname(file), target);
    if (isFile(beside)) {
      const rel = toSlash(relative(home ?? srcDir, beside));
      if (!rel.startsWith('../')) return home ? underPublic(beside) : { folder: folderOf(rel) };
    }
    if (!home && isFile(join(srcDir, target))) return { folder: folderOf(target) };
    for (const { root } of publics) {
      if (isFile(join(root, target))) return underPublic(resolve(root, target));
    }
    const reach = reaches.find(({ dir }) => isFile(join(dir, target)));
    if (reach) return { reach };
    if (externals.some((root) => isFile(join(root, target)))) return { external: true };
    // A file not written yet (a generated header) of a project folder still counts as its edge.
    const first = target.split('/')[0];
    if (!home && target.includes('/') && tierOf.has(first) && first !== '.') return { folder: first };
    return null;
  };
  const isProjectFolder = (name) => name !== '.' && name !== '..' && existsSync(join(srcDir, name)) &&
    statSync(join(srcDir, name)).isDirectory();
  // Angle brackets skip the includer's folder: a bare name is the project's only if it sits in
  // the source folder itself (<yaml.h> beside formats/yaml.h is the library's). A public or a
  // private header in angle brackets would slip past the tiers as well.
  const isProjectHeader = (target) =>
    (target.includes('/') ? isProjectFolder(target.split('/')[0]) : isFile(join(srcDir, target))) ||
    publics.some(({ root }) => isFile(join(root, target))) || reaches.some(({ dir }) => isFile(join(dir, target)));
  const mayReach = (folders) => (folders.length
    ? `which only ${folders.map((folder) => `"${folder}"`).join(', ')} may include` : 'which no folder may include');

  const used = new Set();
  let edges = 0;
  // The includes of one file of folder `from` (a public header counts as a file of its folder).
  const checkIncludes = (file, from, home) => {
    for (const { line, angle, target } of includesOf(readFileSync(file, 'utf8'))) {
      const where = `${file}:${line}`;
      if (angle) {
        if (isProjectHeader(target)) problems.push(`${where}: includes <${target}> with angle brackets; a project header is included as "${target}"`);
        continue;
      }
      const found = locate(file, target, home);
      if (found === null) {
        problems.push(home
          ? `${where}: includes "${target}", found neither under ${home} nor under an external root`
          : `${where}: includes "${target}", found neither in ${srcDir} nor under an external root`);
        continue;
      }
      if (found.reach) {
        if (!found.reach.folders.includes(from)) {
          problems.push(`${where}: includes "${target}": "${from}" reaches a private header of ${found.reach.dir}, ` +
            mayReach(found.reach.folders));
        }
        continue;
      }
      if (found.external || found.folder === from) continue;
      if (found.folder === undefined) continue;  // reported once as a public header in no tier
      const to = found.folder;
      edges += 1;
      if (!tierOf.has(to)) continue;  // reported once as a folder in no tier
      const key = `${from} -> ${to}`;
      if (tierOf.get(to) > tierOf.get(from)) {
        problems.push(`${where}: includes "${target}": ${key} goes up (tier ${tierOf.get(from)} -> tier ${tierOf.get(to)})`);
      } else if (tierOf.get(to) === tierOf.get(from)) {
        if (listed.has(key)) used.add(key);
        else problems.push(`${where}: includes "${target}": ${key} is sideways within tier ${tierOf.get(from)} and ${sidewaysFile ? `not listed in ${sidewaysFile}` : 'no sideways edges are listed'}`);
      }
    }
  };

  const untiered = new Set();
  for (const file of walk(srcDir)) {
    const rel = toSlash(relative(srcDir, file));
    const from = folderOf(rel);
    if (!tierOf.has(from)) {
      if (!untiered.has(from)) problems.push(`${file}:1: folder "${from}" is in no tier (add it to the tier list)`);
      untiered.add(from);
      continue;
    }
    checkIncludes(file, from, null);
  }
  for (const { root, map } of mapped) {
    for (const file of walk(root)) {
      const folder = publicFolder.get(resolve(file));
      if (folder === undefined && mapLines.has(resolve(file))) continue;  // its map line is the problem
      if (folder === undefined) {
        problems.push(`${file}:1: "${toSlash(relative(root, file))}" is a public header in no tier (add it to ${map})`);
        continue;
      }
      checkIncludes(file, folder, root);
    }
  }
  for (const [key, line] of listed) {
    if (!used.has(key)) notes.push(`${sidewaysFile}:${line}: "${key}" is listed but no include uses it`);
  }
  return { problems, notes, edges };
}

function main(argv) {
  const options = parseArgs(argv);
  if (options.error) {
    console.error(options.error);
    return 2;
  }
  options.srcDir = resolve(options.srcDir);
  options.publics = options.publics.map(({ root, map }) => ({ root: resolve(root), map }));
  const { problems, notes, edges } = checkTiers(options);
  for (const note of notes) console.log(`note: ${note}`);
  if (problems.length) {
    console.error(problems.join('\n'));
    console.error(`\n${problems.length} problem(s) with the tiers of ${options.srcDir}`);
    return 1;
  }
  console.log(`tiers ok: ${edges} cross-folder includes checked in ${options.srcDir}`);
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
