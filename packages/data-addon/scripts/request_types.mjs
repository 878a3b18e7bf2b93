// Writes the request types of index.d.ts from the decoders themselves, so that the types
// cannot drift from what `execute` accepts. The decoders refuse an unknown name or field by
// listing the ones they accept ("unknown variant `x`, expected one of `a`, `b`", "unknown
// field `x`, expected `a` or `b`") and a value of the wrong type by naming the type
// ("invalid type: map, expected a string"); this script asks them, through `execute`, level
// by level: the commands and scopes, each family's operations and their inputs, and each
// source operation with its own operations or its input record. Every probe is refused while
// decoding, or fails at the store lock of a folder that does not exist: nothing is written.
//
// Usage: node request_types.mjs ADDON INDEX_D_TS [--write]
//   without --write: exits 1, naming the first difference, when INDEX_D_TS's generated part
//   is not what the decoders answer today (CTest `data_addon_types`).
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [addonPath, typesPath, mode] = process.argv.slice(2);
const addon = createRequire(import.meta.url)(path.resolve(addonPath));
const session = new addon.LocalDataSession();
const kProbe = '__probe';
const kNowhere = `/nonexistent-fablewick-type-probe-${process.pid}`;
const projectScope = { kind: 'project', databasePath: `${kNowhere}/project.sqlite` };

function refusal(request) {
  const reply = JSON.parse(session.execute(JSON.stringify(request)));
  if (reply.ok) return '';  // a read that finds nothing there
  return reply.errorCode === 'local_data_invalid_request' ? (reply.message ?? '') : '';
}

const listed = (text) => [...text.matchAll(/`([^`]*)`/g)].map((m) => m[1]);

// The names a decoder lists after refusing `kProbe` as a variant or a field, or null.
function expectedNames(message, what) {
  const m = message.match(new RegExp(`^unknown ${what} \`${kProbe}\`, (?:expected (.*?)|there are no fields) at line`));
  return m ? (m[1] === undefined ? [] : listed(m[1])) : null;
}

const kNumbers = /^(u8|u16|u32|u64|usize|i8|i16|i32|i64|isize|f32|f64|a number|an integer)/;

// The type of the value at one place, from the decoder's refusals of probe values there.
// `at(value)` builds the whole request with `value` at that place.
function typeAt(at, depth) {
  const message = refusal(at({ [kProbe]: 1 }));
  const nullable = !/invalid type: null/.test(refusal(at(null)));
  let type = { kind: 'unknown' };
  const fields = expectedNames(message, 'field');
  const wanted = message.match(/^invalid type: map, expected (.*?) at line/)?.[1];
  const actions = /^invalid value: string "__probe", expected "operation" or "input"/.test(message)
    ? expectedNames(refusal(at({ operation: kProbe })), 'variant') : null;
  if (actions !== null && depth > 0) {
    // A module's own action ({operation, input}) inside a record.
    type = { kind: 'action', nested: actions.map((name) => ({
      name, ...inputAt((v) => at(v === undefined ? { operation: name } : { operation: name, input: v }), depth - 1) })) };
  } else if (fields !== null) {
    type = depth > 0 ? recordAt(at, fields, depth - 1) : { kind: 'object' };
  } else if (wanted !== undefined && (/string$/.test(wanted) || wanted === 'variant identifier')) {
    const variants = expectedNames(refusal(at(kProbe)), 'variant');
    type = variants ? { kind: 'enum', names: variants } : { kind: 'string' };
  } else if (wanted === 'a boolean') {
    type = { kind: 'boolean' };
  } else if (wanted !== undefined && kNumbers.test(wanted)) {
    type = { kind: 'number' };
  } else if (wanted === 'a sequence') {
    type = { kind: 'array', of: depth > 0 ? typeAt((v) => at([v]), depth - 1) : { kind: 'unknown' } };
  } else if (wanted !== undefined) {
    type = { kind: 'unknown', expected: wanted };
  }
  return { ...type, nullable };
}

// A value of `type` the decoder takes, to fill the fields of a probe that are not under test.
function plausible(type) {
  switch (type.kind) {
    case 'string': return 'x';
    case 'enum': return type.names[0];
    case 'number': return 0;
    case 'boolean': return false;
    case 'array': return [];
    case 'record': return Object.fromEntries(type.fields.map((f) => [f.name, plausible(f.type)]));
    case 'action': {
      const first = type.nested[0];
      return first.optional ? { operation: first.name } : { operation: first.name, input: plausible(first.type) };
    }
    default: return type.nullable ? null : {};
  }
}

// A record's fields: their types, and which ones the decoder asks for when left out.
function recordAt(at, names, depth) {
  const fields = names.map((name) => ({ name, type: typeAt((v) => at({ [name]: v }), depth) }));
  const full = Object.fromEntries(fields.map((f) => [f.name, plausible(f.type)]));
  for (const field of fields) {
    const without = { ...full };
    delete without[field.name];
    field.required = refusal(at(without)).startsWith(`missing field \`${field.name}\``);
  }
  return { kind: 'record', fields };
}

// The input of an operation whose decoder is a record (null when it does not refuse
// unknown fields), and whether "input" may be left out.
function inputAt(at, depth = 3) {
  const message = refusal(at({ [kProbe]: 1 }));
  if (/^invalid type: map, expected unit variant/.test(message)) return { type: { kind: 'none' }, optional: true };
  const optional = !refusal(at(undefined)).startsWith('missing field `input`');
  return { type: typeAt(at, depth), optional };
}

function describe() {
  const command = (c, scope = projectScope) => ({ scope, command: c });
  const commands = expectedNames(refusal(command({ operation: kProbe })), 'variant');
  const scopes = expectedNames(refusal({ scope: { kind: kProbe }, command: { operation: 'open' } }), 'variant').map((kind) => {
    const names = expectedNames(refusal({ scope: { kind, [kProbe]: 1 }, command: { operation: 'open' } }), 'field');
    return { kind, record: recordAt((v) => ({ scope: { kind, ...v }, command: { operation: 'open' } }), names, 1) };
  });
  const families = [];
  const simple = [];
  for (const operation of commands) {
    const names = expectedNames(refusal(command({ operation, [kProbe]: 1 })), 'field') ?? [];
    if (!names.includes('action')) {
      simple.push({ operation, record: recordAt((v) => command({ operation, ...v }), names, 1) });
      continue;
    }
    const actionAt = (a) => command({ operation, action: a });
    const actions = expectedNames(refusal(actionAt({ operation: kProbe })), 'variant').map((name) => {
      const inputOf = (v) => actionAt(v === undefined ? { operation: name } : { operation: name, input: v });
      if (operation !== 'source') return { name, ...inputAt(inputOf) };
      // A source operation carries either a record or an action of its own module.
      const nested = expectedNames(refusal(inputOf({ operation: kProbe })), 'variant');
      if (nested === null) return { name, ...inputAt(inputOf) };
      return {
        name,
        optional: false,
        nested: nested.map((inner) => ({
          name: inner,
          ...inputAt((v) => inputOf(v === undefined ? { operation: inner } : { operation: inner, input: v })),
        })),
      };
    });
    families.push({ operation, actions });
  }
  return { scopes, simple, families };
}

// ---- TypeScript text ----

const quote = (name) => `'${name}'`;
const pascal = (name) => name[0].toUpperCase() + name.slice(1);
const key = (name) => (/^[A-Za-z_$][\w$]*$/.test(name) ? name : quote(name));

function typeText(type, indent) {
  let text;
  switch (type.kind) {
    case 'string': case 'number': case 'boolean': text = type.kind; break;
    case 'enum': text = type.names.map(quote).join(' | '); break;
    case 'array': {
      const inner = typeText(type.of, indent);
      text = /[|{]/.test(inner) ? `Array<${inner}>` : `${inner}[]`;
      break;
    }
    case 'record': text = recordText(type.fields, indent); break;
    case 'object': text = 'Record<string, unknown>'; break;
    case 'none': text = 'null'; break;
    case 'action': {
      const pad = '  '.repeat(indent + 1);
      text = type.nested.map((n) => `\n${pad}| ${actionText(n, indent + 1)}`).join('');
      break;
    }
    default: text = type.expected ? `unknown /* ${type.expected.replaceAll('*/', '* /')} */` : 'unknown';
  }
  return type.nullable && type.kind !== 'unknown' ? `${text} | null` : text;
}

function recordText(fields, indent, head = []) {
  if (fields.length === 0 && head.length === 0) return 'Record<string, never>';
  const pad = '  '.repeat(indent + 1);
  const lines = [...head.map((h) => `${pad}${h};`),
    ...fields.map((f) => `${pad}${key(f.name)}${f.required ? '' : '?'}:${typeText(f.type, indent + 1).replace(/^(?!\n)/, ' ')};`)];
  return `{\n${lines.join('\n')}\n${'  '.repeat(indent)}}`;
}

function actionText(action, indent) {
  const head = [`operation: ${quote(action.name)}`];
  if (action.nested) {
    const pad = '  '.repeat(indent + 2);
    const inner = action.nested.map((n) => `\n${pad}| ${actionText(n, indent + 2)}`).join('');
    return recordText([], indent, [...head, `input:${inner}`]);
  }
  const input = typeText(action.type, indent + 1);
  return recordText([], indent, [...head, `input${action.optional ? '?' : ''}:${input.replace(/^(?!\n)/, ' ')}`]);
}

function generate(d) {
  const out = [];
  out.push(`export type ScopeKind = ${d.scopes.map((s) => quote(s.kind)).join(' | ')};`);
  for (const s of d.scopes) {
    out.push(`export interface ${pascal(s.kind)}Scope ${recordText(s.record.fields, 0, [`kind: ${quote(s.kind)}`])}`);
  }
  out.push(`export type Scope = ${d.scopes.map((s) => `${pascal(s.kind)}Scope`).join(' | ')};`);
  for (const c of d.simple) {
    out.push(`export interface ${pascal(c.operation)}Command ${recordText(c.record.fields, 0, [`operation: ${quote(c.operation)}`])}`);
  }
  for (const f of d.families) {
    const name = pascal(f.operation);
    out.push(`export type ${name}OperationName =\n  | ${f.actions.map((a) => quote(a.name)).join('\n  | ')};`);
    out.push(`export type ${name}Action =\n  | ${f.actions.map((a) => actionText(a, 1)).join('\n  | ')};`);
    out.push(`export interface ${name}Command {\n  operation: ${quote(f.operation)};\n  action: ${name}Action;\n}`);
  }
  const all = [...d.simple.map((c) => c.operation), ...d.families.map((f) => f.operation)];
  out.push(`export type Command =\n  | ${all.map((c) => `${pascal(c)}Command`).join('\n  | ')};`);
  return out.join('\n\n') + '\n';
}

const kBegin = '// ---- generated by scripts/request_types.mjs from the decoders: do not edit below ----\n';
const kEnd = '// ---- end of the generated part ----\n';

const generated = generate(describe());
const current = readFileSync(typesPath, 'utf8');
const begin = current.indexOf(kBegin);
const end = current.indexOf(kEnd);
if (begin < 0 || end < begin) throw new Error(`${typesPath} has no generated part (markers missing)`);
const stored = current.slice(begin + kBegin.length, end);
if (mode === '--write') {
  writeFileSync(typesPath, current.slice(0, begin + kBegin.length) + generated + current.slice(end));
  console.log(`wrote the request types into ${typesPath}`);
} else if (stored !== generated) {
  const a = stored.split('\n');
  const b = generated.split('\n');
  let i = 0;
  while (i < a.length && a[i] === b[i]) i++;
  console.error(`${typesPath}: the request types differ from the decoders at generated line ${i + 1}:`);
  console.error(`  index.d.ts: ${a[i] ?? '(end)'}\n  decoders:   ${b[i] ?? '(end)'}`);
  console.error('run: node packages/data-addon/scripts/request_types.mjs build/addons/data-addon.node ' +
    'packages/data-addon/index.d.ts --write');
  process.exit(1);
} else {
  console.log('the request types match the decoders');
}
