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
    name: 'the names of a project\'s special folders and files live in base/project_files',
    files: /\.(cpp|h)$/,
    pattern: /"\.fablewick/,
    allow: ['base/project_files.h', 'base/project_files.cpp'],
    plant: 'constexpr std::string_view kFolder = ".fablewick-recovery/planted";',
  },
  {
    name: 'the names of the files beside the manuscript live in base/project_files',
    files: /\.(cpp|h)$/,
    pattern: /"[^"\n]*\.(?:settings\.json|documents\.json|canvas\.json|plotline\.json|worldview\.yaml|map\.(?:json|yaml)|audio(?:-blocks)?\.(?:yaml|json)|voices|reference-[a-z-]+\.json|reference-files|files\.json|state\.md)(?:\/[^"\n]*)?"/,
    allow: ['base/project_files.h', 'base/project_files.cpp'],
    plant: 'std::string path = root + "/audiobooks/.audio-blocks.json";',
  },
];
