'use strict';
// Peak memory of `vesk embed` as its input grows: the command streams, so ten times the input
// should leave the peak resident size where it was. Feeds generated JSON Lines into the command
// (with backpressure), discards its output, and samples the child's resident size.
// Usage: node bench/cli_embed_memory.js
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { makeTempDir, TINY_REPOSITORY } = require('../tests/js/helpers/model_cache');
const { installRepository } = require('../lib/cli/model.js');

const BIN = path.join(__dirname, '..', 'bin', 'vesk.js');
const TARGET_RATIO = 1.25;

function residentKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function line(k) {
  const text = `document ${k}: the wing in a slipstream, shear flow past a flat plate ${k % 97}`;
  return `${JSON.stringify({ id: k, text })}\n`;
}

function run(lines, cacheDir, flags) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, [BIN, 'embed', '--cache-dir', cacheDir, ...flags],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    let peak = 0;
    const sampler = setInterval(() => { peak = Math.max(peak, residentKiB(child.pid)); }, 20);
    let written = 0;
    let out = 0;
    child.stdout.on('data', (d) => { for (const b of d) if (b === 10) out += 1; });
    const feed = () => {
      while (written < lines) {
        if (!child.stdin.write(line(written++))) return child.stdin.once('drain', feed);
      }
      child.stdin.end();
    };
    child.stdin.on('error', reject);
    feed();
    child.on('exit', (status) => {
      clearInterval(sampler);
      if (status !== 0 || out !== lines) reject(new Error(`exit status ${status}, ${out} of ${lines} lines`));
      else resolve({ peak, seconds: (Date.now() - started) / 1000 });
    });
  });
}

async function main() {
  const cacheDir = makeTempDir();
  installRepository(TINY_REPOSITORY, cacheDir);
  let ok = true;
  for (const [name, flags, small, large] of [['queries', ['--queries'], 20000, 200000],
    ['documents (tiny model)', [], 5000, 50000]]) {
    const a = await run(small, cacheDir, flags);
    const b = await run(large, cacheDir, flags);
    const ratio = b.peak / a.peak;
    ok = ok && ratio <= TARGET_RATIO;
    console.log(`${name}: ${small} lines peak ${(a.peak / 1024).toFixed(1)} MiB (${a.seconds.toFixed(1)} s), ` +
      `${large} lines peak ${(b.peak / 1024).toFixed(1)} MiB (${b.seconds.toFixed(1)} s): ` +
      `ratio ${ratio.toFixed(2)} (target <= ${TARGET_RATIO})`);
  }
  process.exitCode = ok ? 0 : 1;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
