// What the differential tests share: a call to one of the runtime's small test programs (JSON
// cases in, JSON answers out) and a seeded random source, so that each run draws the same cases.
import { execFileSync } from "node:child_process";

export function runTool(tool, cases, maxBuffer = 512 << 20) {
  const out = execFileSync(tool, { input: JSON.stringify(cases), maxBuffer });
  return JSON.parse(out.toString("utf8"));
}

export function seeded(seed) {
  let x = seed >>> 0;
  return (n) => {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    return (x >>> 8) % n;
  };
}
