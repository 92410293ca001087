'use strict';
// The module in several worker threads at once: each thread loads it, builds its own
// model and embeds, synchronously and through the Promise methods; results agree with
// the main thread's, and the models are released when the threads end. A worker
// terminated while its calls run ends and harms nothing else.
const test = require('node:test');
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const { Worker } = require('worker_threads');

const { REPO_ROOT, tinyModelCache, realModelAvailable, realModelCache } = require('./helpers/model_cache');

const TEXTS = ['the quick brown fox jump over the lazy dog', 'cat sat on the mat', '', 'search vector model'];

const WORKER_CODE = `
  const { parentPort, workerData } = require('worker_threads');
  const { Vesk } = require(workerData.root);
  const sorted = (r) => r.map((e) => e.indices.map((i, k) => [i, e.values[k]]).sort((a, b) => a[0] - b[0]));
  (async () => {
    const runs = [];
    for (let i = 0; i < 2; i++) {
      const vesk = new Vesk({ cacheDir: workerData.cacheDir, showDownloadProgress: false });
      runs.push({ documents: sorted(vesk.embed(workerData.texts)), queries: sorted(vesk.queryEmbed(workerData.texts)) });
      runs.push({ documents: sorted(await vesk.embedAsync(workerData.texts)),
        queries: sorted(await vesk.queryEmbedAsync(workerData.texts)) });
    }
    let failure = null;
    try { new Vesk({ alpha: null }); } catch (e) { failure = { code: e.code, message: e.message }; }
    parentPort.postMessage({ runs, failure });
  })();`;

function sorted(result) {
  return result.map((e) => e.indices.map((i, k) => [i, e.values[k]]).sort((a, b) => a[0] - b[0]));
}

test('workers load the module, construct and embed at the same time', async () => {
  const cacheDir = tinyModelCache();
  const { Vesk } = require(REPO_ROOT);
  const main = new Vesk({ cacheDir, showDownloadProgress: false });
  const expected = { documents: sorted(main.embed(TEXTS)), queries: sorted(main.queryEmbed(TEXTS)) };

  const workers = Array.from({ length: 4 }, () => new Worker(WORKER_CODE, {
    eval: true, workerData: { root: REPO_ROOT, cacheDir, texts: TEXTS },
  }));
  const outcomes = await Promise.all(workers.map((worker) => new Promise((resolve, reject) => {
    let message = null;
    worker.once('message', (m) => { message = m; });
    worker.once('error', reject);
    worker.once('exit', (code) => resolve({ code, message }));
  })));
  for (const { code, message } of outcomes) {
    assert.equal(code, 0);
    assert.equal(message.runs.length, 4);
    for (const run of message.runs) assert.deepEqual(run, expected);
    assert.deepEqual(message.failure, {
      code: 'NumberExpected', message: 'Failed to convert napi value Null into f64 on JsVeskOptions.alpha',
    });
  }
  // The main thread's model is untouched by the workers' models coming and going.
  assert.deepEqual(sorted(main.queryEmbed(TEXTS)), expected.queries);
});

// How soon termination returns is measured by bench/event_loop.js.
test('a worker terminated while its calls run ends, and nothing else is harmed', {
  skip: realModelAvailable() ? false : 'the real model repository is missing (.models/wordscore_encoder)',
  timeout: 120000,
}, async () => {
  const cacheDir = realModelCache();
  const code = `
    const { parentPort, workerData } = require('worker_threads');
    const { Vesk } = require(workerData.root);
    const vesk = new Vesk({ cacheDir: workerData.cacheDir, showDownloadProgress: false });
    const long = Array.from({ length: 256 }, (_, k) => 'pressure on a slender delta wing ' + k + ' at hypersonic speeds'.repeat(40));
    for (let i = 0; i < 3; i++) vesk.embedAsync(long).then(() => parentPort.postMessage('finished'));
    vesk.queryEmbedAsync(long).then(() => parentPort.postMessage('queries'));
    parentPort.postMessage('started');`;
  const { Vesk } = require(REPO_ROOT);
  const main = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const before = main.queryEmbed(TEXTS);
  for (let round = 0; round < 2; round++) {
    const worker = new Worker(code, { eval: true, workerData: { root: REPO_ROOT, cacheDir } });
    const messages = [];
    await new Promise((resolve, reject) => {
      worker.on('message', (m) => { messages.push(m); if (m === 'started') setTimeout(resolve, 200); });
      worker.once('error', reject);
    });
    const exitCode = await worker.terminate();
    assert.equal(exitCode, 1);
    assert.equal(messages.includes('finished'), false, 'terminated before the documents were embedded');
  }
  assert.deepEqual(main.queryEmbed(TEXTS), before);
  assert.deepEqual(await main.embedAsync(TEXTS), main.embed(TEXTS));
});

// Workers that load the module, start a document call and are terminated 150 ms later,
// with the main thread loading it only afterwards: Node.js unloads an addon with the last
// environment that loaded it, while the process keeps what the module set up. Run in a
// child process, which a crash would end.
const TERMINATED_WORKERS = `
  const { Worker } = require('worker_threads');
  const [root, cacheDir] = process.argv.slice(1);
  const code = \`
    const { parentPort, workerData } = require('worker_threads');
    const { Vesk } = require(workerData.root);
    const vesk = new Vesk({ cacheDir: workerData.cacheDir, showDownloadProgress: false, threads: 1 });
    const texts = Array.from({ length: 64 }, (_, k) => 'pressure on a slender delta wing at hypersonic speed ' + k);
    vesk.embedAsync(texts).then(() => parentPort.postMessage('finished'));
    parentPort.postMessage('started');\`;
  const run = () => new Promise((resolve, reject) => {
    const worker = new Worker(code, { eval: true, workerData: { root, cacheDir } });
    worker.once('error', reject);
    worker.on('message', (m) => { if (m === 'started') setTimeout(() => worker.terminate().then(resolve), 150); });
  });
  (async () => {
    for (let round = 0; round < 5; round++) await Promise.all([run(), run(), run(), run()]);
    const { Vesk } = require(root);
    const vesk = new Vesk({ cacheDir, showDownloadProgress: false, threads: 1 });
    process.stdout.write(JSON.stringify(vesk.embed(['a delta wing'])));
  })();`;

test('workers terminated in a document call, then a model in the main thread: the process lives on', {
  skip: realModelAvailable() ? false : 'the real model repository is missing (.models/wordscore_encoder)',
  timeout: 180000,
}, () => {
  const cacheDir = realModelCache();
  const child = spawnSync(process.execPath, ['-e', TERMINATED_WORKERS, REPO_ROOT, cacheDir], { encoding: 'utf8' });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const { Vesk } = require(REPO_ROOT);
  const expected = new Vesk({ cacheDir, showDownloadProgress: false }).embed(['a delta wing']);
  assert.deepEqual(JSON.parse(child.stdout), expected);
});
