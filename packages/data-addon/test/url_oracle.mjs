// Reads a JSON array of [input, base-or-null] pairs from the file named on the command line
// and prints, for each, the href Node's built-in URL gives, or null when it refuses.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    return (base === null ? new URL(input) : new URL(input, base)).href;
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
