// A corpus of published schemas for the constrained-decoding engine, judged by Ajv.
//   node grammar_corpus.mjs DIR OUT.jsonl
// DIR holds node_modules with the pinned packages grammar_corpus.sh installs: the rule-option
// schemas of eslint and @typescript-eslint/eslint-plugin, the tool lists of two MCP servers
// (asked over stdio), and json-schema-faker. Each schema gets instances from the faker and
// from mutations of them; Ajv (with its formats, strict mode off) says which are valid.
// Every instance is written with its members in the schema's declared order where the
// schema declares them (the order the engine writes). One JSON line per schema.
import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";

const [dir, out] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(dir), "node_modules", "x.js"));
const Ajv = require("ajv").default;
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default ?? require("ajv-formats");
const jsf = await import(path.join(path.resolve(dir), "node_modules/json-schema-faker/dist/index.js"));

const schemas = [];
const { builtinRules } = require("eslint/use-at-your-own-risk");
const asSchema = (s) => (Array.isArray(s) ? { type: "array", items: s, minItems: 0 } : s);
for (const [name, rule] of builtinRules)
  if (rule.meta?.schema && !(Array.isArray(rule.meta.schema) && rule.meta.schema.length === 0))
    schemas.push({ name: `eslint/${name}`, schema: asSchema(rule.meta.schema) });
const ts = require("@typescript-eslint/eslint-plugin");
for (const [name, rule] of Object.entries(ts.rules ?? {}))
  if (rule.meta?.schema && !(Array.isArray(rule.meta.schema) && rule.meta.schema.length === 0))
    schemas.push({ name: `typescript-eslint/${name}`, schema: asSchema(rule.meta.schema) });

// An MCP server's tools/list over stdio.
async function mcpTools(entry, args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [entry, ...args], { stdio: ["pipe", "pipe", "ignore"] });
    let buffer = "";
    const timer = setTimeout(() => (child.kill(), resolve([])), 10000);
    child.stdout.on("data", (d) => {
      buffer += d;
      for (const line of buffer.split("\n")) {
        try {
          const m = JSON.parse(line);
          if (m.id === 2) clearTimeout(timer), child.kill(), resolve(m.result?.tools ?? []);
        } catch {}
      }
    });
    const send = (m) => child.stdin.write(JSON.stringify(m) + "\n");
    send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "corpus", version: "1" } } });
    send({ jsonrpc: "2.0", method: "notifications/initialized" });
    send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  });
}
for (const [pkg, entry, args] of [
  ["server-filesystem", "@modelcontextprotocol/server-filesystem/dist/index.js", [dir]],
  ["server-github", "@modelcontextprotocol/server-github/dist/index.js", []],
]) {
  let file;
  try { file = require.resolve(entry); } catch { continue; }
  for (const tool of await mcpTools(file, args)) schemas.push({ name: `mcp/${pkg}/${tool.name}`, schema: tool.inputSchema });
}

function seeded(seed) {
  let x = seed >>> 0;
  return (n) => ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0), (x >>> 8) % n);
}
const clone = (v) => JSON.parse(JSON.stringify(v));
// Mutations: a value of another type, a member dropped or added, a number pushed out, a
// string lengthened, an array item changed.
function mutate(v, pick, depth = 0) {
  const others = [null, true, 0, -1, 1.5, 1e12, "", "x", "a long text of many words ".repeat(4), [], {}, [1], { z: 1 }];
  if (depth > 4 || pick(4) === 0) return clone(others[pick(others.length)]);
  if (Array.isArray(v)) {
    const a = clone(v);
    if (a.length && pick(2)) a[pick(a.length)] = mutate(a[pick(a.length)], pick, depth + 1);
    else a.push(a.length ? clone(a[0]) : others[pick(others.length)]);
    return a;
  }
  if (v && typeof v === "object") {
    const o = clone(v);
    const keys = Object.keys(o);
    const r = pick(3);
    if (r === 0 && keys.length) delete o[keys[pick(keys.length)]];
    else if (r === 1 && keys.length) o[keys[pick(keys.length)]] = mutate(o[keys[pick(keys.length)]], pick, depth + 1);
    else o["extra" + pick(3)] = others[pick(others.length)];
    return o;
  }
  if (typeof v === "number") return [v + 1, v - 1, -v, v * 1000, v + 0.5, 2 ** 31][pick(6)];
  if (typeof v === "string") return [v + v, "", v.toUpperCase(), v + " ", "1" + v][pick(5)];
  return others[pick(others.length)];
}
// Members in the order the schema declares them (through $ref, allOf and the branches).
function declared(schema, root, seen = new Set()) {
  const names = [];
  const visit = (s) => {
    if (!s || typeof s !== "object" || seen.has(s)) return;
    seen.add(s);
    if (typeof s.$ref === "string" && s.$ref.startsWith("#")) {
      let at = root;
      for (const t of s.$ref.slice(1).split("/").slice(1)) at = at?.[decodeURIComponent(t.replace(/~1/g, "/").replace(/~0/g, "~"))];
      visit(at);
    }
    for (const k of Object.keys(s.properties ?? {})) if (!names.includes(k)) names.push(k);
    for (const k of s.required ?? []) if (!names.includes(k)) names.push(k);
    for (const key of ["allOf", "anyOf", "oneOf"]) for (const b of s[key] ?? []) visit(b);
  };
  visit(schema);
  return names;
}
function member(schema, root, name) {
  const out = [];
  const seen = new Set();
  const visit = (s) => {
    if (!s || typeof s !== "object" || seen.has(s)) return;
    seen.add(s);
    if (typeof s.$ref === "string" && s.$ref.startsWith("#")) {
      let at = root;
      for (const t of s.$ref.slice(1).split("/").slice(1)) at = at?.[decodeURIComponent(t.replace(/~1/g, "/").replace(/~0/g, "~"))];
      visit(at);
    }
    if (s.properties?.[name] !== undefined) out.push(s.properties[name]);
    for (const key of ["allOf", "anyOf", "oneOf"]) for (const b of s[key] ?? []) visit(b);
  };
  visit(schema);
  return { allOf: out.filter((x) => typeof x === "object") };
}
function items(schema, root, i) {
  const s = schema?.$ref && schema.$ref.startsWith("#") ? undefined : schema;
  if (!s) return {};
  if (Array.isArray(s.items)) return s.items[i] ?? s.additionalItems ?? {};
  if (Array.isArray(s.prefixItems)) return s.prefixItems[i] ?? s.items ?? {};
  return s.items ?? {};
}
function ordered(v, schema, root) {
  if (Array.isArray(v)) return v.map((x, i) => ordered(x, items(schema, root, i), root));
  if (!v || typeof v !== "object") return v;
  const names = declared(schema, root);
  const out = {};
  for (const k of names) if (k in v) out[k] = ordered(v[k], member(schema, root, k), root);
  for (const k of Object.keys(v)) if (!(k in out)) out[k] = v[k];
  return out;
}

const lines = [];
for (const { name, schema } of schemas) {
  const draft2020 = typeof schema.$schema === "string" && schema.$schema.includes("2020-12");
  const ajv = new (draft2020 ? Ajv2020 : Ajv)({ strict: false, allErrors: false, validateSchema: false });
  addFormats(ajv);
  let validate;
  try {
    validate = ajv.compile(schema);
  } catch {
    continue;  // a schema Ajv itself refuses is no measure
  }
  const pick = seeded(name.length * 7919 + 17);
  const candidates = [];
  for (let i = 0; i < 12; i++) {
    try {
      candidates.push(jsf.generateSync(schema, { seed: 1000 + i, optionalsProbability: [0, 0.5, 1][i % 3] }));
    } catch {}
  }
  for (const c of [...candidates]) for (let k = 0; k < 3; k++) candidates.push(mutate(c, pick));
  const valid = new Set(), invalid = new Set();
  for (const c of candidates) {
    if (c === undefined) continue;
    const text = JSON.stringify(ordered(c, schema, schema));
    (validate(c) ? valid : invalid).add(text);
  }
  lines.push(JSON.stringify({ name, schema, valid: [...valid], invalid: [...invalid] }));
}
writeFileSync(out, lines.join("\n") + "\n");
console.log(`${lines.length} schemas written to ${out}`);
