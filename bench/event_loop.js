'use strict';
// The Promise methods against the event loop: how long the loop is kept from running
// while embedAsync embeds long documents, what the asynchronous path costs in
// throughput next to embed on the same texts (one call, and four concurrent calls over
// the same texts in quarters), how soon an abort rejects and frees the model, and how
// soon a worker terminated mid-call ends.
// Targets: longest event-loop gap <= 20 ms; one embedAsync call within 3 % of embed.
//
// Usage: node bench/event_loop.js [--documents N] [--rounds N] [--threads N]
//   --documents  how many documents (default 256: the longest Cranfield documents, each
//                repeated to about 400 words; synthetic ones when Cranfield is absent)
//   --rounds     timed rounds of each throughput measurement (default 3)
//   --threads    the model's `threads` option (default: the processors available)
// Exits with status 1 when a target is missed.
const path = require('node:path');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');

const ROOT = path.resolve(__dirname, '..');
const { REAL_REPOSITORY, layCache, realModelAvailable } = require(path.join(ROOT, 'tests', 'js', 'helpers', 'model_cache'));
const { cranfieldDir, loadDocuments } = require(path.join(ROOT, 'tools', 'lib', 'cranfield'));
const { Vesk } = require(ROOT);

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const DOCUMENTS = option('--documents', 256);
const ROUNDS = option('--rounds', 3);
const THREADS = option('--threads', undefined);
const TICK_MS = 2;
const GAP_TARGET_MS = 20;
const THROUGHPUT_TARGET = 0.97;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

function longDocuments(count) {
  const WORDS = 400;
  let sources;
  try {
    sources = loadDocuments(cranfieldDir()).map((d) => d.text).sort((a, b) => b.length - a.length).slice(0, count);
  } catch {
    sources = Array.from({ length: count }, (_, k) =>
      `measured pressure distributions ${k} on a slender wing at supersonic speeds and their theory`);
  }
  return sources.map((text) => {
    const words = text.split(/\s+/).filter(Boolean);
    return Array.from({ length: WORDS }, (_, k) => words[k % words.length]).join(' ');
  });
}

// The longest gap between ticks of a short interval, and the loop delay histogram's
// maximum, while `work()` runs.
async function loopGap(work) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  let last = performance.now();
  let longest = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, TICK_MS);
  histogram.enable();
  const started = performance.now();
  await work();
  const elapsed = performance.now() - started;
  longest = Math.max(longest, performance.now() - last);
  histogram.disable();
  clearInterval(timer);
  return { longest, histogramMax: histogram.max / 1e6, p99: histogram.percentile(99) / 1e6, elapsed };
}

async function time(work) {
  const started = performance.now();
  await work();
  return performance.now() - started;
}

function quarters(texts) {
  const size = Math.ceil(texts.length / 4);
  return [0, 1, 2, 3].map((k) => texts.slice(k * size, (k + 1) * size));
}

async function terminateLatency(cacheDir, texts) {
  const code = `
    const { parentPort, workerData } = require('worker_threads');
    const { Vesk } = require(workerData.root);
    const vesk = new Vesk(workerData.options);
    vesk.embedAsync(workerData.texts).then(() => parentPort.postMessage('finished'));
    parentPort.postMessage('started');`;
  const worker = new Worker(code, {
    eval: true,
    workerData: { root: ROOT, options: { cacheDir, showDownloadProgress: false, threads: THREADS }, texts },
  });
  await new Promise((resolve, reject) => {
    worker.on('message', (m) => { if (m === 'started') setTimeout(resolve, 500); });
    worker.once('error', reject);
  });
  return time(() => worker.terminate());
}

async function main() {
  if (!realModelAvailable()) {
    console.error('the real model repository is missing (.models/wordscore_encoder): run tools/setup.sh');
    process.exit(2);
  }
  const cacheDir = layCache(REAL_REPOSITORY);
  const vesk = new Vesk({ cacheDir, showDownloadProgress: false, threads: THREADS });
  const texts = longDocuments(DOCUMENTS);
  const words = texts.reduce((sum, text) => sum + text.split(' ').length, 0);
  console.log(`${texts.length} documents, ${words} words; libuv pool ${process.env.UV_THREADPOOL_SIZE || 4}` +
    ` threads; model threads ${THREADS ?? 'default'}`);
  vesk.embed(texts.slice(0, 8));
  await vesk.embedAsync(texts.slice(0, 8));

  // The event loop during one embedAsync call, and during embed for contrast.
  const asyncGap = await loopGap(() => vesk.embedAsync(texts));
  const syncGap = await loopGap(async () => { vesk.embed(texts); });
  console.log(`event loop during embedAsync: longest gap ${ms(asyncGap.longest)} (interval every ${TICK_MS} ms),` +
    ` loop delay max ${ms(asyncGap.histogramMax)}, p99 ${ms(asyncGap.p99)}; call ${ms(asyncGap.elapsed)}`);
  console.log(`event loop during embed:      longest gap ${ms(syncGap.longest)}; call ${ms(syncGap.elapsed)}`);

  // Throughput, the orders alternated from round to round.
  const timings = { sync: [], one: [], four: [], syncQuarters: [] };
  const measure = {
    sync: () => time(async () => { vesk.embed(texts); }),
    one: () => time(() => vesk.embedAsync(texts)),
    four: () => time(() => Promise.all(quarters(texts).map((part) => vesk.embedAsync(part)))),
    syncQuarters: () => time(async () => { for (const part of quarters(texts)) vesk.embed(part); }),
  };
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? Object.keys(measure) : Object.keys(measure).reverse();
    for (const name of order) timings[name].push(await measure[name]());
  }
  const rate = (values) => texts.length / (Math.min(...values) / 1000);
  const oneRatio = Math.min(...timings.sync) / Math.min(...timings.one);
  const fourRatio = Math.min(...timings.syncQuarters) / Math.min(...timings.four);
  const line = (label, values) => console.log(`${label}: min ${ms(Math.min(...values))}, median ${ms(median(values))},` +
    ` ${rate(values).toFixed(1)} documents/s`);
  line('embed, one call          ', timings.sync);
  line('embedAsync, one call     ', timings.one);
  line('embed, four quarters     ', timings.syncQuarters);
  line('embedAsync, four at once ', timings.four);
  console.log(`throughput embedAsync / embed: one call ${oneRatio.toFixed(3)}, four concurrent calls vs four` +
    ` sequential embed calls ${fourRatio.toFixed(3)} (by minimum over ${ROUNDS} rounds)`);

  // An abort while the call runs: when the Promise rejects, and when the model is free again.
  const controller = new AbortController();
  const aborted = vesk.embedAsync(texts, { signal: controller.signal });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const abortedAt = performance.now();
  controller.abort();
  const rejection = await aborted.then(() => Infinity, () => performance.now() - abortedAt);
  await vesk.embedAsync(texts.slice(0, 1));
  const freed = performance.now() - abortedAt;
  console.log(`abort while running: rejected after ${ms(rejection)}; a one-document call started after the abort` +
    ` was done ${ms(freed)} after it`);

  const terminated = await terminateLatency(cacheDir, texts);
  console.log(`worker terminated 500 ms into an embedAsync call: terminate() took ${ms(terminated)}`);

  const ok = asyncGap.longest <= GAP_TARGET_MS && oneRatio >= THROUGHPUT_TARGET;
  console.log(ok ? 'targets met' : `targets missed (gap <= ${GAP_TARGET_MS} ms, throughput >= ${THROUGHPUT_TARGET})`);
  process.exit(ok ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
