// The server through the npm clients a host uses (openai, ai with @ai-sdk/openai-compatible,
// @langchain/openai) and over plain HTTP: embeddings as the clients ask for them by default,
// streamed tool calls, the request keys that limit or shape a reply, and refusals a client
// can read. Generated models (make-test-model); the chat servers run the scripted program,
// which steers the random weights toward a fixed reply.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';

import OpenAI from 'openai';
import { generateText, streamText, tool, jsonSchema } from 'ai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { ChatOpenAI, OpenAIEmbeddings } from '@langchain/openai';

const program = process.env.FABLEWICK_MODEL_SERVER;
const scripted = process.env.FABLEWICK_MODEL_SERVER_SCRIPTED;
const maker = process.env.FABLEWICK_MAKE_TEST_MODEL;
const skip = !program || !scripted || !maker ? 'the server programs are not configured' : false;

const KEY = 'k'.repeat(40);
const TEXT_REPLY = 'Hello world. The tide is high and the end is near.';
const CALL_REPLY =
  'Checking. <tool_call>\n<function=move>\n<parameter=steps>\n3\n</parameter>\n</function>\n</tool_call>';
const TOOLS = [
  { type: 'function', function: { name: 'look', parameters: { type: 'object', additionalProperties: false, properties: {} } } },
  {
    type: 'function',
    function: {
      name: 'move',
      parameters: { type: 'object', additionalProperties: false, properties: { steps: { type: 'integer' } }, required: ['steps'] },
    },
  },
];
const NO_THINKING = { chat_template_kwargs: { enable_thinking: false } };

let dir;
const servers = {};

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function start(name, exe, model, extra = [], env = {}) {
  const port = await freePort();
  const keyFile = path.join(dir, `${name}.key`);
  writeFileSync(keyFile, KEY);
  const args = ['--offline', '--no-webui', '--no-slots', '--model', path.join(model, 'config.json'), '--host', '127.0.0.1',
    '--port', String(port), '--ctx-size', '2048', '--parallel', '1', '--api-key-file', keyFile, ...extra];
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; if (err.length > 1 << 20) err = err.slice(-(1 << 19)); });
  const base = `http://127.0.0.1:${port}`;
  for (const deadline = Date.now() + 120_000; Date.now() < deadline;) {
    if (child.exitCode !== null) throw new Error(`${name} ended: ${err.slice(-2000)}`);
    try {
      const r = await fetch(`${base}/health`, { headers: { authorization: `Bearer ${KEY}` } });
      if (r.status === 200) return { child, base, url: `${base}/v1` };
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  throw new Error(`${name} did not become ready`);
}

before(async () => {
  if (skip) return;
  const root = process.env.FABLEWICK_TEST_TMP || '/tmp';
  mkdirSync(root, { recursive: true });
  dir = mkdtempSync(path.join(root, 'clients-'));
  const make = (name, ...args) => {
    const folder = path.join(dir, name);
    execFileSync(maker, [folder, ...args], { stdio: 'ignore' });
    return folder;
  };
  const chat = make('chat', '--kind', 'chat', '--arch', 'qwen3_5_text');
  const embedding = make('embedding', '--kind', 'embedding');
  [servers.embedding, servers.text, servers.calls] = await Promise.all([
    start('embedding', program, embedding, ['--embedding', '--max-batch-items', '8']),
    start('text', scripted, chat, [], { FABLEWICK_SCRIPTED_REPLY: TEXT_REPLY }),
    start('calls', scripted, chat, [], { FABLEWICK_SCRIPTED_REPLY: CALL_REPLY }),
  ]);
});

after(async () => {
  for (const s of Object.values(servers)) {
    s.child.kill('SIGTERM');
    await new Promise((r) => (s.child.exitCode !== null ? r() : s.child.once('exit', r)));
  }
});

const openai = (server, apiKey = KEY) => new OpenAI({ baseURL: server.url, apiKey, maxRetries: 0 });

async function post(server, body, route = '/v1/chat/completions') {
  const r = await fetch(server.base + route, {
    method: 'POST',
    headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: r.status, text: await r.text() };
}

// A streamed reply folded into what a whole one says.
function fold(text) {
  const frames = text.split('\n\n').filter((f) => f.startsWith('data: ')).map((f) => f.slice(6));
  assert.equal(frames.at(-1), '[DONE]', text);
  const chunks = frames.slice(0, -1).map((f) => JSON.parse(f));
  const out = { content: '', finish_reason: null, tool_calls: [], roles: [], usage: chunks.at(-1).usage };
  for (const c of chunks) {
    const choice = c.choices[0];
    if ('role' in choice.delta) out.roles.push(choice.delta.role);
    out.content += choice.delta.content ?? '';
    for (const call of choice.delta.tool_calls ?? []) out.tool_calls.push(call.function.name);
    if (choice.finish_reason) out.finish_reason = choice.finish_reason;
  }
  // Only the first delta names the role.
  assert.deepEqual(out.roles, ['assistant']);
  assert.ok('role' in chunks[0].choices[0].delta, 'the first delta carries the role');
  return out;
}

test('embeddings through the default client calls are the model\'s vectors', { skip }, async () => {
  const client = openai(servers.embedding);
  const input = ['The lighthouse keeper', 'counted the waves'];
  const floats = await client.embeddings.create({ model: 'fixture', input, encoding_format: 'float' });
  const byDefault = await client.embeddings.create({ model: 'fixture', input });  // asks for base64
  assert.equal(byDefault.data.length, 2);
  for (let i = 0; i < 2; i++) {
    assert.equal(byDefault.data[i].embedding.length, floats.data[i].embedding.length);
    assert.ok(floats.data[i].embedding.length > 16);
    assert.deepEqual(byDefault.data[i].embedding, floats.data[i].embedding);
  }
  // LangChain: a batch (base64 by default) and one query (a lone text).
  const lc = new OpenAIEmbeddings({ model: 'fixture', apiKey: KEY, configuration: { baseURL: servers.embedding.url }, maxRetries: 0 });
  assert.deepEqual(await lc.embedDocuments(input), floats.data.map((d) => d.embedding));
  assert.deepEqual(await lc.embedQuery(input[0]), floats.data[0].embedding);
  // The ai SDK's embedding model.
  const provider = createOpenAICompatible({ name: 'fablewick', baseURL: servers.embedding.url, apiKey: KEY });
  const { embed } = await import('ai');
  const { embedding } = await embed({ model: provider.embeddingModel('fixture'), value: input[1] });
  assert.deepEqual(embedding, floats.data[1].embedding);
});

test('streamed tool calls reach each client', { skip }, async () => {
  // openai: the stream helper needs the role, and its final completion holds the call.
  const client = openai(servers.calls);
  const stream = client.chat.completions.stream({
    model: 'fixture', messages: [{ role: 'user', content: 'Where now?' }], tools: TOOLS, temperature: 0, ...NO_THINKING,
  });
  const final = await stream.finalChatCompletion();
  const message = final.choices[0].message;
  assert.equal(message.role, 'assistant');
  assert.equal(final.choices[0].finish_reason, 'tool_calls');
  assert.equal(message.tool_calls.length, 1);
  assert.equal(message.tool_calls[0].function.name, 'move');
  assert.deepEqual(JSON.parse(message.tool_calls[0].function.arguments), { steps: 3 });

  // LangChain: a streaming agent sees the call.
  const lc = new ChatOpenAI({
    model: 'fixture', apiKey: KEY, temperature: 0, maxRetries: 0, configuration: { baseURL: servers.calls.url },
    modelKwargs: NO_THINKING,
  });
  let gathered;
  for await (const chunk of await lc.bindTools(TOOLS).stream('Where now?')) gathered = gathered ? gathered.concat(chunk) : chunk;
  assert.equal(gathered.tool_calls.length, 1, JSON.stringify(gathered));
  assert.equal(gathered.tool_calls[0].name, 'move');
  assert.deepEqual(gathered.tool_calls[0].args, { steps: 3 });

  // LangChain's structured output by function calling forces the tool by name.
  const structured = lc.withStructuredOutput(
    { name: 'move', description: 'Move', parameters: TOOLS[1].function.parameters },
    { method: 'functionCalling' });
  assert.deepEqual(await structured.invoke('Where now?'), { steps: 3 });

  // ai + openai-compatible, streamed and whole.
  const provider = createOpenAICompatible({ name: 'fablewick', baseURL: servers.calls.url, apiKey: KEY });
  const tools = {
    look: tool({ inputSchema: jsonSchema(TOOLS[0].function.parameters) }),
    move: tool({ inputSchema: jsonSchema(TOOLS[1].function.parameters) }),
  };
  const options = {
    model: provider.chatModel('fixture'), prompt: 'Where now?', tools, temperature: 0,
    providerOptions: { fablewick: NO_THINKING },
  };
  const streamed = streamText(options);
  const calls = await streamed.toolCalls;
  assert.equal(calls.length, 1);
  assert.equal(calls[0].toolName, 'move');
  assert.deepEqual(calls[0].input, { steps: 3 });
  const whole = await generateText(options);
  assert.equal(whole.toolCalls[0].toolName, 'move');
});

// Each key that limits or shapes a reply, whole and streamed: served as asked, or refused
// naming the key.
test('limits and options get what they ask for, whole and streamed', { skip }, async () => {
  const user = [{ role: 'user', content: 'Say it.' }];
  const cases = [
    { name: 'max_completion_tokens caps', body: { max_completion_tokens: 3 }, finish: 'length', tokens: 3 },
    { name: 'both caps equal', body: { max_tokens: 4, max_completion_tokens: 4 }, finish: 'length', tokens: 4 },
    { name: 'cap past what the prompt leaves', body: { max_completion_tokens: 2048 }, refused: 'max_completion_tokens: more than the context leaves' },
    { name: 'cap of 0', body: { max_completion_tokens: 0 }, refused: 'max_completion_tokens: must be an integer from 1' },
    { name: 'caps that differ', body: { max_tokens: 4, max_completion_tokens: 5 }, refused: 'max_tokens and max_completion_tokens' },
    { name: 'no cap', body: {}, finish: 'stop', content: TEXT_REPLY },
    { name: 'stop text', body: { stop: ' The tide' }, finish: 'stop', content: 'Hello world.' },
    { name: 'stop list, earliest wins', body: { stop: ['end', 'world', 'x-never'] }, finish: 'stop', content: 'Hello ' },
    { name: 'stop never met', body: { stop: ['zebra'] }, finish: 'stop', content: TEXT_REPLY },
    { name: 'five stops', body: { stop: ['a', 'b', 'c', 'd', 'e'] }, refused: 'stop' },
    { name: 'empty stop', body: { stop: '' }, refused: 'stop' },
    { name: 'stop with tools', body: { stop: 'x', tools: TOOLS }, refused: 'stop' },
    { name: 'n 1', body: { n: 1 }, finish: 'stop', content: TEXT_REPLY },
    { name: 'n 2', body: { n: 2 }, refused: 'n:' },
    { name: 'logprobs', body: { logprobs: true }, refused: 'logprobs' },
    { name: 'logprobs false', body: { logprobs: false }, finish: 'stop', content: TEXT_REPLY },
    { name: 'top_logprobs', body: { top_logprobs: 2 }, refused: 'top_logprobs' },
    { name: 'seed has no effect', body: { seed: 7 }, finish: 'stop', content: TEXT_REPLY },
  ];
  for (const c of cases) {
    for (const stream of [false, true]) {
      const label = `${c.name}${stream ? ' (streamed)' : ''}`;
      const r = await post(servers.text, { model: 'fixture', messages: user, temperature: 0, ...NO_THINKING, ...c.body, stream });
      if (c.refused) {
        assert.equal(r.status, 400, label);
        const body = JSON.parse(r.text);
        assert.equal(body.errorCode, 'mlx_invalid_input', label);
        assert.ok(body.error.message.startsWith(c.refused), `${label}: ${body.error.message}`);
        continue;
      }
      assert.equal(r.status, 200, `${label}: ${r.text}`);
      const got = stream ? fold(r.text) : (() => {
        const whole = JSON.parse(r.text);
        return { content: whole.choices[0].message.content, finish_reason: whole.choices[0].finish_reason, usage: whole.usage };
      })();
      assert.equal(got.finish_reason, c.finish, label);
      if (c.content !== undefined) assert.equal(got.content, c.content, label);
      if (c.tokens !== undefined) assert.equal(got.usage.completion_tokens, c.tokens, label);
    }
  }
  // A forced tool choice is served (as "required" with only that tool); one naming no
  // offered tool is refused.
  for (const stream of [false, true]) {
    const forced = { type: 'function', function: { name: 'move' } };
    const r = await post(servers.calls, {
      model: 'fixture', messages: user, temperature: 0, ...NO_THINKING, tools: TOOLS, tool_choice: forced, stream,
    });
    assert.equal(r.status, 200, r.text);
    const got = stream ? fold(r.text) : (() => {
      const whole = JSON.parse(r.text);
      return { finish_reason: whole.choices[0].finish_reason, tool_calls: whole.choices[0].message.tool_calls.map((t) => t.function.name) };
    })();
    assert.equal(got.finish_reason, 'tool_calls');
    assert.deepEqual(got.tool_calls, ['move']);
    const unknown = await post(servers.calls, {
      model: 'fixture', messages: user, tools: TOOLS, tool_choice: { type: 'function', function: { name: 'fly' } }, stream,
    });
    assert.equal(unknown.status, 400);
    assert.equal(JSON.parse(unknown.text).error.message, 'tool_choice.function.name: names none of the offered tools');
  }
  // A stream whose reply is empty still names the role in its one delta.
  const empty = await post(servers.text, { model: 'fixture', messages: user, ...NO_THINKING, stop: 'Hello', stream: true });
  assert.equal(fold(empty.text).content, '');
});

// Each refusal class as the openai client throws it: the status, the host's code and the
// reason, which names the field or rule and never the credential.
test('refusals carry a reason the client shows', { skip }, async () => {
  const user = [{ role: 'user', content: 'Hi' }];
  const long = 'word '.repeat(3000);
  const cases = [
    { name: 'no model', server: 'text', call: (c) => c.chat.completions.create({ messages: user }), status: 400, code: 'mlx_invalid_input', says: 'model: required' },
    { name: 'developer role', server: 'text', call: (c) => c.chat.completions.create({ model: 'm', messages: [{ role: 'developer', content: 'Be brief.' }] }), status: 400, code: 'mlx_invalid_input', says: 'messages[0].role: "developer" is not served' },
    { name: 'prompt fills the context', server: 'text', call: (c) => c.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: long }] }), status: 400, code: 'mlx_invalid_input', says: 'messages: the prompt fills the whole context' },
    { name: 'bad max_tokens', server: 'text', call: (c) => c.chat.completions.create({ model: 'm', messages: user, max_tokens: 0 }), status: 400, code: 'mlx_invalid_input', says: 'max_tokens: must be an integer from 1' },
    { name: 'bad temperature', server: 'text', call: (c) => c.chat.completions.create({ model: 'm', messages: user, temperature: 3 }), status: 400, code: 'mlx_invalid_input', says: 'temperature: must be from 0 to 2' },
    { name: 'not JSON', server: 'text', raw: 'nope', status: 400, code: 'mlx_invalid_input', says: 'The request body is not one JSON object.' },
    { name: 'route of another mode', server: 'text', call: (c) => c.embeddings.create({ model: 'm', input: 'x' }), status: 404, code: 'mlx_unsupported_operation', says: 'This route is not served' },
    { name: 'embedding format', server: 'embedding', call: (c) => c.embeddings.create({ model: 'm', input: 'x', encoding_format: 'int8' }), status: 400, code: 'mlx_invalid_input', says: 'encoding_format: must be "float" or "base64"' },
    { name: 'embedding input', server: 'embedding', call: (c) => c.embeddings.create({ model: 'm', input: [[1, 2]] }), status: 400, code: 'mlx_invalid_input', says: 'input: must be a text or an array' },
    { name: 'wrong credential', server: 'text', key: 'x'.repeat(40), call: (c) => c.chat.completions.create({ model: 'm', messages: user }), status: 401, code: 'mlx_unauthorized', says: 'The Authorization header' },
    { name: 'schema the grammar cannot hold', server: 'text', call: (c) => c.chat.completions.create({ model: 'm', messages: user, response_format: { type: 'json_schema', json_schema: { name: 's', schema: { type: 'array', uniqueItems: true } } } }), status: 400, code: 'mlx_grammar_invalid' },
  ];
  for (const c of cases) {
    const server = servers[c.server];
    if (c.raw !== undefined) {
      const r = await fetch(`${server.url}/chat/completions`, { method: 'POST', headers: { authorization: `Bearer ${KEY}` }, body: c.raw });
      const body = await r.json();
      assert.equal(r.status, c.status, c.name);
      assert.equal(body.errorCode, c.code, c.name);
      assert.equal(body.error.message, c.says, c.name);
      continue;
    }
    const error = await c.call(openai(server, c.key)).then(() => null, (e) => e);
    assert.ok(error instanceof OpenAI.APIError, `${c.name}: ${error}`);
    assert.equal(error.status, c.status, c.name);
    assert.equal(error.code, c.code, c.name);
    assert.ok(!error.message.includes(KEY) && !error.message.includes('x'.repeat(40)), c.name);
    if (c.says) assert.ok(error.message.includes(c.says), `${c.name}: ${error.message}`);
    assert.ok(!/no body/.test(error.message), `${c.name}: ${error.message}`);
    if (c.code !== 'mlx_grammar_invalid') assert.equal(error.error.type.length > 0, true, c.name);
  }
});
