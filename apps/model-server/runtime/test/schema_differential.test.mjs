// A schema's grammar against Ajv: seeded random schemas mixing the keywords the engine
// serves, and instances sampled from each schema, mutated and drawn at random. Ajv (draft
// 2020-12 or draft 7, with its formats) says which instances are valid; the runtime compiles
// each schema and feeds every instance to the grammar byte by byte. An instance Ajv refuses
// must never be accepted. A valid instance may be refused only because the grammar writes an
// object's members in one fixed order: instances are written in the schema's member order,
// and a refused one counts as explained only when some other order of its members is
// accepted. A schema the engine refuses is counted, never guessed at.
import { test } from "node:test";
import assert from "node:assert/strict";
import { runTool, seeded } from "./differential_support.mjs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Ajv7 = require("ajv").default;
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default ?? require("ajv-formats");

const tool = process.env.RUNTIME_SCHEMA_TOOL;

const runtime = (cases) => runTool(tool, cases);

// Declared names, in the order every generated schema lists them; "z" is never declared.
const names = ["a", "b", "c"];
const rank = (k) => (names.includes(k) ? names.indexOf(k) : names.length);
const scalars = [null, true, false, 0, 1, 2, -1, 1.5, -0.5, 10, "", "a", "b", "ab", "abc", "é😀"];
const strings = ["", "a", "b", "ab", "ba", "aab", "abc", "aa", "x y", "é", "😀", "a😀", "B1"];
// Values of the formats the engine enforces, valid and not, as a writer would meet them.
const formatted = {
  ipv4: ["192.168.0.1", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "01.2.3.4"],
  ipv6: ["::1", "fe80::1", "1:2:3:4:5:6:7:8", "::", "1::2::3", "12345::1", "g::1"],
  hostname: ["example.com", "a-b.c", "x", "-bad.com", "a..b", "a_b.com"],
  email: ["a@b.co", "x.y@ex-ample.org", "a@b", "@b.co", "a b@c.de", "a..b@c.de"],
  uri: ["http://x.y/z?q=1#f", "urn:isbn:123", "mailto:a@b.co", "//x.y/z", "/path", "a b", "1http://x"],
  "uri-reference": ["http://x.y/z", "/path?q", "a/b", "#frag", "", "a b", "%zz"],
  uuid: ["123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400", "123e4567e89b12d3a456426614174000"],
  date: ["2024-02-29", "2023-02-29", "2023-13-01", "1999-12-31"],
  "date-time": ["2024-01-01T00:00:00Z", "2024-01-01T23:59:59.5+01:00", "2024-01-01T24:00:00Z", "2024-01-01"],
};
const formats = Object.keys(formatted);
const patterns = [["^a", ["a", "ab", "ba"]], ["b$", ["b", "ab", "ba"]], ["^a+$", ["a", "aa", "ab"]],
  ["^[a-c]{1,2}$", ["a", "bc", "abc"]], ["a|^b", ["xa", "bx", "xb"]], ["^\\S+$", ["ab", "x y", ""]]];

function generator(seed, draft) {
  const pick = seeded(seed);
  const one = (a) => a[pick(a.length)];
  const chance = (n) => pick(n) === 0;
  const d2020 = draft === 2020;
  const defs = d2020 ? "$defs" : "definitions";

  function leaf() {
    switch (pick(20)) {
      case 0: return { type: one(["string", "integer", "number", "boolean", "null", "object", "array"]) };
      case 1: return { type: [one(["string", "integer"]), one(["null", "boolean", "object"])] };
      case 2: return { const: one(scalars) };
      case 3: return { enum: [one(scalars), one(scalars), one(scalars)] };
      case 4: return { minimum: one([0, 1, 2]) };
      case 5: return { maximum: one([0, 1, 2]) };
      case 6: return { exclusiveMinimum: one([0, 1]) };
      case 7: return { exclusiveMaximum: one([1, 2, 10]) };
      case 8: return { type: "string", minLength: one([1, 2]) };
      case 9: return { maxLength: one([1, 2]) };
      case 10: return { type: "string", pattern: one(patterns)[0] };
      case 11: return { type: "string", format: one(formats) };
      case 12: return { required: [one(names)] };
      case 13: return { minProperties: one([1, 2]) };
      case 14: return { maxItems: one([1, 2]) };
      case 15: return { type: "integer", minimum: one([-1, 0]), maximum: one([2, 10]) };
      case 16: return { minItems: 1 };
      case 17: return { maxProperties: 1 };
      default: return {};
    }
  }
  function props(d) {
    const p = {};
    for (const n of names) if (chance(2)) p[n] = schema(d + 1);
    return p;
  }
  function schema(d) {
    if (d > 2) return chance(12) ? one([true, false]) : leaf();
    const s = chance(4) ? leaf() : {};
    const k = pick(d2020 ? 20 : 17);
    switch (k) {
      case 0: s.oneOf = [schema(d + 1), schema(d + 1)]; break;
      case 1: s.anyOf = [schema(d + 1), schema(d + 1)]; break;
      case 2: s.not = schema(d + 1); break;
      case 3: s.if = schema(d + 1); s.then = schema(d + 1); if (chance(2)) s.else = schema(d + 1); break;
      case 4:
        s.type = "object";
        s.properties = props(d);
        if (chance(2)) s.required = names.filter(() => chance(2));
        if (chance(2)) s.additionalProperties = chance(2) ? false : schema(d + 1);
        break;
      case 5: s.allOf = [schema(d + 1), schema(d + 1)]; break;
      case 6:
        s.type = "array";
        s.items = { enum: [one(scalars), one(scalars), one(scalars)] };
        s.uniqueItems = true;
        if (chance(2)) s.maxItems = 3;
        break;
      case 7: s.type = "array"; s.items = schema(d + 1); if (chance(3)) s.maxItems = 3; break;
      case 8: s.type = "array"; s.contains = schema(d + 1); break;
      case 9:
        // a reference, and sometimes a recursive one
        if (d === 0) {
          s[defs] = { d: schema(d + 1) };
          if (d2020 || Object.keys(s).length === 1) s.$ref = `#/${defs}/d`;
          else return { [defs]: s[defs], $ref: `#/${defs}/d` };
        } else {
          return { type: "object", properties: { [one(names)]: { $ref: "#" } }, additionalProperties: false };
        }
        break;
      case 10: s.type = "object"; s.propertyNames = one([{ maxLength: 1 }, { enum: ["a", "b", "z"] }, { pattern: "^[ab]" }]); break;
      case 11:
        if (d2020) s.dependentRequired = { [one(names)]: [one(names)] };
        else s.dependencies = { [one(names)]: [one(names)] };
        break;
      case 12:
        if (d2020) s.dependentSchemas = { [one(names)]: schema(d + 1) };
        else s.dependencies = { [one(names)]: schema(d + 1) };
        break;
      case 13:
        // a closed object cut into branches by a discriminating member
        s.type = "object";
        s.oneOf = [1, 2].map((v) => ({ properties: { a: { const: v }, [one(["b", "c"])]: schema(d + 1) }, required: ["a"] }));
        break;
      case 14:
        s.type = "array";
        if (d2020) s.prefixItems = [schema(d + 1), schema(d + 1)];
        else s.items = [schema(d + 1), schema(d + 1)];
        if (chance(2)) s[d2020 ? "items" : "additionalItems"] = chance(2) ? false : schema(d + 1);
        break;
      case 15: s.anyOf = [{ required: [one(names)] }, { required: [one(names)] }]; s.properties = props(d); break;
      case 16: s.type = "object"; s.properties = props(d); s.allOf = [{ properties: props(d) }]; s.additionalProperties = false; break;
      case 17: case 18: {
        // what a scope's applicators evaluate decides what is left over
        s.type = "object";
        s.properties = { [one(names)]: schema(d + 1) };
        s.unevaluatedProperties = chance(2) ? false : schema(d + 1);
        const part = pick(3);
        if (part === 0) s.allOf = [{ properties: { [one(names)]: schema(d + 1) } }];
        else if (part === 1) s.oneOf = [1, 2].map((v) => ({ properties: { [one(names)]: { const: v } }, required: [one(names)] }));
        else s.if = { properties: { a: { const: 1 } }, required: ["a"] }, s.then = { properties: { b: schema(d + 1) } }, s.else = { properties: { c: true } };
        break;
      }
      case 19:
        s.type = "array";
        s.prefixItems = [schema(d + 1)];
        s.unevaluatedItems = chance(2) ? false : schema(d + 1);
        if (chance(2)) s.allOf = [{ prefixItems: [true, schema(d + 1)] }];
        else if (chance(2)) s.contains = { const: one(scalars) };
        if (chance(2)) s.minContains = 1, s.maxContains = 2, s.contains ??= { type: "integer" };
        break;
      default: break;
    }
    return s;
  }

  // A value the schema is likely to accept: what it names, in the shape it asks for.
  function sample(s, d) {
    if (s === true || s === undefined) return value(d);
    if (s === false || d > 4) return one(scalars);
    if (s.$ref) return sample(s.$ref === "#" ? root : root[defs]?.d, d + 1);
    if ("const" in s) return s.const;
    if (s.enum) return one(s.enum);
    for (const k of ["oneOf", "anyOf"]) if (s[k] && chance(3)) return sample(one(s[k]), d + 1);
    if (s.if !== undefined && chance(2)) return sample(s.then ?? s.else, d + 1);
    if (s.allOf && chance(3)) return sample(one(s.allOf), d + 1);
    let type = Array.isArray(s.type) ? one(s.type) : s.type;
    if (!type) {
      if (s.properties || s.required || s.dependentRequired || s.dependentSchemas || s.dependencies || s.propertyNames) type = "object";
      else if (s.items !== undefined || s.prefixItems || s.contains !== undefined) type = "array";
      else if (s.pattern || s.format || s.minLength !== undefined || s.maxLength !== undefined) type = "string";
      else if (s.minimum !== undefined || s.maximum !== undefined || s.exclusiveMinimum !== undefined || s.exclusiveMaximum !== undefined) type = "number";
      else return value(d);
    }
    switch (type) {
      case "null": return null;
      case "boolean": return chance(2);
      case "integer": case "number": {
        const lo = s.minimum ?? (s.exclusiveMinimum !== undefined ? s.exclusiveMinimum + 1 : -2);
        const hi = s.maximum ?? (s.exclusiveMaximum !== undefined ? s.exclusiveMaximum - 1 : 12);
        const n = lo + pick(Math.max(1, hi - lo + 1));
        return type === "number" && chance(3) ? n + 0.5 : n;
      }
      case "string":
        if (s.format) return one(formatted[s.format] ?? strings);
        if (s.pattern) return one(patterns.find(([p]) => p === s.pattern)?.[1] ?? strings);
        return one(strings);
      case "array": {
        const out = [];
        const prefix = s.prefixItems ?? (Array.isArray(s.items) ? s.items : []);
        for (const p of prefix) if (!chance(5)) out.push(sample(p, d + 1));
        const rest = Array.isArray(s.items) ? s.additionalItems : s.items;
        const n = pick(4);
        for (let i = 0; i < n; i++) out.push(sample(rest === undefined ? s.contains ?? true : rest, d + 1));
        return out;
      }
      default: {
        const o = {};
        const declared = { ...(s.properties ?? {}) };
        for (const a of s.allOf ?? []) Object.assign(declared, a?.properties ?? {});
        const required = new Set(s.required ?? []);
        for (const n of names) {
          if (required.has(n) || (n in declared && !chance(3)) || chance(6)) o[n] = sample(declared[n], d + 1);
        }
        if (chance(5)) o.z = value(d + 1);
        return o;
      }
    }
  }
  function value(d) {
    const r = pick(10);
    if (d > 2 || r < 5) return one(scalars);
    if (r < 8) {
      const o = {};
      for (const n of [...names, "z"]) if (chance(2)) o[n] = value(d + 1);
      return o;
    }
    const a = [];
    const n = pick(4);
    for (let i = 0; i < n; i++) a.push(value(d + 1));
    return a;
  }
  // One small change somewhere in the value: a member dropped or added, an item added or
  // doubled, a scalar replaced or nudged.
  function mutate(v) {
    if (Array.isArray(v)) {
      const a = [...v];
      const r = pick(5);
      if (r === 0 || a.length === 0) a.push(one(scalars));
      else if (r === 1) a.push(a[pick(a.length)]);
      else if (r === 2) a.splice(pick(a.length), 1);
      else { const i = pick(a.length); a[i] = mutate(a[i]); }
      return a;
    }
    if (v && typeof v === "object") {
      const o = { ...v };
      const keys = Object.keys(o);
      const r = pick(4);
      if (r === 0 || keys.length === 0) o[one([...names, "z"])] = value(2);
      else if (r === 1) delete o[one(keys)];
      else { const k = one(keys); o[k] = mutate(o[k]); }
      return o;
    }
    switch (pick(4)) {
      case 0: return one(scalars);
      case 1: return typeof v === "number" ? v + one([1, -1, 0.5]) : value(1);
      case 2: return typeof v === "string" ? v + one(["a", "b", " ", "😀"]) : one(strings);
      default: return value(1);
    }
  }
  let root;
  return {
    schema() {
      root = schema(0);
      return root;
    },
    instances(s) {
      const out = [];
      for (let i = 0; i < 30; i++) out.push(sample(s, 0));
      for (let i = 0; i < 40; i++) out.push(mutate(out[pick(30)]));
      for (let i = 0; i < 20; i++) out.push(mutate(mutate(out[pick(30)])));
      for (let i = 0; i < 30; i++) out.push(value(0));
      return out;
    },
  };
}

// The text of a value with every object's members in the schema's declared order.
function ordered(v) {
  if (Array.isArray(v)) return v.map(ordered);
  if (v && typeof v === "object") {
    const o = {};
    for (const k of Object.keys(v).sort((x, y) => rank(x) - rank(y) || (x < y ? -1 : x > y ? 1 : 0))) o[k] = ordered(v[k]);
    return o;
  }
  return v;
}

// Whether each refused valid value is accepted in some other order of its objects' members.
// The value is written from left to right, member by member; at each object with a choice
// the text goes on with every member not yet written, and a text is kept while the grammar
// can still continue it (a text determines what is left to write, so equal texts are one).
// Many values are searched together, one runtime call a round; `width` texts of each value
// go on from a round, those closest to the written order first.
function reorderable(items, width) {
  const explained = new Array(items.length).fill(false);
  // Writes on until the next choice: an object with two or more members left.
  const settle = (st) => {
    let { text, stack } = st;
    stack = stack.map((f) => ({ ...f }));
    const open = (x) => {
      if (Array.isArray(x)) stack.push({ array: x, at: 0 }), (text += "[");
      else if (x && typeof x === "object") stack.push({ left: Object.keys(x), object: x, first: true }), (text += "{");
      else text += JSON.stringify(x);
    };
    for (;;) {
      const top = stack[stack.length - 1];
      if (!top) return { text, stack, done: true };
      if (top.array) {
        if (top.at === top.array.length) stack.pop(), (text += "]");
        else text += top.at ? "," : "", open(top.array[top.at++]);
      } else if (top.left.length === 0) {
        stack.pop(), (text += "}");
      } else if (top.left.length === 1) {
        const k = top.left[0];
        top.left = [];  // frames are copied shallowly: never change a list in place
        text += (top.first ? "" : ",") + JSON.stringify(k) + ":";
        top.first = false;
        open(top.object[k]);
      } else {
        return { text, stack, done: false };
      }
    }
  };
  const choose = (st, k) => {
    const stack = st.stack.map((f) => ({ ...f }));
    const top = stack[stack.length - 1];
    top.left = top.left.filter((x) => x !== k);
    let text = st.text + (top.first ? "" : ",") + JSON.stringify(k) + ":";
    top.first = false;
    const x = top.object[k];
    if (Array.isArray(x)) stack.push({ array: x, at: 0 }), (text += "[");
    else if (x && typeof x === "object") stack.push({ left: Object.keys(x), object: x, first: true }), (text += "{");
    else text += JSON.stringify(x);
    return settle({ text, stack });
  };
  let frontier = items.map((it, i) => ({ i, cost: 0, ...settle({ text: "", stack: [{ array: [it.value], at: 0 }] }) }));
  // The root is written as the one item of an array frame whose brackets are not written
  // (its closing one is, last).
  const body = (c) => (c.done ? c.text.slice(0, -1) : c.text);
  while (frontier.length) {
    const asks = [];
    const children = [];
    const seen = new Set();
    const asked = new Map();  // one compilation of each value's schema a round
    for (const st of frontier) {
      if (!asked.has(st.i)) asked.set(st.i, asks.push({ schema: items[st.i].schema, texts: [] }) - 1);
      const ask = asked.get(st.i);
      const texts = asks[ask].texts;
      const left = st.done ? [] : st.stack[st.stack.length - 1].left;
      // A member out of the written order costs one: orders closest to the written one are
      // searched first.
      const group = st.done ? [st] : left.map((k, n) => ({ i: st.i, cost: st.cost + (n ? 1 : 0), ...choose(st, k) }));
      for (const c of group) {
        if (seen.has(c.i + "\0" + c.text)) continue;
        seen.add(c.i + "\0" + c.text);
        c.ask = ask;
        c.at = texts.length;
        texts.push(body(c));
        children.push(c);
      }
    }
    const answers = runtime(asks);
    const viable = new Map();
    for (const c of children) {
      const a = answers[c.ask][c.at];
      if (c.done) {
        if (a === true) explained[c.i] = true;
      } else if (a === Buffer.byteLength(body(c))) {
        if (!viable.has(c.i)) viable.set(c.i, []);
        viable.get(c.i).push(c);
      }
    }
    frontier = [];
    for (const [i, list] of viable)
      if (!explained[i]) frontier.push(...list.sort((x, y) => x.cost - y.cost).slice(0, width));
  }
  return explained;
}

// Ajv is not to be trusted where a schema applied to each item of an array holds "contains"
// or an "unevaluated*" keyword: what it found or evaluated in one item counts for the next
// ([[5.5],[]] passes {"items":{"contains":{"minimum":1}}}), nor where "contains" stands
// beside an "unevaluated*" keyword (an array it finds nothing in can pass). Such schemas are
// left out: their verdicts would be Ajv's faults.
function ajvMisjudges(s) {
  const text = JSON.stringify(s);
  if (text.includes('"contains"') && (text.includes('"unevaluatedItems"') || text.includes('"unevaluatedProperties"'))) return true;
  const walk = (x, inItems) => {
    if (!x || typeof x !== "object") return false;
    if (Array.isArray(x)) return x.some((y) => walk(y, inItems));
    return Object.entries(x).some(([k, v]) => (inItems && ["contains", "unevaluatedProperties", "unevaluatedItems"].includes(k)) ||
      walk(v, inItems || ["items", "prefixItems", "additionalItems", "contains"].includes(k)));
  };
  return walk(s, false);
}

function differential(draft, seed, count) {
  const gen = generator(seed, draft);
  const cases = [];
  for (let i = 0; i < count; i++) {
    let s = gen.schema();
    if (draft === 7) s = typeof s === "object" ? { $schema: "http://json-schema.org/draft-07/schema#", ...s } : s;
    if (ajvMisjudges(s)) continue;
    const ajv = new (draft === 2020 ? Ajv2020 : Ajv7)({ strict: false, validateSchema: false });
    addFormats(ajv);
    let validate;
    try {
      validate = ajv.compile(s);
    } catch {
      continue;  // a schema Ajv itself cannot compile is no measure
    }
    const seen = new Map();
    for (const v of gen.instances(s)) {
      const text = JSON.stringify(ordered(v));
      if (!seen.has(text)) seen.set(text, { value: v, valid: validate(v) });
    }
    cases.push({ schema: s, texts: [...seen.keys()], judged: [...seen.values()] });
  }
  const answers = runtime(cases.map(({ schema, texts }) => ({ schema, texts })));
  assert.equal(answers.length, cases.length);

  const accepted = [];  // invalid and accepted: always a fault
  const unexplained = [];  // valid, refused, and refused in every order of its members
  const recheck = [];
  const empty = [];  // refused as admitting no value, though Ajv takes one
  let compiled = 0, valid = 0, invalid = 0, refusedByOrder = 0;
  const refusals = new Map();
  cases.forEach((c, i) => {
    if (typeof answers[i] === "string") {
      const reason = answers[i].replace(/ at #[^:]*/, "");
      refusals.set(reason, (refusals.get(reason) ?? 0) + 1);
      // Refusing a schema is sound, but not for a reason that is false.
      const some = c.judged.findIndex((j) => j.valid);
      if (reason.includes("admits no value") && some >= 0) empty.push(`${JSON.stringify(c.schema)} said to admit no value, but takes ${c.texts[some]}`);
      return;
    }
    ++compiled;
    c.texts.forEach((t, k) => {
      const { value, valid: ok } = c.judged[k];
      if (ok) ++valid;
      else ++invalid;
      if (!ok && answers[i][k] === true) accepted.push(`${JSON.stringify(c.schema)} accepted ${t}`);
      if (ok && answers[i][k] !== true) recheck.push({ schema: c.schema, text: t, value: ordered(value) });
    });
  });
  // A narrow search for all, then a wide one for the few it did not explain.
  const narrow = reorderable(recheck, 64);
  const rest = recheck.filter((_, i) => !narrow[i]);
  const wide = reorderable(rest, 512);
  refusedByOrder = recheck.length - rest.length;
  rest.forEach((r, i) => {
    if (wide[i]) ++refusedByOrder;
    else unexplained.push(`${JSON.stringify(r.schema)} refused ${r.text}`);
  });
  const top = [...refusals].sort((x, y) => y[1] - x[1]).slice(0, 6).map(([r, n]) => `${n} ${r}`);
  console.log(`draft ${draft}: ${cases.length} schemas, ${compiled} compiled; ${valid} valid and ${invalid} invalid instances judged; ` +
    `${recheck.length} valid refused (${refusedByOrder} accepted in another member order); refused schemas: ${top.join("; ")}`);
  return { accepted, unexplained, empty };
}

for (const [draft, seed, count] of [[2020, 20261228, 1400], [7, 20261229, 600]]) {
  test(`draft ${draft}: no instance Ajv refuses is accepted, and a valid one is refused only for its member order`, () => {
    const { accepted, unexplained, empty } = differential(draft, seed, count);
    assert.deepEqual(accepted.slice(0, 10), [], `${accepted.length} invalid instances accepted`);
    assert.deepEqual(empty.slice(0, 10), [], `${empty.length} schemas wrongly said to admit no value`);
    assert.deepEqual(unexplained.slice(0, 10), [], `${unexplained.length} valid instances refused in every member order`);
  });
}
