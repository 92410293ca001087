'use strict';
// Leak check of the JavaScript module: constructing and dropping models, then many
// embed and queryEmbed calls on one model, must keep the resident set size flat; and
// models dropped in a loop that only yields to the event loop, never calling gc(), must
// be collected on the collector's own schedule, which knows what each model holds.
//
// Usage: node --expose-gc bench/leak_check.js [--tiny] [--models N] [--calls N] [--dropped N]
//   --tiny     use the tiny fixture repository even when the real model is built
//   --dropped  models of the phase without gc() (default 60; stopped early above 2.5 GB)
// Prints the RSS figures and exits with status 1 when either phase grows beyond its limit.
const path = require('path');
const { setImmediate: nextTurn } = require('timers/promises');

const { REPO_ROOT, TINY_REPOSITORY, REAL_REPOSITORY, layCache, realModelAvailable } =
  require(path.join(__dirname, '..', 'tests', 'js', 'helpers', 'model_cache'));
const { Vesk } = require(REPO_ROOT);

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const MODELS = option('--models', 50);
const CALLS = option('--calls', 10000);
const MODEL_GROWTH_LIMIT_MB = 64;
const CALL_GROWTH_LIMIT_MB = 16;
const DROPPED = option('--dropped', 60);
const DROPPED_PEAK_LIMIT_MB = 1536;
const DROPPED_ABORT_MB = 2560;

if (typeof global.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(2);
}

const mb = (bytes) => bytes / (1024 * 1024);
// Collects garbage and lets the finalizers that the collection queued run.
async function settledRss() {
  for (let i = 0; i < 3; i++) {
    global.gc();
    await nextTurn();
  }
  return process.memoryUsage().rss;
}

async function main() {
  const real = realModelAvailable() && !args.includes('--tiny');
  const cacheDir = layCache(real ? REAL_REPOSITORY : TINY_REPOSITORY);
  const options = { cacheDir, showDownloadProgress: false };
  const texts = ['experimental investigation of the aerodynamics of a wing in a slipstream .',
    'the spanwise distribution of the lift increase due to slipstream', ''];
  console.log(`model: ${real ? 'real' : 'tiny'} repository`);

  // Phase 1: models built and dropped. The first ones warm up the runtime's pools and the
  // allocator's arenas, which keep freed memory for reuse; growth is measured after them.
  const warmup = 10;
  for (let i = 0; i < warmup; i++) new Vesk(options).embed(texts);
  const modelsBefore = await settledRss();
  let started = Date.now();
  const modelCheckpoints = [];
  for (let i = 1; i <= MODELS; i++) {
    new Vesk(options).embed(texts);
    if (i % 10 === 0) modelCheckpoints.push(mb(await settledRss()).toFixed(1));
  }
  const modelsAfter = await settledRss();
  const modelGrowth = mb(modelsAfter - modelsBefore);
  console.log(`construct+drop ${MODELS} models: RSS ${mb(modelsBefore).toFixed(1)} MB -> ${mb(modelsAfter).toFixed(1)} MB` +
    ` (growth ${modelGrowth.toFixed(1)} MB; every 10 models ${modelCheckpoints.join(', ')} MB;` +
    ` ${((Date.now() - started) / MODELS).toFixed(0)} ms per model)`);

  // Phase 2: calls on one model; half embed, half queryEmbed, all results dropped.
  const vesk = new Vesk(options);
  for (let i = 0; i < 200; i++) vesk.embed(texts);
  const callsBefore = await settledRss();
  started = Date.now();
  const checkpoints = [];
  for (let i = 1; i <= CALLS; i++) {
    vesk.embed(texts);
    vesk.queryEmbed(texts);
    if (i % (CALLS / 5) === 0) checkpoints.push(mb(await settledRss()).toFixed(1));
  }
  const callsAfter = await settledRss();
  const callGrowth = mb(callsAfter - callsBefore);
  console.log(`${CALLS} embed + ${CALLS} queryEmbed calls: RSS ${mb(callsBefore).toFixed(1)} MB -> ` +
    `${mb(callsAfter).toFixed(1)} MB (growth ${callGrowth.toFixed(1)} MB; checkpoints ${checkpoints.join(', ')} MB;` +
    ` ${((Date.now() - started) / CALLS).toFixed(2)} ms per embed+queryEmbed pair)`);

  // Phase 3: models dropped with no gc() call, the loop yielding after each one.
  const droppedBefore = await settledRss();
  let peak = droppedBefore;
  let made = 0;
  started = Date.now();
  for (; made < DROPPED && mb(peak) < DROPPED_ABORT_MB; made++) {
    new Vesk(options).queryEmbed(texts);
    await nextTurn();
    peak = Math.max(peak, process.memoryUsage().rss);
  }
  console.log(`${made} models dropped without gc(): RSS ${mb(droppedBefore).toFixed(1)} MB -> peak ${mb(peak).toFixed(1)} MB` +
    `${made < DROPPED ? ' (stopped early)' : ''}; ${((Date.now() - started) / Math.max(made, 1)).toFixed(0)} ms per model`);

  const ok = modelGrowth <= MODEL_GROWTH_LIMIT_MB && callGrowth <= CALL_GROWTH_LIMIT_MB &&
    mb(peak) <= DROPPED_PEAK_LIMIT_MB;
  console.log(ok ? 'RSS flat: ok' : `RSS grew beyond the limits (${MODEL_GROWTH_LIMIT_MB} MB, ${CALL_GROWTH_LIMIT_MB} MB,` +
    ` peak ${DROPPED_PEAK_LIMIT_MB} MB without gc())`);
  process.exit(ok ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
