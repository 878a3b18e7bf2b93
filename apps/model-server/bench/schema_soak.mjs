// Schema soak: a generated chat model with seeded random weights served by model-server,
// sampled at temperature 1 under JSON schemas ("response_format") and tools, N generations
// each; every finished output is checked by an independent validator (Ajv, draft 2020-12,
// with formats). A generation the length cut off is counted, not validated. Exits 1 when any
// finished output fails validation or a request is refused.
//   node apps/model-server/bench/schema_soak.mjs [BUILD_DIR] [GENERATIONS] [SEED] [MAX_TOKENS]
// SOAK_ONLY=name,name runs only those rows (one process per row runs them side by side).
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const [build = "build", generationsText = "200", seedText = "7", maxTokensText = "256"] = process.argv.slice(2);
const generations = Number(generationsText);
const maxTokens = Number(maxTokensText);

// The schemas of the audit, a nested one, and the tools.
const schemas = {
  nested: {
    type: "object", additionalProperties: false, required: ["title", "scenes"],
    properties: {
      title: { type: "string", maxLength: 40 },
      scenes: {
        type: "array", maxItems: 3,
        items: {
          type: "object", additionalProperties: false, required: ["place", "beats"],
          properties: {
            place: { type: "string", maxLength: 20 },
            beats: { type: "array", maxItems: 3, items: { type: "integer", minimum: 1, maximum: 7 } },
            mood: { enum: ["calm", "tense", null] },
          },
        },
      },
    },
  },
  "anyOf-required": { type: "object", anyOf: [{ required: ["a"] }], additionalProperties: { type: "integer", minimum: 0, maximum: 99 }, maxProperties: 3 },
  "enum-beside-type": { type: "string", enum: ["a", 1, null] },
  dates: {
    type: "object", additionalProperties: false, required: ["day", "at"],
    properties: { day: { type: "string", format: "date" }, at: { type: "string", format: "date-time" } },
  },
  numbers: {
    type: "array", minItems: 1, maxItems: 4,
    items: { anyOf: [{ type: "integer", minimum: -5, exclusiveMaximum: 12, multipleOf: 2 }, { type: "number", minimum: 0.5, maximum: 1.25 }] },
  },
};
const tools = [
  { type: "function", function: { name: "go", parameters: { type: "object", additionalProperties: false, required: ["dir", "steps"],
    properties: { dir: { type: "string", enum: ["north", "south"] }, steps: { type: "integer", minimum: 1, maximum: 7 } } } } },
  { type: "function", function: { name: "note", parameters: { type: "object", additionalProperties: false, required: ["text"],
    properties: { text: { type: "string", maxLength: 30, pattern: "^[^<]*$" }, day: { type: "string", format: "date" } } } } },
];

const ajv = new Ajv2020({ strict: false, allErrors: false });
addFormats(ajv);

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const base = process.env.FABLEWICK_TEST_TMP || tmpdir();
mkdirSync(base, { recursive: true });
const work = mkdtempSync(join(base, "schema-soak-"));
let server;
process.on("exit", () => {
  if (server) server.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
});

execFileSync(join(build, "apps/model-server/runtime/make-test-model"),
  [join(work, "model"), "--kind", "chat", "--arch", "qwen3_5_text", "--seed", seedText], { stdio: "ignore" });
const key = "k".repeat(40);
writeFileSync(join(work, "key"), key);
const port = await freePort();
server = spawn(join(build, "bin/model-server"), ["--offline", "--no-webui", "--no-slots", "--model", join(work, "model/config.json"),
  "--host", "127.0.0.1", "--port", String(port), "--ctx-size", "2048", "--parallel", "1", "--api-key-file", join(work, "key")],
  { stdio: ["ignore", "ignore", "ignore"] });
const url = `http://127.0.0.1:${port}`;
const headers = { Authorization: `Bearer ${key}`, "Content-Type": "application/json" };
for (let i = 0; ; ++i) {
  try {
    if ((await fetch(`${url}/health`, { headers })).ok) break;
  } catch {}
  if (i > 600) throw new Error("model-server did not start");
  await new Promise((r) => setTimeout(r, 100));
}

async function chat(extra) {
  // Thinking off: the template would open a reasoning block that random weights never close.
  const body = { model: "soak", messages: [{ role: "user", content: "Go." }], max_tokens: maxTokens, temperature: 1,
    chat_template_kwargs: { enable_thinking: false }, ...extra };
  const r = await fetch(`${url}/v1/chat/completions`, { method: "POST", headers, body: JSON.stringify(body) });
  return { status: r.status, reply: await r.json() };
}

const rows = [];
let failures = 0;
console.log(`schema soak: seed ${seedText}, ${generations} generations per schema, temperature 1, max_tokens ${maxTokens}`);
console.log("schema              finished  length-cut  invalid  refused");
const print = (r) =>
  console.log(`${r.name.padEnd(20)}${String(r.finished).padStart(8)}${String(r.length).padStart(12)}${String(r.invalid).padStart(9)}${String(r.refused).padStart(9)}` +
    (r.example ? `   e.g. ${r.example.slice(0, 200)}` : ""));
const only = process.env.SOAK_ONLY ? process.env.SOAK_ONLY.split(",") : null;
for (const [name, schema] of Object.entries(schemas)) {
  if (only && !only.includes(name)) continue;
  const check = ajv.compile(schema);
  const row = { name, finished: 0, length: 0, invalid: 0, refused: 0, example: "" };
  for (let g = 0; g < generations; ++g) {
    const { status, reply } = await chat({ response_format: { type: "json_schema", json_schema: { name, schema } } });
    if (status !== 200) {
      ++row.refused;
      row.example ||= JSON.stringify(reply);
      continue;
    }
    const choice = reply.choices[0];
    if (choice.finish_reason === "length") {
      ++row.length;
      continue;
    }
    ++row.finished;
    let value, ok = false;
    try {
      value = JSON.parse(choice.message.content);
      ok = check(value);
    } catch {}
    if (!ok) {
      ++row.invalid;
      row.example ||= choice.message.content;
    }
  }
  failures += row.invalid + row.refused;
  rows.push(row);
  print(row);
}
if (!only || only.includes("tools")) {
  const checks = Object.fromEntries(tools.map((t) => [t.function.name, ajv.compile(t.function.parameters)]));
  const row = { name: "tools", finished: 0, length: 0, invalid: 0, refused: 0, example: "" };
  for (let g = 0; g < generations; ++g) {
    const { status, reply } = await chat({ tools, tool_choice: "required", parallel_tool_calls: false });
    // A call the length cut off is an incomplete generation (422); anything else is a fault.
    if (status === 422 && reply.error?.reason === "tool_call_incomplete_output") {
      ++row.length;
      continue;
    }
    if (status !== 200) {
      ++row.refused;
      row.example ||= JSON.stringify(reply);
      continue;
    }
    if (reply.choices[0].finish_reason === "length" && !(reply.choices[0].message.tool_calls || []).length) {
      ++row.length;
      continue;
    }
    ++row.finished;
    const calls = reply.choices[0].message.tool_calls || [];
    const bad = calls.length !== 1 || calls.some((c) => {
      try {
        return !checks[c.function.name](JSON.parse(c.function.arguments));
      } catch {
        return true;
      }
    });
    if (bad) {
      ++row.invalid;
      row.example ||= JSON.stringify(calls);
    }
  }
  failures += row.invalid + row.refused;
  rows.push(row);
  print(row);
}

process.exit(failures === 0 ? 0 : 1);
