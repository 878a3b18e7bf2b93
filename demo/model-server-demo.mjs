// model-server: write a test model folder (random weights, the real Qwen3 tokenizer; nothing
// is downloaded), start the server the way the host does, send a chat completion, a streamed
// one and a tool call, then stop it with SIGTERM.
// Usage: node demo/model-server-demo.mjs MODEL_SERVER MAKE_TEST_MODEL WORK_FOLDER
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const [server, maker, work] = process.argv.slice(2);
const folder = path.join(work, 'test-model');

console.log('== model-server: local inference over loopback HTTP with a bearer credential');
const made = spawnSync(maker, [folder, '--kind', 'chat', '--arch', 'qwen3_5_text'], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(`make-test-model failed: ${made.stderr}`);
console.log(`make-test-model wrote ${folder} (a tiny Qwen3.5-shaped chat model)`);
console.log('Its weights are random, so the replies below are gibberish: they show the protocol, not a model.\n');

const key = randomBytes(24).toString('hex');
const keyFile = path.join(work, 'server.key');
writeFileSync(keyFile, key, { mode: 0o600 });
const port = await new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => { const p = probe.address().port; probe.close(() => resolve(p)); });
});
const child = spawn(server, ['--offline', '--no-webui', '--no-slots', '--host', '127.0.0.1', '--parallel', '1',
  '--model', path.join(folder, 'config.json'), '--port', String(port), '--ctx-size', '4096', '--api-key-file', keyFile],
  { stdio: ['ignore', 'ignore', 'pipe'] });
let stderr = '';
child.stderr.on('data', (d) => { stderr += d; });
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

const base = `http://127.0.0.1:${port}`;
const headers = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' };
const started = Date.now();
for (;;) {
  if (child.exitCode !== null) throw new Error(`model-server ended at start-up: ${stderr}`);
  try {
    const r = await fetch(`${base}/health`, { headers });
    if (r.ok) { console.log(`GET /health -> ${r.status} ${await r.text()} (ready after ${Date.now() - started} ms)`); break; }
  } catch { /* not listening yet */ }
  await new Promise((r) => setTimeout(r, 50));
}

const post = async (body) => {
  const r = await fetch(`${base}/v1/chat/completions`, { method: 'POST', headers, body: JSON.stringify(body) });
  return { status: r.status, text: await r.text() };
};
const user = [{ role: 'user', content: 'Describe the lighthouse keeper in one sentence.' }];
const quiet = { model: 'test-model', chat_template_kwargs: { enable_thinking: false }, temperature: 0 };
const short = (text, n = 600) => (text.length > n ? `${text.slice(0, n)} ...` : text);
const rate = (usage, timings) => `${usage.completion_tokens} tokens in ${timings.predicted_ms.toFixed(1)} ms = ` +
  `${(usage.completion_tokens / (timings.predicted_ms / 1000)).toFixed(0)} tokens/s decoded`;

const plain = await post({ messages: user, max_tokens: 24, ...quiet });
console.log(`\nPOST /v1/chat/completions (24 tokens, greedy) -> ${plain.status}\n  ${short(plain.text)}`);
if (plain.status === 200) { const v = JSON.parse(plain.text); console.log(`  decode rate: ${rate(v.usage, v.timings)}`); }

const streamed = await post({ messages: user, max_tokens: 12, stream: true, ...quiet });
const frames = streamed.text.split('\n').filter((l) => l.startsWith('data: '));
console.log(`\nPOST /v1/chat/completions "stream": true -> ${streamed.status}, ${frames.length} server-sent frames; the first two and the last two:`);
for (const f of [...frames.slice(0, 2), ...frames.slice(-2)]) console.log(`  ${short(f, 300)}`);

const tools = [{ type: 'function', function: { name: 'find_chapter', description: 'Finds a chapter by its number',
  parameters: { type: 'object', additionalProperties: false, required: ['number'],
    properties: { number: { type: 'integer' }, volume: { type: 'string', enum: ['one', 'two'] } } } } }];
const called = await post({ messages: user, max_tokens: 48, tools, tool_choice: 'required', ...quiet });
console.log(`\nPOST /v1/chat/completions with one tool and "tool_choice": "required" -> ${called.status}`);
if (called.status === 200) {
  const v = JSON.parse(called.text);
  console.log(`  finish_reason ${v.choices[0].finish_reason}, tool_calls ${JSON.stringify(v.choices[0].message.tool_calls)}`);
  console.log(`  content ${short(JSON.stringify(v.choices[0].message.content), 160)}`);
  console.log(`  decode rate under the tool grammar: ${rate(v.usage, v.timings)}`);
  if (!v.choices[0].message.tool_calls) {
    console.log('  The grammar lets free text come before "<tool_call>", and random weights seldom write that token,');
    console.log('  so this reply ends at max_tokens; a trained model answers finish_reason "tool_calls" here.');
  }
} else {
  console.log(`  ${short(called.text)}`);
}

child.kill('SIGTERM');
const end = await exited;
console.log(`\nSIGTERM -> model-server exited with ${end.signal ? `signal ${end.signal}` : `code ${end.code}`}`);
