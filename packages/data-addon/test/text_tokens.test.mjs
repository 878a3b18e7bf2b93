// The token functions and BpeTokenCounter as the host sees them, checked id for id against
// the reference tokenizer (the tiktoken npm package, used here as a test oracle only).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const addon = require(process.env.FABLEWICK_DATA_ADDON);
const tiktoken = require('tiktoken');
const { countTextTokens, encodeTextTokens, decodeTextTokens, BpeTokenCounter } = addon;

// The reference package's encoder data as the counter's rank-table text.
function referenceTable(name) {
  const data = JSON.parse(readFileSync(require.resolve(`tiktoken/encoders/${name}.json`), 'utf8'));
  const lines = [];
  let rank = 0;
  const fields = data.bpe_ranks.split(/\s+/).filter(Boolean);
  for (let i = 0; i < fields.length; i++) {
    if (fields[i] === '!') rank = Number(fields[++i]);
    else lines.push(`${fields[i]} ${rank++}\n`);
  }
  return { table: lines.join(''), pattern: data.pat_str, specials: data.special_tokens };
}

const corpus = [
  '',
  'Hello, world!',
  'The lighthouse keeper had not spoken to anyone in eleven days.\nShe said: "I\'ll be there; they\'re late, WE\'VE waited."',
  'CAPITALS and MixedCase and camelCaseIdentifiers and SNAKE_CASE_CONSTANTS',
  '夜が明けると、港の霧はゆっくりと晴れていった。他站在桥上，看着河水缓缓流过。바람이 불어오는 언덕 위에서',
  'Family 👨‍👩‍👧‍👦, flags 🏳️‍🌈 🇫🇷 🇯🇵, skin tones 👍🏽👋🏿, hearts ❤️‍🔥 and keycaps 1️⃣#️⃣',
  'function countWords(text) {\n  return text.split(/\\s+/).filter(Boolean).length;\n}\n\n// done\r\n',
  'for (std::size_t i = 0; i < n; ++i) { total += weights[i] * values[i]; } // 0xDEADBEEF 3.14159',
  'Привет, как дела? Ünïcödé façade — naïve café, déjà vu… “quoted” ‘text’ ½ ² ٣٤٥ ४५६',
  ' '.repeat(5000) + 'x' + '\t'.repeat(300) + '\n'.repeat(400) + ' \n \n  \r\n\u00a0\u2003\u3000end   ',
  'a'.repeat(20000) + ' ' + 'abcdefghij'.repeat(2000) + ' ' + 'Z'.repeat(5000) + ' ' + '語'.repeat(3000),
  '12345678901234567890 1,000,000.00 2026-12-17T21:50:00Z',
  '<|endoftext|> is plain text here, as is <|endofprompt|>',
  'lone \ud800 surrogate and \udfff another',
  'Mongolian \u180e vowel separator, soft\u00adhyphen, zero\u200bwidth, nel\u0085line, ſ\'S and K\'LL',
];

test('encodeTextTokens gives the reference ids and decodes back to the same bytes', () => {
  const reference = tiktoken.get_encoding('o200k_base');
  try {
    for (const text of corpus) {
      const ids = encodeTextTokens(text);
      assert.ok(ids instanceof Uint32Array);
      assert.deepEqual(Array.from(ids), Array.from(reference.encode_ordinary(text)), text.slice(0, 60));
      assert.equal(countTextTokens(text), ids.length);
      const bytes = decodeTextTokens(ids);
      assert.ok(Buffer.isBuffer(bytes));
      assert.ok(bytes.equals(Buffer.from(text, 'utf8')), text.slice(0, 60));
    }
  } finally {
    reference.free();
  }
});

test('empty inputs and special ids', () => {
  assert.equal(countTextTokens(''), 0);
  assert.equal(encodeTextTokens('').length, 0);
  assert.equal(decodeTextTokens(new Uint32Array()).length, 0);
  assert.ok(countTextTokens('<|endoftext|>') > 1);
  assert.equal(decodeTextTokens(Uint32Array.of(199999)).toString('utf8'), '<|endoftext|>');
  assert.equal(decodeTextTokens(Uint32Array.of(200018)).toString('utf8'), '<|endofprompt|>');
  assert.throws(() => decodeTextTokens(Uint32Array.of(13225, 199998)), { message: 'text_tokens_invalid' });
});

test('wrong argument types throw before any work', () => {
  for (const value of [undefined, null, 42, {}, ['a'], Buffer.from('a')]) {
    assert.throws(() => countTextTokens(value), TypeError);
    assert.throws(() => encodeTextTokens(value), TypeError);
  }
  for (const value of [[1, 2], Int32Array.of(1), Float64Array.of(1), Uint16Array.of(1), new Uint8Array(4), 'ab', 7, undefined]) {
    assert.throws(() => decodeTextTokens(value), TypeError);
  }
});

test('BpeTokenCounter counts like the reference with all special tokens allowed', () => {
  for (const name of ['o200k_base', 'cl100k_base']) {
    const { table, pattern, specials } = referenceTable(name);
    const counter = new BpeTokenCounter(table, specials, pattern);
    const reference = tiktoken.get_encoding(name);
    try {
      for (const text of [...corpus, 'a<|endoftext|>b<|endoftext|><|endofprompt|>', '<|endoftext|>']) {
        assert.equal(counter.count(text), reference.encode(text, 'all').length, `${name}: ${text.slice(0, 60)}`);
      }
      assert.equal(counter.count('<|endoftext|>'), 1);
    } finally {
      reference.free();
    }
  }
});

test('BpeTokenCounter constructor refuses malformed tables and patterns', () => {
  const ok = 'YQ== 0\nYg== 1\nYWI= 2\n';
  assert.equal(new BpeTokenCounter(ok, {}, '\\S+|\\s+').count('abab'), 2);
  assert.equal(new BpeTokenCounter(ok.trimEnd(), {}, '\\S+').count('ab'), 1);
  assert.equal(new BpeTokenCounter(ok, { '<|x|>': 9, skipped: undefined }, '\\S+').count('ab<|x|>'), 2);
  for (const [table, pattern] of [
    ['YQ== 0\nYg== 0\n', '\\S+'],
    ['YQ== 0\nYg== 1a\n', '\\S+'],
    ['YQ== 0\nYQ== 1\n', '\\S+'],
    ['YQ==0\n', '\\S+'],
    ['not base64! 0\n', '\\S+'],
    ['YQ== -1\n', '\\S+'],
    [ok, '(unclosed'],
  ]) {
    assert.throws(() => new BpeTokenCounter(table, {}, pattern), { message: 'local_token_counter_invalid' }, table);
  }
  assert.throws(() => new BpeTokenCounter(ok, { '<|x|>': 'nine' }, '\\S+'), TypeError);
  assert.throws(() => new BpeTokenCounter(ok, null, '\\S+'), TypeError);
  assert.throws(() => new BpeTokenCounter(42, {}, '\\S+'), TypeError);
  assert.throws(() => new BpeTokenCounter(ok, {}, 42), TypeError);
  assert.throws(() => BpeTokenCounter(ok, {}, '\\S+'), TypeError);
});

test('BpeTokenCounter methods refuse objects that are not counters', () => {
  const counter = new BpeTokenCounter('YQ== 0\n', {}, '\\S+');
  assert.equal(counter.count('aa'), 2);
  assert.throws(() => counter.count(5), TypeError);
  const count = BpeTokenCounter.prototype.count;
  for (const receiver of [{}, Object.create(BpeTokenCounter.prototype), new Date(), undefined]) {
    assert.throws(() => count.call(receiver, 'aa'), TypeError);
  }
  assert.deepEqual(Object.getOwnPropertyNames(BpeTokenCounter.prototype).sort(), ['constructor', 'count']);
});
