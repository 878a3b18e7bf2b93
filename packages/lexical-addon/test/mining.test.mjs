// The JavaScript surface of ReferenceLexicalCandidateMining: construction and its refusals,
// the step counters, and a run resolving or rejecting its promise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const require = createRequire(import.meta.url);
const addon = require(process.env.FABLEWICK_LEXICAL_ADDON);
const { ReferenceLexicalCandidateMining: Mining } = addon;

// Every folder handed out is removed when the run ends, so repeated runs do not fill the build tree.
const madeDirs = [];
process.on('exit', () => { for (const dir of madeDirs) rmSync(dir, { recursive: true, force: true }); });

function tempDir() {
  const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const dir = mkdtempSync(join(base, 'lexical-node-'));
  madeDirs.push(dir);
  return dir;
}

const cast = ['Harriet Vane', 'Peter Wimsey', 'Mervyn Bunter', 'Charles Parker', 'Miss Climpson', 'Shrewsbury College'];
const fillers = ['the evening was quiet', 'a letter arrived before dinner', 'nobody expected the rain', 'the train was late'];
function chapter(i) {
  let text = '';
  for (let k = 0; k < 40; k++) {
    const a = cast[(k * 7 + i) % cast.length];
    const b = cast[(k * 3 + i * 5 + 1) % cast.length];
    text += `${a} said that ${fillers[(k + i) % fillers.length]}, and ${b} agreed. `;
  }
  return text;
}

function input(overrides = {}) {
  return {
    locale: 'en',
    documents: [{ text: 'one' }],
    excludedNormalizedLabels: [],
    maxCandidates: 10,
    stopwords: [],
    compactFunctionWords: [],
    backgroundAssetDirectories: [],
    ...overrides,
  };
}

function refusal(overrides, message, code = 'GenericFailure') {
  assert.throws(() => new Mining(input(overrides)), (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

test('exports exactly the two classes', () => {
  assert.deepEqual(Object.keys(addon).sort(), ['ReferenceLexicalCandidateMining', 'ReferenceLexicalCandidateWindowMatcherSession']);
});

test('constructor limits', () => {
  const limit = (d) => `reference_lexical_native_input_limit:${d}`;
  const cases = [
    [{ locale: '' }, limit('locale')],
    [{ locale: 'x'.repeat(101) }, limit('locale')],
    [{ documents: [] }, 'reference_lexical_native_pipeline_input_invalid'],
    [{ documents: Array.from({ length: 5001 }, () => ({ text: '' })) }, limit('documents')],
    [{ documents: [{ text: 'x'.repeat(120001) }] }, limit('document_characters')],
    [{ documents: Array.from({ length: 51 }, () => ({ text: 'x'.repeat(120000) })) }, limit('document_characters_total')],
    [{ maxCandidates: 0 }, limit('max_candidates')],
    [{ maxCandidates: 1001 }, limit('max_candidates')],
    [{ maxCandidates: -1 }, limit('max_candidates')],
    [{ maxCandidates: NaN }, limit('max_candidates')],
    [{ excludedNormalizedLabels: [''] }, limit('excluded_normalized_label')],
    [{ excludedNormalizedLabels: ['y'.repeat(241)] }, limit('excluded_normalized_label')],
    [{ backgroundAssetDirectories: Array(9).fill('d') }, limit('background_asset_directories')],
    [{ backgroundAssetDirectories: [''] }, limit('background_asset_directory')],
  ];
  for (const [overrides, message] of cases) refusal(overrides, message);

  for (const ok of [
    { documents: Array.from({ length: 5000 }, () => ({ text: '' })) },
    { documents: [{ text: '\u{10400}'.repeat(60000) }] },
    { documents: Array.from({ length: 50 }, () => ({ text: 'x'.repeat(120000) })) },
    { maxCandidates: 1 }, { maxCandidates: 1000.9 },
    { backgroundAssetDirectories: Array(8).fill('d') },
    { locale: 'q'.repeat(100) },
  ]) {
    assert.doesNotThrow(() => new Mining(input(ok)));
  }
});

test('conversion failures keep the platform code and name the field', () => {
  const missing = input({ locale: 'x'.repeat(101) });
  delete missing.maxCandidates;
  assert.throws(() => new Mining(missing), { message: 'Missing field `maxCandidates`', code: 'InvalidArg' });
  assert.throws(() => new Mining(input({ stopwords: null })), {
    message: 'Failed to get Array length on ReferenceLexicalCandidateMiningInput.stopwords',
    code: 'ArrayExpected',
  });
  assert.throws(() => new Mining(input({ documents: [{}] })), {
    message: 'Missing field `text` on ReferenceLexicalCandidateMiningInput.documents',
    code: 'InvalidArg',
  });
  assert.throws(() => new Mining(input({ documents: [{ text: 5 }] })), (e) =>
    e.message.endsWith(' on ReferenceLexicalMiningDocumentInput.text on ReferenceLexicalCandidateMiningInput.documents'));
  assert.throws(() => new Mining(input({ locale: 7 })), (e) => e.message.endsWith(' on ReferenceLexicalCandidateMiningInput.locale'));
  assert.throws(() => new Mining());
});

test('plannedSteps and steps before a run', () => {
  const docs = [{ text: 'a' }, { text: 'b' }, { text: 'c' }];
  for (const [locale, planned] of [['zh-CN', 36], ['en', 24], ['zh_CN', 24], ['JA', 36]]) {
    const m = new Mining(input({ locale, documents: docs }));
    assert.equal(m.plannedSteps, planned);
    assert.equal(m.steps, 0);
  }
});

test('a run resolves with hints and diagnostics in their key order', async () => {
  const documents = Array.from({ length: 8 }, (_, i) => ({ text: chapter(i) }));
  const m = new Mining(input({ documents, maxCandidates: 20, stopwords: ['the', 'a', 'and', 'said', 'that'] }));
  const promise = m.run();
  assert.ok(promise instanceof Promise);
  assert.throws(() => m.run(), { message: 'reference_lexical_native_pipeline_input_invalid', code: 'GenericFailure' });
  const out = await promise;
  assert.deepEqual(Object.keys(out), ['candidateHints', 'diagnostics']);
  assert.deepEqual(Object.keys(out.diagnostics), [
    'documentCount', 'sourceCharacterCount', 'rawNgramCount', 'qualifiedCandidateCount',
    'pooledCandidateCount', 'fragmentCandidateCount', 'hintedCandidateCount',
  ]);
  assert.ok(out.candidateHints.length > 0);
  for (const [i, hint] of out.candidateHints.entries()) {
    assert.deepEqual(Object.keys(hint), ['label', 'normalizedLabel', 'lexicalRank', 'rank']);
    assert.equal(hint.rank, i + 1);
  }
  const labels = out.candidateHints.map((h) => h.label);
  assert.ok(labels.includes('Harriet Vane'), labels.join(', '));
  assert.equal(out.diagnostics.documentCount, 8);
  assert.equal(out.diagnostics.hintedCandidateCount, out.candidateHints.length);
  assert.equal(m.steps, m.plannedSteps);
  assert.throws(() => m.run(), { message: 'reference_lexical_native_pipeline_input_invalid' });
});

test('a run without candidates resolves with an empty list', async () => {
  const out = await new Mining(input({ documents: [{ text: 'a few words' }] })).run();
  assert.deepEqual(out.candidateHints, []);
  assert.equal(out.diagnostics.documentCount, 1);
  assert.equal(out.diagnostics.hintedCandidateCount, 0);
});

test('a failing run rejects with "code:detail" and GenericFailure', async () => {
  const dir = tempDir();
  writeFileSync(join(dir, 'en.tsv.gz'), 'this is not gzip');
  await assert.rejects(new Mining(input({ backgroundAssetDirectories: [dir] })).run(), (e) => {
    assert.ok(e instanceof Error);
    assert.match(e.message, /^reference_lexical_background_asset_unreadable:/);
    assert.equal(e.code, 'GenericFailure');
    return true;
  });
  await assert.rejects(new Mining(input({ locale: 'en-u-co-phonebk' })).run(), {
    message: 'reference_lexical_native_locale_invalid:Invalid subtag',
    code: 'GenericFailure',
  });
  const good = tempDir();
  writeFileSync(join(good, 'en.tsv.gz'), Buffer.concat([gzipSync('the\t700\r\n'), gzipSync('vane\t100\n')]));
  const out = await new Mining(input({ backgroundAssetDirectories: [good] })).run();
  assert.equal(out.diagnostics.documentCount, 1);
});

test('methods check their receiver', () => {
  const m = new Mining(input());
  const run = Object.getPrototypeOf(m).run;
  assert.throws(() => run.call({}), {
    message: 'Value is not an instance of class `ReferenceLexicalCandidateMining`',
    code: 'InvalidArg',
  });
  const getter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(m), 'steps').get;
  assert.throws(() => getter.call(new addon.ReferenceLexicalCandidateWindowMatcherSession({
    locale: 'en', normalizedLabels: [], expectedWindowCount: 0,
  })), { code: 'InvalidArg' });
});

test('steps can be read during a run and never go back', async () => {
  const documents = Array.from({ length: 30 }, (_, i) => ({ text: chapter(i) }));
  const m = new Mining(input({ documents, locale: 'en' }));
  let settled = false;
  const promise = m.run().finally(() => { settled = true; });
  const seen = [];
  while (!settled) {
    seen.push(m.steps);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await promise;
  seen.push(m.steps);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1]);
  assert.equal(seen.at(-1), m.plannedSteps);
});
