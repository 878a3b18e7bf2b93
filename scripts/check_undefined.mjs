// Fails when a built module or program still needs a symbol of the project's own namespaces:
// a shared module keeps any symbol its link left undefined, so a call into code that no
// library builds links there and fails only when the loader (or the call) meets it. Runs
// `nm -uC` on each file and names every undefined symbol whose qualified name starts with
// one of the namespaces; C names (napi_*, libc) never do, as they hold no "::".
//   node check_undefined.mjs --nm <nm> --namespaces fw,data,... <file>...
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

// The prefixes the demangler puts before the name a special symbol belongs to.
const kSpecialPrefixes = [
  'construction vtable for ', 'vtable for ', 'VTT for ', 'typeinfo name for ', 'typeinfo for ',
  'guard variable for ', 'TLS init function for ', 'TLS wrapper function for ',
  'covariant return thunk to ', 'non-virtual thunk to ', 'virtual thunk to ',
];

const kOperatorChars = /[<>=!+\-*/%^&|~,\[\]]/;

// The qualified name of a demangled symbol: the special prefixes removed, then what stands
// before its parameter list, after any return type (the demangler writes one for a function
// template: "std::optional<int> data::f<int>(int)"). Angle brackets and parentheses nest;
// an operator's own characters ("operator<<", "operator()", "operator<=>") are part of the
// name, and a conversion operator's type ends it.
export function qualifiedName(symbol) {
  let text = symbol.trim();
  for (let again = true; again;) {
    again = false;
    for (const prefix of kSpecialPrefixes) {
      if (text.startsWith(prefix)) {
        text = text.slice(prefix.length);
        again = true;
      }
    }
  }
  let start = 0;
  let depth = 0;
  let i = 0;
  const wordStart = (at) => at === 0 || !/[A-Za-z0-9_]/.test(text[at - 1]);
  while (i < text.length) {
    const c = text[i];
    if (text.startsWith('operator', i) && wordStart(i) && !/[A-Za-z0-9_]/.test(text[i + 8] ?? '')) {
      i += 8;
      if (text.startsWith('()', i)) {
        i += 2;
      } else if (text[i] === ' ') {
        // "operator new", "operator delete[]" or a conversion "operator std::string": the
        // parameter list follows what comes next, at this depth.
        i += 1;
        if (depth === 0) {
          const rest = text.slice(i);
          const open = topLevelParen(rest);
          return text.slice(start, open < 0 ? text.length : i + open);
        }
      } else {
        while (i < text.length && kOperatorChars.test(text[i])) i += 1;
        // "operator< <data::Key>": the space only keeps the template's bracket apart.
        if (text.startsWith(' <', i)) i += 1;
      }
      continue;
    }
    if (c === '<' || (c === '(' && depth > 0)) {
      depth += 1;
    } else if (c === '>' || (c === ')' && depth > 0)) {
      depth -= 1;
    } else if (c === '(' && depth === 0) {
      // "decltype (...)" in a return type is a bracket, not the parameter list.
      if (/\bdecltype ?$/.test(text.slice(0, i))) {
        depth += 1;
      } else {
        return text.slice(start, i);
      }
    } else if (c === ' ' && depth === 0) {
      start = i + 1;
    }
    i += 1;
  }
  return text.slice(start);
}

// Index of the first "(" outside angle brackets, or -1.
function topLevelParen(text) {
  let depth = 0;
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === '<') depth += 1;
    else if (text[i] === '>') depth -= 1;
    else if (text[i] === '(' && depth === 0) return i;
  }
  return -1;
}

// The undefined symbols of `nm -uC` output (strong "U" and weak "w"/"v" alike).
export function undefinedSymbols(output) {
  const symbols = [];
  for (const line of output.split('\n')) {
    const match = /^\s*[Uwv]\s+(.+?)\s*$/.exec(line);
    if (match) symbols.push(match[1]);
  }
  return symbols;
}

// The symbols of `nm -uC` output that belong to one of the namespaces.
export function projectSymbols(output, namespaces) {
  return undefinedSymbols(output).filter((symbol) => {
    const name = qualifiedName(symbol);
    return namespaces.some((ns) => name.startsWith(`${ns}::`));
  });
}

function main(argv) {
  let nm = 'nm';
  let namespaces = [];
  const files = [];
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--nm') nm = argv[++i];
    else if (argv[i] === '--namespaces') namespaces = argv[++i].split(',').filter(Boolean);
    else files.push(argv[i]);
  }
  if (namespaces.length === 0 || files.length === 0) {
    console.error('usage: check_undefined.mjs --nm <nm> --namespaces <ns>,<ns>... <file>...');
    return 2;
  }
  let failed = false;
  for (const file of files) {
    const run = spawnSync(nm, ['-uC', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
    // A file nm cannot read (or one stripped of its symbols) is not a file that passed.
    if (run.error || run.status !== 0 || /no symbols/.test(run.stderr)) {
      console.error(`${file}: nm failed: ${run.error?.message ?? run.stderr.trim()}`);
      failed = true;
      continue;
    }
    for (const symbol of projectSymbols(run.stdout, namespaces)) {
      console.error(`${file}: undefined project symbol: ${symbol}`);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) process.exitCode = main(process.argv.slice(2));
