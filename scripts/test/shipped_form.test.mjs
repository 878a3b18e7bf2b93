// The shipped form, checked the way a host meets it: scripts/package.sh installs the
// deliverables of the build tree into a temporary folder outside it; every binary there must
// resolve, through ldd, only glibc, libstdc++ and libgcc outside its own folder; each addon
// loads from that folder (require and import) and the model server starts from it, with
// nothing mapped from the build tree; and a fresh npm project installs each packed addon
// from its tarball, offline, and calls it.
// Environment: FABLEWICK_BUILD (the build tree), FABLEWICK_MAKE_TEST_MODEL (its model writer).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, openSync, readSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const source = realpathSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..'));
const build = realpathSync(process.env.FABLEWICK_BUILD ?? path.join(source, 'build'));
const makeTestModel = process.env.FABLEWICK_MAKE_TEST_MODEL;
const addons = ['data-addon', 'guard-addon', 'lexical-addon', 'library-addon'];
const kSystem = /^(linux-vdso\.so|ld-linux[^/]*\.so|libc\.so|libm\.so|libmvec\.so|libdl\.so|libpthread\.so|librt\.so|libutil\.so|libresolv\.so|libanl\.so|libstdc\+\+\.so|libgcc_s\.so)/;

let work;
let dist;

before(() => {
  work = realpathSync(mkdtempSync(path.join(tmpdir(), 'fablewick-shipped-')));
  dist = path.join(work, 'dist');
  execFileSync('bash', [path.join(source, 'scripts', 'package.sh'), build, dist], { stdio: ['ignore', 'inherit', 'inherit'] });
});
after(() => rmSync(work, { recursive: true, force: true }));

const inside = (file, folder) => file === folder || file.startsWith(folder + path.sep);

// The deliverables: the binaries that are not bundled libraries.
const deliverables = () => elfFiles().filter((f) => !/\.so(\.|$)/.test(path.basename(f)));

function elfFiles() {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) { if (entry.name !== '.debug' && entry.name !== 'npm') walk(file); continue; }
      const head = Buffer.alloc(4);
      const fd = openSync(file, 'r');
      readSync(fd, head, 0, 4, 0);
      closeSync(fd);
      if (head.equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]))) out.push(file);
    }
  };
  walk(dist);
  return out;
}

// "name => path (address)" lines of ldd: [name, path or null when not found].
function resolved(file) {
  const text = execFileSync('ldd', [file], { encoding: 'utf8' });
  return text.split('\n').map((line) => line.trim().match(/^(\S+) => (not found|\S+)/)).filter(Boolean)
    .map((m) => [m[1], m[2] === 'not found' ? null : m[2]]);
}

// The files a process has mapped, from its /proc/PID/maps.
function mapped(pid) {
  return [...new Set(readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')
    .map((line) => line.split(/\s+/).slice(5).join(' ')).filter((p) => p.startsWith('/')))];
}

describe('the installed folder', () => {
  test('every binary resolves only glibc, libstdc++ and libgcc outside its folder', () => {
    // ldd of a deliverable follows its run path through the libraries it loads (libicuuc
    // finds libicudata beside the deliverable); a bundled library alone has no run path.
    const outside = new Set();
    const files = deliverables();
    assert.ok(files.some((f) => f.endsWith('data-addon.node')) && files.some((f) => f.endsWith('/model-server')));
    for (const file of files) {
      for (const [name, where] of resolved(file)) {
        assert.ok(where !== null, `${file}: ${name} not found`);
        if (inside(where, path.dirname(file))) continue;
        outside.add(name);
        assert.match(name, kSystem, `${path.relative(dist, file)} resolves ${name} at ${where}, outside its folder`);
      }
    }
    console.log(`libraries resolved outside the folders: ${[...outside].sort().join(', ')}`);
  });

  test('binaries are stripped and link their debug information', () => {
    for (const file of deliverables()) {
      const sections = execFileSync('readelf', ['-S', '-W', file], { encoding: 'utf8' });
      assert.doesNotMatch(sections, /\.debug_info|\.symtab/, `${file} is not stripped`);
      assert.match(sections, /\.gnu_debuglink/, `${file} has no debug link`);
      const debug = path.join(path.dirname(file), '.debug', `${path.basename(file)}.debug`);
      assert.ok(statSync(debug).size > 0, `${debug} missing`);
    }
  });

  test('each addon loads from it (require and import) and answers, nothing mapped from the build tree', () => {
    const script = `
      const { createRequire } = require('node:module');
      const fs = require('node:fs');
      const packages = ${JSON.stringify(path.join(dist, 'packages'))};
      const before = fs.readFileSync('/proc/self/maps', 'utf8');
      (async () => {
        const load = (name) => require(packages + '/' + name);
        const data = load('data-addon');
        const session = new data.LocalDataSession();
        const reply = JSON.parse(session.execute('{"scope": '));
        const esm = await import(packages + '/data-addon/index.mjs');
        const library = load('library-addon');
        const lexical = await import(packages + '/lexical-addon/index.mjs');
        const matcher = new lexical.ReferenceLexicalCandidateWindowMatcherSession({ locale: 'en', normalizedLabels: ['harriet'], expectedWindowCount: 1 });
        matcher.pushWindows(0, [{ catalogWindowId: 'w0', selectionOrder: 0, text: 'Harriet walked.' }]);
        const guard = load('guard-addon');
        console.log(JSON.stringify({
          tokens: esm.countTextTokens('The keeper counted the ships.'),
          same: esm.LocalDataSession === data.LocalDataSession,
          reply: reply.errorCode,
          library: JSON.parse(library.toolLibraryOperation('not json')).errorCode,
          matches: matcher.finish().matches.length,
          pressure: guard.sampleSystemMemoryPressure(),
          before,
          maps: fs.readFileSync('/proc/self/maps', 'utf8'),
        }));
      })().catch((e) => { console.error(e); process.exit(1); });`;
    const run = spawnSync(process.execPath, ['-e', script], { cwd: work, encoding: 'utf8', env: { PATH: process.env.PATH } });
    assert.equal(run.status, 0, run.stderr);
    const seen = JSON.parse(run.stdout);
    assert.ok(seen.tokens > 0);
    assert.equal(seen.same, true);
    assert.equal(seen.reply, 'local_data_invalid_request');
    assert.equal(seen.library, 'tool_package_invalid');
    assert.equal(seen.matches, 1);
    assert.ok(seen.pressure === null || ['normal', 'warning', 'critical'].includes(seen.pressure));
    const filesOf = (maps) => maps.split('\n').map((l) => l.split(/\s+/).slice(5).join(' ')).filter((p) => p.startsWith('/'));
    const files = filesOf(seen.maps);
    // What loading the addons added: their own libraries from the folder, system ones else
    // (a library node had mapped already, such as Debian's ICU for node itself, serves as is).
    const had = new Set(filesOf(seen.before));
    for (const file of files.filter((f) => !had.has(f) && /\.so(\.|$)/.test(f))) {
      if (inside(file, path.join(dist, 'packages'))) continue;
      assert.match(path.basename(file), kSystem, `loading the addons mapped ${file}`);
    }
    for (const name of addons) {
      assert.ok(files.includes(path.join(dist, 'packages', name, `${name}.node`)), `${name}.node not mapped from the installed folder`);
    }
    const fromTree = files.filter((f) => inside(f, source) || inside(f, build));
    assert.deepEqual(fromTree, [], 'mapped from the build tree');
  });

  test('the model server starts from it and loads only its own libraries and the system ones', { skip: !makeTestModel }, async () => {
    const model = path.join(work, 'model');
    execFileSync(makeTestModel, [model, '--kind', 'chat'], { stdio: 'ignore' });
    const key = randomBytes(24).toString('hex');
    const keyFile = path.join(work, 'server.key');
    writeFileSync(keyFile, key, { mode: 0o600 });
    const port = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => { const p = probe.address().port; probe.close(() => resolve(p)); });
    });
    const folder = path.join(dist, 'model-server');
    const child = spawn(path.join(folder, 'model-server'), ['--offline', '--no-webui', '--no-slots', '--host', '127.0.0.1',
      '--parallel', '1', '--model', path.join(model, 'config.json'), '--port', String(port), '--ctx-size', '512', '--api-key-file', keyFile],
    { cwd: work, stdio: ['ignore', 'ignore', 'pipe'], env: { PATH: process.env.PATH } });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      let status = 0;
      for (let i = 0; i < 600 && status !== 200; i++) {
        assert.equal(child.exitCode, null, `model-server ended at start-up: ${stderr}`);
        try {
          status = (await fetch(`http://127.0.0.1:${port}/health`, { headers: { Authorization: `Bearer ${key}` } })).status;
        } catch { await new Promise((r) => setTimeout(r, 50)); }
      }
      assert.equal(status, 200);
      for (const file of mapped(child.pid).filter((f) => /\.so(\.|$)/.test(f))) {
        if (inside(file, folder)) continue;
        assert.match(path.basename(file), kSystem, `model-server mapped ${file}`);
      }
      assert.ok(mapped(child.pid).every((f) => !inside(f, source) && !inside(f, build)));
    } finally {
      child.kill('SIGTERM');
      await exited;
    }
  });
});

describe('a fresh npm project', () => {
  test('installs each packed addon offline, requires and imports it, and calls it', () => {
    const project = path.join(work, 'host-app');
    mkdirSync(project);
    writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'host-app', version: '1.0.0', private: true }));
    const tarballs = readdirSync(path.join(dist, 'npm')).map((f) => path.join(dist, 'npm', f));
    assert.equal(tarballs.length, addons.length);
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', '--cache', path.join(work, 'npm-cache'),
      ...tarballs], { cwd: project, stdio: ['ignore', 'inherit', 'inherit'] });
    const installed = path.join(project, 'node_modules', '@fablewick', 'data-addon');
    assert.ok(existsSync(path.join(installed, 'data-addon.node')));
    assert.ok(existsSync(path.join(installed, 'index.d.ts')));
    assert.ok(!existsSync(path.join(installed, '.debug')), 'debug files were packed');
    writeFileSync(path.join(project, 'cjs.cjs'), `
      const data = require('@fablewick/data-addon');
      const library = require('@fablewick/library-addon');
      const { sampleSystemMemoryPressure } = require('@fablewick/guard-addon');
      const { ReferenceLexicalCandidateMining } = require('@fablewick/lexical-addon');
      const session = new data.LocalDataSession();
      const reply = JSON.parse(session.execute(JSON.stringify({ scope: { kind: 'project', databasePath: '/nonexistent/p.sqlite' }, command: { operation: 'rename' } })));
      let thrown;
      try { session.execute(42); } catch (e) { thrown = e.code; }
      console.log(JSON.stringify({ reply: reply.errorCode, thrown, tokens: data.countTextTokens('hello world'),
        library: JSON.parse(library.audioSettingsOperation('[')).errorCode,
        guard: typeof sampleSystemMemoryPressure, mining: typeof ReferenceLexicalCandidateMining }));`);
    writeFileSync(path.join(project, 'esm.mjs'), `
      import data, { LocalDataLane, countTextTokens } from '@fablewick/data-addon';
      import { toolLibraryOperation } from '@fablewick/library-addon';
      import { LocalModelOwnerGuard } from '@fablewick/guard-addon';
      import { ReferenceLexicalCandidateWindowMatcherSession } from '@fablewick/lexical-addon';
      const lane = new LocalDataLane();
      const answered = JSON.parse(await lane.execute('{}'));
      lane.close();
      let guardCode;
      try { new LocalModelOwnerGuard('{}', '{}'); } catch (e) { guardCode = e.code + ':' + e.message; }
      console.log(JSON.stringify({ lane: answered.response.errorCode, tokens: countTextTokens('hello world'),
        same: data.countTextTokens === countTextTokens, library: JSON.parse(toolLibraryOperation('{')).errorCode,
        guardCode, matcher: typeof ReferenceLexicalCandidateWindowMatcherSession }));`);
    const cjs = JSON.parse(execFileSync(process.execPath, ['cjs.cjs'], { cwd: project, encoding: 'utf8' }));
    assert.deepEqual(cjs, { reply: 'local_data_invalid_request', thrown: 'StringExpected', tokens: 2,
      library: 'invalid_input', guard: 'function', mining: 'function' });
    const esm = JSON.parse(execFileSync(process.execPath, ['esm.mjs'], { cwd: project, encoding: 'utf8' }));
    assert.deepEqual(esm, { lane: 'local_data_invalid_request', tokens: 2, same: true, library: 'tool_package_invalid',
      guardCode: 'GenericFailure:local_ai_model_owner_binding_invalid', matcher: 'function' });

    // The types resolve through the installed packages' exports, as a TypeScript host's do.
    writeFileSync(path.join(project, 'typed.mts'), `
      import { LocalDataSession, type DataRequest, type DataReply } from '@fablewick/data-addon';
      import { toolLibraryOperation, type LibraryReply } from '@fablewick/library-addon';
      import { ReferenceLexicalCandidateMining } from '@fablewick/lexical-addon';
      import { sampleSystemMemoryPressure } from '@fablewick/guard-addon';
      const request: DataRequest = { command: { operation: 'closeAll' } };
      const reply = JSON.parse(new LocalDataSession().execute(JSON.stringify(request))) as DataReply;
      const library = JSON.parse(toolLibraryOperation('{}')) as LibraryReply;
      export const seen = [reply.ok, library.ok, typeof ReferenceLexicalCandidateMining, sampleSystemMemoryPressure()];`);
    writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({ compilerOptions: { strict: true, noEmit: true,
      module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: [] }, files: ['typed.mts'] }));
    const tsc = spawnSync(process.execPath, [path.join(source, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', project],
      { cwd: project, encoding: 'utf8' });
    assert.equal(tsc.status, 0, tsc.stdout + tsc.stderr);
  });
});
