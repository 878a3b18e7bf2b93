// Proves that the link checks can fail: writes a toy tree (two tiers built by
// fw_tier_libraries, a library with its own fw_link_check, a MODULE over the top tier and a
// folder that nothing builds), configures and builds it with the project's cmake/tiers.cmake,
// compiler and generator, and expects it to build and pass scripts/check_undefined.mjs
// unmodified; then plants each kind of fault into a fresh copy and expects its check to fail
// naming the symbol, while the module itself still links (what the checks exist for).
//   node check_tier_link_mutations.mjs --cmake <cmake> --generator <name> [--make-program <p>]
//     --cxx <compiler> --nm <nm> --tiers <tiers.cmake> --work <folder>
import { spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const undefinedCheck = join(dirname(fileURLToPath(import.meta.url)), 'check_undefined.mjs');

const toyFiles = (tiers) => ({
  'CMakeLists.txt': `cmake_minimum_required(VERSION 3.25)
project(tier_link_toy LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(${tiers})
set(toy_tiers "toy_low:low" "toy_high:high")
fw_tier_libraries(toy_top \${CMAKE_CURRENT_SOURCE_DIR}/src toy_tiers PUBLIC)
add_library(toy_extra STATIC src/extra/extra.cpp)
target_link_libraries(toy_extra PUBLIC toy_low)
fw_link_check(toy_extra)
add_library(toy_module MODULE src/module/module.cpp)
set_target_properties(toy_module PROPERTIES PREFIX "" SUFFIX ".node")
target_link_libraries(toy_module PRIVATE \${toy_top} toy_extra)
`,
  'src/low/low.cpp': 'namespace fw {\nint low_value() { return 1; }\n}\n',
  'src/high/high.cpp': 'namespace fw {\nint low_value();\nint high_value() { return low_value() + 1; }\n}\n',
  'src/extra/extra.cpp': 'namespace fw {\nint low_value();\nint extra_value() { return low_value() + 2; }\n}\n',
  'src/stray/stray.cpp': 'namespace fw {\nint stray_value() { return 3; }\n}\n',
  'src/module/module.cpp': 'namespace fw {\nint high_value();\nint extra_value();\n}\n' +
    'extern "C" int toy_entry() { return fw::high_value() + fw::extra_value(); }\n',
});

// Each kind: the file it appends to, the lines, and the check that must fail: the build of
// a link-check target (the linker's "undefined reference" naming the symbol), or the
// undefined-symbol check over the built module.
const kinds = [
  {
    name: 'an upward call through a local declaration',
    file: 'src/low/low.cpp',
    append: 'namespace fw {\nint high_value();\nint low_calls_up() { return high_value(); }\n}\n',
    linkCheck: 'toy_low_link_check',
    symbol: 'fw::high_value()',
  },
  {
    name: 'a call into a folder that no tier builds',
    file: 'src/module/module.cpp',
    append: 'namespace fw {\nint stray_value();\n}\nextern "C" int toy_stray() { return fw::stray_value(); }\n',
    symbol: 'fw::stray_value()',
  },
  {
    name: 'a dangling call in a library with its own link check',
    file: 'src/extra/extra.cpp',
    append: 'namespace fw {\nint missing_value();\nint extra_calls_out() { return missing_value(); }\n}\n',
    linkCheck: 'toy_extra_link_check',
    symbol: 'fw::missing_value()',
  },
];

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    options[key] = argv[i + 1];
  }
  for (const key of ['cmake', 'generator', 'cxx', 'nm', 'tiers', 'work']) {
    if (!options[key]) throw new Error(`missing --${key}`);
  }
  return options;
}

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 26 });
  return { status: result.error ? -1 : result.status, output: `${result.stdout ?? ''}${result.stderr ?? ''}${result.error?.message ?? ''}` };
}

function writeToy(root, tiers) {
  rmSync(root, { recursive: true, force: true });
  for (const [path, text] of Object.entries(toyFiles(tiers))) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
}

function configure(options, root) {
  const args = ['-S', root, '-B', join(root, 'build'), '-G', options.generator,
    `-DCMAKE_CXX_COMPILER=${options.cxx}`, `-DCMAKE_NM=${options.nm}`];
  if (options['make-program']) args.push(`-DCMAKE_MAKE_PROGRAM=${options['make-program']}`);
  return run(options.cmake, args, root);
}

const build = (options, root, target) =>
  run(options.cmake, ['--build', join(root, 'build'), ...(target ? ['--target', target] : [])], root);

const checkModule = (options, root) => run(process.execPath,
  [undefinedCheck, '--nm', options.nm, '--namespaces', 'fw', join(root, 'build', 'toy_module.node')], root);

function main() {
  const options = parseArgs(process.argv.slice(2));
  const failures = [];
  const fail = (what, result) => failures.push(`${what}${result ? `\n${result.output.trim()}` : ''}`);

  const clean = join(options.work, 'unmodified');
  writeToy(clean, options.tiers);
  let result = configure(options, clean);
  if (result.status !== 0) fail('unmodified: configure failed', result);
  else if ((result = build(options, clean)).status !== 0) fail('unmodified: build failed', result);
  else if ((result = checkModule(options, clean)).status !== 0) fail('unmodified: undefined check failed', result);
  else console.log('ok: the unmodified toy builds and its module passes the undefined check');

  kinds.forEach((kind, index) => {
    const root = join(options.work, `kind${index}`);
    writeToy(root, options.tiers);
    appendFileSync(join(root, kind.file), kind.append);
    if ((result = configure(options, root)).status !== 0) return fail(`${kind.name}: configure failed`, result);
    if ((result = build(options, root, 'toy_module')).status !== 0) {
      return fail(`${kind.name}: the module itself no longer links, so this toy shows nothing`, result);
    }
    result = kind.linkCheck ? build(options, root, kind.linkCheck) : checkModule(options, root);
    const expected = kind.linkCheck ? ['undefined reference', kind.symbol] : ['undefined project symbol', kind.symbol];
    if (result.status === 0) return fail(`${kind.name}: its check passed`, result);
    const missing = expected.filter((text) => !result.output.includes(text));
    if (missing.length) return fail(`${kind.name}: its check failed without ${missing.join(', ')}`, result);
    console.log(`ok: ${kind.name} fails ${kind.linkCheck ?? 'the undefined check'}, naming ${kind.symbol}`);
    rmSync(root, { recursive: true, force: true });
  });

  if (failures.length) {
    for (const text of failures) console.error(`FAIL: ${text}`);
    return 1;
  }
  rmSync(clean, { recursive: true, force: true });
  return 0;
}

process.exitCode = main();
