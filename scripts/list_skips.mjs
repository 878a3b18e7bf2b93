// Lists every test that skipped in a CTest run, from CTest's log of it: an entry where only
// some tests skip still reads "Passed", so scripts/test.sh prints this list at the end. It
// reads the output of each entry only: the lines the tree's GoogleTest main prints,
// "[ SKIPPED ] Suite.Test: <reason>", and the TAP lines of node --test, "ok N - <name> # SKIP
// <reason>" (a subtest named with the tests around it).
//   node list_skips.mjs <build>/Testing/Temporary/LastTest.log
// Prints "<entry>: <test>[: <reason>]" per skipped test; exits 1 only when the log cannot be
// read.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const kEntry = /^\d+\/\d+ Test: (.+)$/;
const kGtestSkip = /^\[ SKIPPED \] (\S+?):(?: (.*))?$/;
const kTapSubtest = /^( *)# Subtest: (.*)$/;
// A directive follows an unescaped " # "; a "#" inside a name is written "\#".
const kTapSkip = /^( *)ok \d+ - ((?:[^\\#]|\\.)*?) # SKIP(?: (.*))?$/;

const unescapeTap = (s) => s.replace(/\\(.)/g, '$1');

// Every skipped test of the log, in its order: { entry, test, reason } (reason '' when none).
export function listSkips(log) {
  const skips = [];
  let entry = null;
  let inOutput = false;
  let subtests = [];  // names of the enclosing TAP subtests, by depth
  for (const line of log.split('\n')) {
    if (!inOutput) {
      const named = kEntry.exec(line);
      if (named) entry = named[1];
      else if (line === 'Output:' && entry !== null) {
        inOutput = true;
        subtests = [];
      }
      continue;
    }
    if (line === '<end of output>') {
      inOutput = false;
      continue;
    }
    const gtest = kGtestSkip.exec(line);
    if (gtest) {
      skips.push({ entry, test: gtest[1], reason: gtest[2] ?? '' });
      continue;
    }
    const subtest = kTapSubtest.exec(line);
    if (subtest) {
      const depth = subtest[1].length / 4;
      subtests = subtests.slice(0, depth);
      subtests[depth] = unescapeTap(subtest[2]);
      continue;
    }
    const tap = kTapSkip.exec(line);
    if (tap) {
      const depth = tap[1].length / 4;
      const test = [...subtests.slice(0, depth), unescapeTap(tap[2])].join(' > ');
      skips.push({ entry, test, reason: unescapeTap(tap[3] ?? '') });
    }
  }
  return skips;
}

export function formatSkips(skips) {
  if (skips.length === 0) return 'No test skipped.\n';
  const lines = skips.map(({ entry, test, reason }) => `  ${entry}: ${test}${reason ? `: ${reason}` : ''}`);
  return `Skipped tests (${skips.length}):\n${lines.join('\n')}\n`;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [path] = process.argv.slice(2);
  let log;
  try {
    log = readFileSync(path, 'utf8');
  } catch (e) {
    process.stderr.write(`list_skips: cannot read the CTest log ${path}: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(formatSkips(listSkips(log)));
}
