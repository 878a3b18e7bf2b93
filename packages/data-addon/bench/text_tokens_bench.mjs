// Token counting speed: our countTextTokens against the reference tokenizer (the tiktoken
// npm package) on the same ~1 MB of mixed text, in one run. Usage:
//   FABLEWICK_DATA_ADDON=build/addons/data-addon.node node packages/data-addon/bench/text_tokens_bench.mjs
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const addonPath = process.env.FABLEWICK_DATA_ADDON;
if (!addonPath) {
  console.error('set FABLEWICK_DATA_ADDON to the built data-addon.node');
  process.exit(2);
}
const addon = require(addonPath);
const { get_encoding } = require('tiktoken');

const fragments = [
  'The lighthouse keeper had not spoken to anyone in eleven days, and the gulls had started to answer him. ',
  "She didn't know whether it was the storm or the letter that kept her awake; they'd both arrived on Tuesday.\n",
  '夜が明けると、港の霧はゆっくりと晴れていった。彼女は窓辺に立ち、遠くの船を見つめていた。',
  '他站在桥上，看着河水缓缓流过，心里想着那封从未寄出的信。',
  '바람이 불어오는 언덕 위에서 그는 오래된 노래를 흥얼거렸다. ',
  'Family 👨‍👩‍👧‍👦 and flags 🏳️‍🌈 🇫🇷 with skin tones 👍🏽👋🏿 and hearts ❤️‍🔥. ',
  'function countWords(text) {\n  return text.split(/\\s+/).filter(Boolean).length;\n}\n',
  'for (std::size_t i = 0; i < n; ++i) { total += weights[i] * values[i]; }\n',
  '    \t\t   \n\n\n        ',
  'Привет, как дела? Всё хорошо, спасибо. ',
  'Ünïcödé façade — naïve café, déjà vu… “quoted” ‘text’. ',
  'Numbers 1234567890, 3.14159, 2026-12-17, 0xDEADBEEF. ',
];

// Deterministic pseudo-random mix of the fragments plus long whitespace and letter runs.
let seed = 12345;
const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const parts = [];
let size = 0;
while (size < 1_000_000) {
  let piece;
  const r = next();
  if (r < 0.01) piece = ' '.repeat(200 + Math.floor(next() * 2000));
  else if (r < 0.02) piece = 'abcdefghij'.repeat(50 + Math.floor(next() * 300));
  else piece = fragments[Math.floor(next() * fragments.length)];
  parts.push(piece);
  size += Buffer.byteLength(piece);
}
const text = parts.join('');
const bytes = Buffer.byteLength(text);

function time(fn, rounds) {
  fn(); // warm-up (the shared counter and the reference table load here)
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    fn();
    samples.push(performance.now() - t0);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

const encoding = get_encoding('o200k_base');
const oursCount = addon.countTextTokens(text);
const refCount = encoding.encode_ordinary(text).length;
if (oursCount !== refCount) {
  console.error(`token counts differ: ours ${oursCount}, reference ${refCount}`);
  process.exit(1);
}
const rounds = Number(process.env.ROUNDS ?? 9);
const ours = time(() => addon.countTextTokens(text), rounds);
const ref = time(() => encoding.encode_ordinary(text).length, rounds);
encoding.free();

const mbps = (ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);
console.log(`text: ${bytes} bytes, ${oursCount} tokens, median of ${rounds} runs`);
console.log(`countTextTokens (ours): ${ours.toFixed(2)} ms (${mbps(ours)} MB/s)`);
console.log(`tiktoken (reference):   ${ref.toFixed(2)} ms (${mbps(ref)} MB/s)`);
console.log(`ratio reference/ours:   ${(ref / ours).toFixed(2)}x`);
