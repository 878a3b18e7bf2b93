// The rules scripts/check_literals.mjs holds a source tree to: each names a spelling that must
// live in one place only (a constant, a template, a list) and the files allowed to hold it.
//   name:    what the rule keeps in one place, printed with each finding;
//   files:   the files it reads (a pattern over the path relative to the checked root);
//   pattern: the spelling refused in their code (comments are blanked before it is matched);
//   allow:   paths (relative to the root) where the spelling is at home;
//   plant:   a line of code holding the spelling, which the mutation test plants in a copy.
// A rule goes in the commit that makes the tree satisfy it.
export const kRules = [
  {
    // A refused position names the count of the list it indexes; a number written into the
    // text drifts when the list grows.
    name: 'a variant count comes from its list',
    files: /\.(cpp|h)$/,
    pattern: /"variant index 0 <= i < \d/,
    allow: [],
    plant: 'auto text = "variant index 0 <= i < 48";',
  },
  {
    name: 'one JSON equality (base/json_equal.h; the fact store\'s own compares numbers as f64)',
    files: /\.(cpp|h)$/,
    pattern: /\bfind\(\s*\w+(\.|->)key\s*\)/,
    allow: ['base/json_equal.cpp', 'project/facts.cpp'],
    plant: 'const json::Value* other = y->find(member.key);',
  },
  {
    name: 'one lossy UTF-8 reading (base/lossy_utf8.h)',
    files: /\.(cpp|h)$/,
    pattern: /\bstd::string\s+lossy\w*\s*\(/,
    allow: ['base/lossy_utf8.h', 'base/lossy_utf8.cpp'],
    plant: 'std::string lossy(std::string_view bytes) { std::string out; utf8::append_lossy(out, bytes); return out; }',
  },
  {
    name: 'an input decoded as an alternative of its action through decode/alternatives.h',
    files: /\.(cpp|h)$/,
    pattern: /DecodeResult<[^;{}()]*>\s+decode_as\s*\(/,
    allow: [],
    plant: 'decode::DecodeResult<Action> decode_as(const json::Value& input) { return Action(); }',
  },
  {
    name: 'the names of a project\'s special folders and files live in base/project_files',
    files: /\.(cpp|h)$/,
    pattern: /"[^"\n]*\.fablewick/,
    allow: ['base/project_files.h', 'base/project_files.cpp'],
    plant: 'constexpr std::string_view kFolder = "/.fablewick-recovery/planted";',
  },
  {
    name: 'the names of the files beside the manuscript live in base/project_files',
    files: /\.(cpp|h)$/,
    pattern: /"[^"\n]*\.(?:settings\.json|documents\.json|canvas\.json|plotline\.json|worldview\.yaml|map\.(?:json|yaml)|audio(?:-blocks)?\.(?:yaml|json)|voices|reference-[a-z-]+\.json|reference-files|files\.json|state\.md)(?:\/[^"\n]*)?"/,
    allow: ['base/project_files.h', 'base/project_files.cpp'],
    plant: 'std::string path = root + "/audiobooks/.audio-blocks.json";',
  },
  {
    name: 'a "local_data_" error code is spelled only as its constant in data::error_codes',
    files: /\.(cpp|h)$/,
    pattern: /"local_data_[a-z0-9_]*/,
    allow: ['base/data_error.h'],
    plant: 'auto e = DataError::make("local_data_io_failed");',
  },
];
