// stretch-tool: write a few seconds of a voice-like tone and a reference as raw PCM, run the
// tool the way the host does (seven positional arguments, exit code only) and measure the
// pitch before and after. Usage: node demo/stretch-demo.mjs STRETCH_TOOL WORK_FOLDER
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [tool, work] = process.argv.slice(2);

// Interleaved stereo float32 of a harmonic tone with a little vibrato, as a voice would have.
function tone(rate, seconds, hz) {
  const frames = Math.round(rate * seconds);
  const out = new Float32Array(frames * 2);
  let phase = 0;
  for (let i = 0; i < frames; i++) {
    const f = hz * (1 + 0.004 * Math.sin((2 * Math.PI * 5 * i) / rate));
    phase += (2 * Math.PI * f) / rate;
    let s = 0;
    for (let h = 1; h <= 8; h++) s += Math.sin(h * phase) / h;
    out[2 * i] = out[2 * i + 1] = 0.2 * s;
  }
  return out;
}

// Median pitch of 40 ms windows by normalised autocorrelation of the channels' sum.
function pitch(samples, rate) {
  const mono = new Float32Array(samples.length / 2);
  for (let i = 0; i < mono.length; i++) mono[i] = samples[2 * i] + samples[2 * i + 1];
  const win = Math.round(rate * 0.04), lo = Math.floor(rate / 500), hi = Math.ceil(rate / 60);
  const found = [];
  for (let start = rate >> 2; start + win + hi < mono.length; start += win) {
    let best = 0, bestLag = 0;
    for (let lag = lo; lag <= hi; lag++) {
      let xy = 0, xx = 0, yy = 0;
      for (let i = start; i < start + win; i++) {
        xy += mono[i] * mono[i + lag]; xx += mono[i] * mono[i]; yy += mono[i + lag] * mono[i + lag];
      }
      const r = xy / Math.sqrt(xx * yy + 1e-12);
      if (r > best) { best = r; bestLag = lag; }
    }
    if (best > 0.8) found.push(rate / bestLag);
  }
  found.sort((a, b) => a - b);
  return found.length ? found[found.length >> 1] : 0;
}

const bytes = (f) => Buffer.from(f.buffer, f.byteOffset, f.byteLength);
const input = path.join(work, 'voice.f32'), reference = path.join(work, 'reference.f32');
const output = path.join(work, 'voice-shifted.f32');
writeFileSync(input, bytes(tone(48000, 3, 200)));
writeFileSync(reference, bytes(tone(16000, 3, 200)));

const target = 150;
console.log('== stretch-tool: reshapes a recorded voice (raw PCM) towards a pitch measured on a reference');
console.log('A 3 s voice-like tone at 200 Hz (48 kHz stereo float PCM) and a 200 Hz reference (16 kHz),');
console.log(`moved towards a target of ${target} Hz with strength 1, formant shift 0:`);
const args = [input, reference, output, String(target), '0', '0', '1'];
console.log(`  $ stretch-tool ${args.map((a) => path.basename(a)).join(' ')}`);
const started = process.hrtime.bigint();
const run = spawnSync(tool, args, { encoding: 'utf8' });
const ms = Number(process.hrtime.bigint() - started) / 1e6;
console.log(`  exit code ${run.status}${run.stderr ? `, stderr: ${run.stderr.trim()}` : ''} (${ms.toFixed(0)} ms)`);
if (run.status !== 0) process.exit(1);
const before = pitch(new Float32Array(readFileSync(input).buffer.slice(0)), 48000);
const after = pitch(new Float32Array(readFileSync(output).buffer.slice(0)), 48000);
const st = (12 * Math.log2(after / before)).toFixed(2);
console.log(`  measured pitch before: ${before.toFixed(1)} Hz, after: ${after.toFixed(1)} Hz (${st} semitones; asked for ${(12 * Math.log2(target / 200)).toFixed(2)})`);
console.log(`  frames in ${readFileSync(input).length / 8}, frames out ${readFileSync(output).length / 8}`);
