// The JavaScript surface of ReferenceLexicalCandidateWindowMatcherSession.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { ReferenceLexicalCandidateWindowMatcherSession: Session } = require(process.env.FABLEWICK_LEXICAL_ADDON);

const limit = (d) => ({ message: `reference_lexical_native_input_limit:${d}`, code: 'GenericFailure' });
const win = (catalogWindowId, selectionOrder, text) => ({ catalogWindowId, selectionOrder, text });

test('constructor refusals', () => {
  const cases = [
    [{ locale: '', normalizedLabels: [], expectedWindowCount: 0 }, limit('locale')],
    [{ locale: 'en-u-co-phonebk', normalizedLabels: [], expectedWindowCount: 0 },
      { message: 'reference_lexical_native_locale_invalid:Invalid subtag' }],
    [{ locale: 'en', normalizedLabels: Array(1001).fill('x'), expectedWindowCount: 0 }, limit('normalized_labels')],
    [{ locale: 'en', normalizedLabels: ['   '], expectedWindowCount: 0 }, limit('normalized_label')],
    [{ locale: 'en', normalizedLabels: ['a'.repeat(241)], expectedWindowCount: 0 }, limit('normalized_label')],
    [{ locale: 'en', normalizedLabels: ['Harry', 'Harry'], expectedWindowCount: 0 }, limit('normalized_labels_unique')],
    [{ locale: 'en', normalizedLabels: ['Harry', 'harry'], expectedWindowCount: 0 }, limit('normalized_label_patterns_unique')],
    [{ locale: 'en', normalizedLabels: [], expectedWindowCount: 100001 }, limit('expected_window_count')],
    [{ locale: 'en', normalizedLabels: [] }, { message: 'Missing field `expectedWindowCount`', code: 'InvalidArg' }],
  ];
  for (const [arg, expected] of cases) assert.throws(() => new Session(arg), expected);
  assert.doesNotThrow(() => new Session({ locale: 'en', normalizedLabels: ['a'.repeat(240)], expectedWindowCount: 100000 }));
});

test('whole-token matching across batches, then the greedy cover', () => {
  const s = new Session({ locale: 'en', normalizedLabels: ['harry potter', 'hogwarts', 'potter', 'ron'], expectedWindowCount: 5 });
  assert.deepEqual(s.pushWindows(0, [
    win('w0', 4, 'Harry Potter arrived at Hogwarts.'),
    win('w1', 3, 'Harrys Potter and newhogwarts; Harry. Potter'),
  ]), { acceptedWindowCount: 2, totalWindowCount: 2 });
  assert.throws(() => s.pushWindows(0, [win('w2', 2, 'x')]), limit('global_start_index'));
  assert.throws(() => s.pushWindows(-1, [win('w2', 2, 'x')]), limit('global_start_index'));
  assert.throws(() => s.pushWindows(2, [win('w2', 2, 'Ron'), win('w0', 9, '')]), limit('catalog_window_ids_unique'));
  assert.throws(() => s.pushWindows(2, [win('w2', 4, 'Ron')]), limit('selection_orders_unique'));
  assert.throws(() => s.pushWindows(2, 'nope'), { message: 'Failed to get Array length', code: 'ArrayExpected' });
  assert.throws(() => s.pushWindows(2, [{ catalogWindowId: 'w2', text: '' }]), { message: 'Missing field `selectionOrder`' });
  assert.throws(() => s.finish(), limit('window_count_incomplete'));
  assert.deepEqual(s.pushWindows(2, [win('w2', 2, 'Ron met Potter.'), win('w3', 1, 'Ron!'), win('w4', 0, 'nothing')]),
    { acceptedWindowCount: 3, totalWindowCount: 5 });
  const out = s.finish();
  assert.deepEqual(Object.keys(out), ['matches', 'selectedWindowIndexes']);
  assert.deepEqual(out.matches, [
    { windowIndex: 0, labelIndexes: [0, 1, 2] },
    { windowIndex: 1, labelIndexes: [2] },
    { windowIndex: 2, labelIndexes: [2, 3] },
    { windowIndex: 3, labelIndexes: [3] },
  ]);
  // Window 0 covers three labels; "ron" is left, and window 3 has the shorter text.
  // Listed by selection order: w3 (1) before w0 (4).
  assert.deepEqual(out.selectedWindowIndexes, [3, 0]);
  assert.throws(() => s.finish(), limit('session_finished'));
  assert.throws(() => s.pushWindows(5, []), limit('session_finished'));
});

test('CJK mode matches substrings of character runs', () => {
  const s = new Session({ locale: 'zh-CN', normalizedLabels: ['北京', '大学', 'ab'], expectedWindowCount: 2 });
  s.pushWindows(0, [win('a', 0, '我去北京大学。'), win('b', 1, 'ab 大学')]);
  const out = s.finish();
  assert.deepEqual(out.matches, [{ windowIndex: 0, labelIndexes: [0, 1] }, { windowIndex: 1, labelIndexes: [1] }]);
  assert.deepEqual(out.selectedWindowIndexes, [0]);
});

test('no labels and no windows', () => {
  const s = new Session({ locale: 'en', normalizedLabels: [], expectedWindowCount: 0 });
  assert.deepEqual(s.pushWindows(0, []), { acceptedWindowCount: 0, totalWindowCount: 0 });
  assert.throws(() => s.pushWindows(0, [win('a', 0, '')]), limit('windows'));
  assert.deepEqual(s.finish(), { matches: [], selectedWindowIndexes: [] });
});
