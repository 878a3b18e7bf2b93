// The module's JS surface: the three exports, the reply envelope, the thrown conversion
// errors, and every code word the host can receive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addon = require(process.env.FABLEWICK_LIBRARY_ADDON);

// Every folder handed out is removed when the run ends, so repeated runs do not fill the build tree.
const madeDirs = [];
process.on('exit', () => { for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true }); });

function tempDir() {
  const base = process.env.FABLEWICK_TEST_TMP || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  const dir = fs.mkdtempSync(path.join(base, 'library-node-'));
  madeDirs.push(dir);
  return dir;
}

const skill = (name, extra = '') => `---\nname: ${name}\ndescription: does things\n${extra}---\nBody\n`;
const tool = (req) => JSON.parse(addon.toolLibraryOperation(JSON.stringify(req)));
const audio = (req) => JSON.parse(addon.audioSettingsOperation(JSON.stringify(req)));

test('exports exactly the three operations', () => {
  assert.deepEqual(Object.keys(addon).sort(),
    ['audioSettingsOperation', 'resourcePreparationOperation', 'toolLibraryOperation']);
});

test('a request that does not decode gives the family code and says what was refused', () => {
  const exports = [['toolLibraryOperation', 'tool_package_invalid'], ['resourcePreparationOperation', 'tool_package_invalid'],
    ['audioSettingsOperation', 'invalid_input']];
  const all = (message) => [message, message, message];
  // text, then the reply's message from each export in the order above: null for a reply
  // without one, undefined where that export does not refuse the text this way
  const cases = [
    ['', all('EOF while parsing a value at line 1 column 0')],
    ['not json', all('expected ident at line 1 column 2')],
    ['{"root": "/x"} trailing', all('trailing characters at line 1 column 16')],
    ['{"root":"/x","operation":"read","root":"/y"}', ['duplicate field `root` at line 1 column 38',
      'duplicate field `root` at line 1 column 38', undefined]],
    ['{}', ['missing member `root`', 'missing member `operation`', 'missing member `root`']],
    ['{"root":"/x"}', all('missing member `operation`')],
    ['[1,2]', ['the request is not a JSON object', 'the request is not a JSON object',
      'the request array must hold root, operation and input']],
    ['{"root":5,"operation":"read"}', all('`root` must be a string')],
    ['{"root":"/x","operation":7}', all('`operation` must be a string')],
    ['{"root":"/x","operation":"read","extra":1}', all('unknown member `extra`')],
    ['{"root":"/x","operation":"read","systemSkillIds":[1]}', ['`systemSkillIds` must be an array of strings or null',
      'unknown member `systemSkillIds`', 'unknown member `systemSkillIds`']],
    ['{"root":"/x","operation":"write"}', ['unknown operation `write`', 'unknown operation `write`, expected `resourcePrepare`',
      'unknown operation `write`, expected `read` or `replace`']],
    ['{"root":"relative","operation":"read"}', [undefined, 'unknown operation `read`, expected `resourcePrepare`',
      '`root` must be an absolute path']],
  ];
  for (const [text, messages] of cases) {
    exports.forEach(([name, code], i) => {
      if (messages[i] === undefined) return;
      const message = messages[i] === null ? '' : `"message":${JSON.stringify(messages[i])},`;
      assert.equal(addon[name](text), `{"errorCode":"${code}",${message}"ok":false}`, `${name} ${JSON.stringify(text)}`);
    });
  }
});

test('a non-string argument throws; a second argument is ignored', () => {
  for (const name of ['toolLibraryOperation', 'audioSettingsOperation', 'resourcePreparationOperation']) {
    const refused = (e) => e instanceof TypeError && /string/.test(e.message) && e.code === 'StringExpected';
    for (const bad of [5, {}, undefined]) assert.throws(() => addon[name](bad), refused);
    assert.throws(() => addon[name](), refused);
    const root = tempDir();
    const text = name === 'resourcePreparationOperation'
      ? JSON.stringify({ operation: 'resourcePrepare', root })
      : JSON.stringify({ root, operation: 'read' });
    assert.equal(addon[name](text, 'ignored'), addon[name](text));
  }
});

test('replies are compact with sorted keys at every depth, a message between code and ok', () => {
  const root = tempDir();
  const saved = addon.toolLibraryOperation(JSON.stringify({ root, operation: 'save',
    input: { files: [{ path: 'SKILL.md', content: skill('sorted-tool') }] } }));
  assert.match(saved, /^\{"ok":true,"value":\{"contentHash":/);
  assert.ok(!/\s"|":\s/.test(saved));
  const failure = addon.toolLibraryOperation(JSON.stringify({ root, operation: 'nope' }));
  assert.equal(failure, '{"errorCode":"tool_package_invalid","message":"unknown operation `nope`","ok":false}');
  // A refusal of stored data says nothing more than its code.
  const missing = addon.toolLibraryOperation(JSON.stringify({ root, operation: 'read', input: { id: '00000000-0000-4000-8000-000000000000' } }));
  assert.equal(missing, '{"errorCode":"tool_not_found","ok":false}');
});

test('a tool library input that is refused names the member', () => {
  const root = tempDir();
  const saved = tool({ root, operation: 'save', input: { files: [{ path: 'SKILL.md', content: skill('named-tool') }] } }).value;
  const current = { id: saved.id, expectedHash: saved.contentHash };
  const cases = [
    [{ operation: 'save', input: {} }, '`input.files` must be an array of {path, content} texts'],
    [{ operation: 'save', input: { files: [{ path: 'SKILL.md' }] } }, '`input.files` must be an array of {path, content} texts'],
    [{ operation: 'save', input: { files: [7] } }, '`input.files` must be an array of {path, content} texts'],
    [{ operation: 'save', input: { files: [{ path: 'SKILL.md', content: skill('x') }, { path: 'skill.md', content: 'x' }] } },
      '`input.files` holds `skill.md` twice (letter case aside)'],
    [{ operation: 'save', input: { id: saved.id, files: [] } }, '`input.expectedHash` must be a string'],
    [{ operation: 'save', input: { ...current, files: [], deletePaths: [3] } }, '`input.deletePaths` must be an array of texts'],
    [{ operation: 'save', input: { ...current, files: [], deletePaths: ['gone.md'] } },
      '`input.deletePaths` names `gone.md`, which the package does not hold'],
    [{ operation: 'save', input: { ...current, files: [{ path: 'a.md', content: 'a' }], deletePaths: ['a.md'] } },
      '`a.md` is both in `input.files` and in `input.deletePaths`'],
    [{ operation: 'delete', input: {} }, '`input.id` must be a string'],
    [{ operation: 'export', input: current }, 'missing member `destination`'],
    [{ operation: 'snapshot', input: current }, 'missing member `destination`'],
    [{ operation: 'import' }, 'missing member `source`'],
  ];
  for (const [request, message] of cases) {
    assert.deepEqual(tool({ root, ...request }), { errorCode: 'tool_package_invalid', message, ok: false }, JSON.stringify(request));
  }
  // Nothing of the refused saves reached the library.
  assert.equal(tool({ root, operation: 'read' }).value.tools.length, 1);
});

test('every code word reaches the host', () => {
  const root = tempDir();
  const out = tempDir();
  const codes = new Set();
  const note = (reply) => { if (!reply.ok) codes.add(reply.errorCode); return reply; };

  note(tool({ root, operation: 'read', extra: 1 }));                               // tool_package_invalid
  note(tool({ root: 'relative', operation: 'read' }));                             // tool_package_unsafe_path
  const big = 'x'.repeat(200001);
  note(tool({ root, operation: 'save', input: { files: [
    { path: 'SKILL.md', content: skill('big-tool') }, { path: 'a.md', content: big }] } })); // tool_package_too_large
  fs.writeFileSync(path.join(out, 'file'), 'x');
  note(tool({ root: path.join(out, 'file', 'below'), operation: 'read' }));        // tool_library_failed
  note(tool({ root, operation: 'read', input: { id: '00000000-0000-4000-8000-000000000000' } })); // tool_not_found
  const saved = note(tool({ root, operation: 'save', input: { files: [{ path: 'SKILL.md', content: skill('one-tool') }] } }));
  note(tool({ root, operation: 'delete', input: { id: saved.value.id } }));        // tool_conflict
  fs.cpSync(path.join(root, 'one-tool'), path.join(root, 'two-tool'), { recursive: true });
  fs.writeFileSync(path.join(root, 'two-tool', 'SKILL.md'),
    fs.readFileSync(path.join(root, 'one-tool', 'SKILL.md'), 'utf8').replace('name: one-tool', 'name: two-tool'));
  note(tool({ root, operation: 'read' }));                                         // tool_library_damaged (same id twice)
  fs.rmSync(path.join(root, 'two-tool'), { recursive: true });

  const fullRoot = tempDir();
  for (let i = 0; i < 501; i++) fs.writeFileSync(path.join(fullRoot, `e${i}`), '');
  note(tool({ root: fullRoot, operation: 'read' }));                               // tool_library_full

  const blocked = tempDir();
  fs.mkdirSync(path.join(blocked, '.transaction'));
  fs.writeFileSync(path.join(blocked, '.transaction', 'journal.json'),
    '{"delete":false,"nextHash":"sha256:1","previousHash":null,"slug":"gone"}');
  note(tool({ root: blocked, operation: 'read' }));                                // tool_library_recovery_failed

  const audioRoot = tempDir();
  note(audio({ root: audioRoot, operation: 'Read' }));                             // invalid_input
  fs.symlinkSync('/nowhere', path.join(audioRoot, '.audio-settings.json'));
  note(audio({ root: audioRoot, operation: 'read' }));                             // project_file_damaged
  const audioFile = tempDir();
  const def = audio({ root: audioFile, operation: 'read' }).value;
  const lockedOut = tempDir();
  fs.mkdirSync(path.join(lockedOut, '.audio-settings.lock'));
  note(audio({ root: lockedOut, operation: 'replace', input: { expected: def, next: def } })); // write_failed
  const changed = structuredClone(def);
  changed.filters = { f: {} };
  audio({ root: audioFile, operation: 'replace', input: { expected: def, next: changed } });
  note(audio({ root: audioFile, operation: 'replace', input: { expected: def, next: def } })); // conflict

  assert.deepEqual([...codes].sort(), [
    'conflict', 'invalid_input', 'project_file_damaged', 'tool_conflict', 'tool_library_damaged',
    'tool_library_failed', 'tool_library_full', 'tool_library_recovery_failed', 'tool_not_found',
    'tool_package_invalid', 'tool_package_too_large', 'tool_package_unsafe_path', 'write_failed']);
});

test('resource preparation reports an unusable folder in the value', () => {
  const base = tempDir();
  const prepare = (root) => JSON.parse(addon.resourcePreparationOperation(
    JSON.stringify({ operation: 'resourcePrepare', root })));
  assert.deepEqual(prepare(path.join(base, 'res')), { ok: true, value: { unavailableKinds: [] } });
  fs.writeFileSync(path.join(base, 'file'), '');
  assert.deepEqual(prepare(path.join(base, 'file', 'res')),
    { ok: true, value: { unavailableKinds: ['models', 'tools'] } });
  fs.symlinkSync(base, path.join(base, 'link'));
  assert.deepEqual(prepare(path.join(base, 'link', 'res')), { errorCode: 'tool_package_unsafe_path', ok: false });
  for (const req of [{ operation: 'resourcePrepare ', root: base }, { operation: 'ResourcePrepare', root: base },
    { operation: 'resourcePrepare' }, { operation: 'resourcePrepare', root: base, x: 1 }]) {
    const reply = JSON.parse(addon.resourcePreparationOperation(JSON.stringify(req)));
    assert.equal(reply.errorCode, 'tool_package_invalid');
    assert.equal(reply.ok, false);
    assert.match(reply.message, /unknown operation|missing member `root`|unknown member `x`/);
  }
});
