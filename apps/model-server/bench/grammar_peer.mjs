// The peer engine on the grammar bench's schema, reply and vocabulary (written by
// server_grammar_bench with FABLEWICK_GRAMMAR_PEER_DIR set): compile time, then the mask of
// every step of the scripted reply, reset between rounds, as the server reuses a grammar.
// The peer is installed apart (never a dependency of the tree):
//   node bench/grammar_peer.mjs <peer module folder> <inputs.json> [rounds]
// Prints one JSON line: compile_ms, then mask_us median, mean, p90, p99, max.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [peerDir, inputsPath, roundsArg] = process.argv.slice(2);
// The peer's WebAssembly loader expects the CommonJS globals of Node.
const entry = path.join(peerDir, "lib", "index.js");
globalThis.require = createRequire(entry);
globalThis.__filename = entry;
globalThis.__dirname = path.dirname(entry);
await import(pathToFileURL(entry).href);
const xg = globalThis.xgrammar;  // its UMD wrapper, loaded as a module, fills this global
const inputs = JSON.parse(fs.readFileSync(inputsPath, "utf8"));
const tokenizer = JSON.parse(fs.readFileSync(inputs.tokenizer, "utf8"));

const vocab = new Array(inputs.vocab_size).fill("");
for (const [text, id] of Object.entries(tokenizer.model.vocab)) vocab[id] = text;
for (const added of tokenizer.added_tokens ?? []) vocab[added.id] = added.content;

const info = await xg.TokenizerInfo.createTokenizerInfo(vocab, "byte_level", false, inputs.vocab_size, [inputs.eos]);
const compiler = await xg.GrammarCompiler.createGrammarCompiler(info, false);
const t0 = performance.now();
const compiled = await compiler.compileJSONSchema(JSON.stringify(inputs.schema), true);
const compileMs = performance.now() - t0;
const matcher = await xg.GrammarMatcher.createGrammarMatcher(compiled);

const samples = [];
const rounds = Number(roundsArg ?? 20);
for (let r = 0; r < rounds; ++r) {
  matcher.reset();
  for (const id of inputs.schema_tokens) {
    const s = performance.now();
    await matcher.getNextTokenBitmask();
    samples.push((performance.now() - s) * 1000);
    if (matcher.isTerminated()) break;
    if (!matcher.acceptToken(id)) throw new Error(`the peer refuses token ${id}`);
  }
}
const sorted = [...samples].sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))];
const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
console.log(JSON.stringify({ compile_ms: compileMs, median_us: at(0.5), mean_us: mean, p90_us: at(0.9),
                             p99_us: at(0.99), max_us: sorted[sorted.length - 1], steps: samples.length }));
