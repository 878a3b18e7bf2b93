// The host side of the addons' worker-termination tests: worker threads that loop on calls
// into an addon (most of them calls that throw) are terminated from the main thread while
// busy. A C++ exception that escapes a callback while the worker's environment is being torn
// down aborts the whole process, so the host runs in a child and its exit status is the
// verdict.
import { spawnSync } from 'node:child_process';

// `bodies`: JavaScript statements, one per kind of worker, run in a loop with `addon` (the
// loaded module) and `attempt(fn)` (calls fn, swallowing what it throws) in scope. Each kind
// gets `rounds` workers; each is terminated once it has made its first 50 rounds.
export function terminateBusyWorkers(addonPath, bodies, { rounds = 7 } = {}) {
  const host = `
const { Worker } = require('node:worker_threads');
const bodies = ${JSON.stringify(bodies)};
const worker = (body) => \`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
  const attempt = (fn) => { try { fn(); } catch {} };
  let n = 0;
  for (;;) {
    \${body}
    if (++n === 50) parentPort.postMessage('busy');
  }
\`;
(async () => {
  for (let i = 0; i < ${rounds} * bodies.length; i++) {
    const w = new Worker(worker(bodies[i % bodies.length]), { eval: true });
    await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
    await w.terminate();
  }
  console.log('host alive');
})().catch((e) => { console.error(e); process.exit(2); });
`;
  return spawnSync(process.execPath, ['-e', host], { encoding: 'utf8', timeout: 300_000 });
}
