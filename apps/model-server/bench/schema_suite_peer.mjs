// The JSON Schema Test Suite (npm "json-schema-test-suite", draft 4, minus the forms listed
// in runtime/test/schema_suite_skips.json) through our engine and through a peer engine in
// one run: how many groups each compiles (ours also fails its test when any instance of a
// compiled group is judged against the suite), and how the peer judges the instances of the
// groups it compiles. The peer is
// installed apart, never as a dependency:
//   npm install --prefix /tmp/peer-xgrammar @mlc-ai/web-xgrammar
//   node apps/model-server/bench/schema_suite_peer.mjs [BUILD_DIR] [PEER_DIR]
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "../../..");
const [build = "build", peerDir = "/tmp/peer-xgrammar"] = process.argv.slice(2);
const suite = join(root, "node_modules/json-schema-test-suite/tests/draft4");
const skipsFile = join(here, "../runtime/test/schema_suite_skips.json");
const compiledFile = join(here, "../runtime/test/schema_suite_compiled.json");
const refusedFile = join(here, "../runtime/test/schema_suite_refused.json");
const skips = JSON.parse(readFileSync(skipsFile, "utf8"));

// Ours: the suite test prints its count.
const ours = execFileSync(join(build, "apps/model-server/runtime/runtime_json_schema_test"),
  ["--gtest_filter=*OfficialSuite*"], {
    env: { ...process.env, FABLEWICK_SCHEMA_SUITE: suite, FABLEWICK_SCHEMA_SUITE_SKIPS: skipsFile,
           FABLEWICK_SCHEMA_SUITE_COMPILED: compiledFile, FABLEWICK_SCHEMA_SUITE_REFUSED: refusedFile,
           FABLEWICK_SCHEMA_SUITE_README: join(here, "../README.md") },
    encoding: "utf8",
  });
const oursLine = ours.split("\n").find((l) => l.startsWith("schema suite:"));

// The peer, on the same groups. Its bundle is UMD (it fills globalThis.xgrammar when loaded
// as a module) and its WebAssembly loader expects CommonJS names under Node.
const peerIndex = join(peerDir, "node_modules/@mlc-ai/web-xgrammar/lib/index.js");
globalThis.require = createRequire(peerIndex);
globalThis.__filename = peerIndex;
globalThis.__dirname = dirname(peerIndex);
await import(peerIndex);
const xgr = globalThis.xgrammar;
const files = [...readdirSync(suite).filter((f) => f.endsWith(".json")),
  ...readdirSync(join(suite, "optional")).filter((f) => f.endsWith(".json")).map((f) => `optional/${f}`)].sort();
let groups = 0, compiled = 0, invalidAccepted = 0, validRefused = 0, instances = 0;
for (const file of files) {
  if (skips.files.includes(file)) continue;
  for (const group of JSON.parse(readFileSync(join(suite, file), "utf8"))) {
    if (skips.groups.includes(`${file}: ${group.description}`)) continue;
    ++groups;
    let grammar;
    try {
      grammar = await xgr.Grammar.fromJSONSchema(JSON.stringify(group.schema), /*anyWhitespace=*/true);
    } catch {
      continue;
    }
    ++compiled;
    for (const t of group.tests) {
      ++instances;
      let accepted = false;
      try {
        accepted = await xgr.Testings.isGrammarAcceptString(grammar, JSON.stringify(t.data));
      } catch {}
      if (accepted && !t.valid) ++invalidAccepted;
      if (!accepted && t.valid) ++validRefused;
    }
  }
}
console.log(`ours: ${oursLine ?? "(no count printed)"}`);
console.log(`peer: ${compiled} of ${groups} groups compile; of their ${instances} instances, ${invalidAccepted} invalid ones ` +
  `accepted and ${validRefused} valid ones refused (written compactly, members in the suite's order)`);
