// The undefined-symbol check: the qualified name of a demangled symbol (return types of
// templates, operators, special symbols), which of `nm -uC`'s lines belong to the project,
// and the command over a stand-in nm (exit status, the symbols it names, an unreadable file).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { projectSymbols, qualifiedName } from '../check_undefined.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'check_undefined.mjs');
const namespaces = ['fw', 'data', 'guard', 'lexical', 'library', 'stretch'];

test('the qualified name stands after a template return type and before the parameters', () => {
  const cases = [
    ['data::documents::save(data::Request const&)', 'data::documents::save'],
    ['bool re2::re2_internal::Parse<re2::StringPiece>(char const*, unsigned long)', 're2::re2_internal::Parse<re2::StringPiece>'],
    ['std::optional<std::pair<int, int> > data::parse<int>(std::basic_string_view<char, std::char_traits<char> >)', 'data::parse<int>'],
    ['fw::Result<std::vector<int, std::allocator<int> > > std::apply<fw::X>(fw::X&)', 'std::apply<fw::X>'],
    ['unsigned long lexical::count<3>(char const*)', 'lexical::count<3>'],
    ['decltype ({parm#1}.size()) data::length<std::string>(std::string const&)', 'data::length<std::string>'],
    ['std::__cxx11::basic_string<char> data::name[abi:cxx11]<int>()', 'data::name[abi:cxx11]<int>'],
    ['data::kTableNames', 'data::kTableNames'],
    ['std::vector<data::Entry, std::allocator<data::Entry> >::push_back(data::Entry const&)', 'std::vector<data::Entry, std::allocator<data::Entry> >::push_back'],
    ['data::f(int)::{lambda(int)#1}::operator()(int) const', 'data::f'],
    ['napi_create_function', 'napi_create_function'],
    ['memcpy@GLIBC_2.14', 'memcpy@GLIBC_2.14'],
  ];
  for (const [symbol, want] of cases) assert.equal(qualifiedName(symbol), want, symbol);
});

test('operator names keep their own characters, a conversion its type', () => {
  const cases = [
    ['fw::json::operator<<(std::ostream&, fw::json::Value const&)', 'fw::json::operator<<'],
    ['bool data::operator< <data::Key>(data::Key const&, data::Key const&)', 'data::operator< <data::Key>'],
    ['data::Key::operator<=>(data::Key const&) const', 'data::Key::operator<=>'],
    ['data::Fn::operator()(int) const', 'data::Fn::operator()'],
    ['guard::Ptr::operator->() const', 'guard::Ptr::operator->'],
    ['data::sqlite::Statement::operator=(data::sqlite::Statement&&)', 'data::sqlite::Statement::operator='],
    ['data::yaml::YamlValue::operator==(data::yaml::YamlValue const&) const', 'data::yaml::YamlValue::operator=='],
    ['data::Table::operator[](unsigned long)', 'data::Table::operator[]'],
    ['data::sqlite::Error::operator data::DataError() const', 'data::sqlite::Error::operator data::DataError'],
    ['operator new(unsigned long)', 'operator new'],
    ['operator delete[](void*)', 'operator delete[]'],
    ['std::map<int, int>::operator[](int const&)', 'std::map<int, int>::operator[]'],
    ['data::Counter::operator bool() const', 'data::Counter::operator bool'],
  ];
  for (const [symbol, want] of cases) assert.equal(qualifiedName(symbol), want, symbol);
});

test('special symbols belong to the name they are for', () => {
  const cases = [
    ['vtable for data::request::TextHashes', 'data::request::TextHashes'],
    ['typeinfo for guard::ProcessOps', 'guard::ProcessOps'],
    ['typeinfo name for fw::model_server::SchemaProcessor', 'fw::model_server::SchemaProcessor'],
    ['VTT for library::Stream', 'library::Stream'],
    ['guard variable for data::registry()::table', 'data::registry'],
    ['non-virtual thunk to stretch::Shifter::run(int)', 'stretch::Shifter::run'],
    ['TLS wrapper function for data::tls_state', 'data::tls_state'],
    ['vtable for __cxxabiv1::__si_class_type_info', '__cxxabiv1::__si_class_type_info'],
  ];
  for (const [symbol, want] of cases) assert.equal(qualifiedName(symbol), want, symbol);
});

test('only undefined symbols of the project namespaces are named', () => {
  const output = [
    '                 U napi_create_function',
    '                 U _Unwind_Resume@GCC_3.0',
    '                 w _ITM_deregisterTMCloneTable',
    '                 U operator new(unsigned long)',
    '                 U typeinfo for std::exception',
    '                 U std::vector<data::Entry, std::allocator<data::Entry> >::push_back(data::Entry const&)',
    '                 U std::optional<data::Key> std::make_optional<data::Key>(data::Key&&)',
    '                 U fwx::helper()',
    '                 U data_legacy_entry',
    '                 U data::documents::save(data::Request const&)',
    '                 U fw::Result<int> lexical::count<3>(char const*)',
    '                 w guard::weak_hook()',
    '                 U vtable for library::Stream',
    '                 U bool data::operator< <data::Key>(data::Key const&, data::Key const&)',
    '0000000000001139 T data::defined_here()',
    '',
  ].join('\n');
  assert.deepEqual(projectSymbols(output, namespaces), [
    'data::documents::save(data::Request const&)',
    'fw::Result<int> lexical::count<3>(char const*)',
    'guard::weak_hook()',
    'vtable for library::Stream',
    'bool data::operator< <data::Key>(data::Key const&, data::Key const&)',
  ]);
});

// A stand-in for nm: prints the text written for each file's name, fails on others.
function fakeNm(root, outputs) {
  const nm = join(root, 'nm');
  const cases = Object.entries(outputs).map(([file, { stdout = '', stderr = '', status = 0 }]) =>
    `  */${file}) printf '%s' '${stdout}'; printf '%s' '${stderr}' >&2; exit ${status} ;;`).join('\n');
  writeFileSync(nm, `#!/bin/sh\ntest "$1" = -uC || exit 9\ncase "$2" in\n${cases}\n  *) echo "nm: $2: No such file" >&2; exit 1 ;;\nesac\n`);
  chmodSync(nm, 0o755);
  return nm;
}

test('the command fails naming each project symbol, or a file nm cannot read', () => {
  const base = process.env.FABLEWICK_TEST_TMP ?? tmpdir();
  mkdirSync(base, { recursive: true });
  const root = mkdtempSync(join(base, 'undefined-'));
  try {
    const nm = fakeNm(root, {
      'clean.node': { stdout: '                 U napi_throw\n                 U std::terminate()\n' },
      'stray.node': { stdout: '                 U napi_throw\n                 U fw::stray_value()\n                 U typeinfo for data::Base\n' },
      'stripped.node': { stderr: 'nm: stripped.node: no symbols\n' },
    });
    const run = (...files) => spawnSync(process.execPath,
      [script, '--nm', nm, '--namespaces', namespaces.join(','), ...files.map((f) => join(root, f))], { encoding: 'utf8' });
    const cases = [
      [['clean.node'], 0, []],
      [['clean.node', 'stray.node'], 1, ['stray.node: undefined project symbol: fw::stray_value()',
        'stray.node: undefined project symbol: typeinfo for data::Base']],
      [['stripped.node'], 1, ['stripped.node: nm failed: nm: stripped.node: no symbols']],
      [['missing.node'], 1, ['missing.node: nm failed:']],
    ];
    for (const [files, status, lines] of cases) {
      const result = run(...files);
      assert.equal(result.status, status, `${files}: ${result.stderr}`);
      const said = result.stderr.split('\n').filter(Boolean).map((line) => line.slice(root.length + 1));
      assert.equal(said.length, lines.length, `${files}: ${result.stderr}`);
      lines.forEach((line, i) => assert.ok(said[i].startsWith(line), `${files}: ${said[i]}`));
    }
    assert.equal(spawnSync(process.execPath, [script, '--nm', nm, join(root, 'clean.node')]).status, 2);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
