'use strict';
// The module in several worker threads at once: each thread loads it, builds its own
// model and embeds; results agree with the main thread's, and the models are released
// when the threads end.
const test = require('node:test');
const assert = require('assert/strict');
const { Worker } = require('worker_threads');

const { REPO_ROOT, tinyModelCache } = require('./helpers/model_cache');

const TEXTS = ['the quick brown fox jump over the lazy dog', 'cat sat on the mat', '', 'search vector model'];

const WORKER_CODE = `
  const { parentPort, workerData } = require('worker_threads');
  const { Vesk } = require(workerData.root);
  const sorted = (r) => r.map((e) => e.indices.map((i, k) => [i, e.values[k]]).sort((a, b) => a[0] - b[0]));
  const runs = [];
  for (let i = 0; i < 2; i++) {
    const vesk = new Vesk({ cacheDir: workerData.cacheDir, showDownloadProgress: false });
    runs.push({ documents: sorted(vesk.embed(workerData.texts)), queries: sorted(vesk.queryEmbed(workerData.texts)) });
  }
  let failure = null;
  try { new Vesk({ alpha: null }); } catch (e) { failure = { code: e.code, message: e.message }; }
  parentPort.postMessage({ runs, failure });`;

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
    assert.equal(message.runs.length, 2);
    for (const run of message.runs) assert.deepEqual(run, expected);
    assert.deepEqual(message.failure, {
      code: 'NumberExpected', message: 'Failed to convert napi value Null into f64 on JsVeskOptions.alpha',
    });
  }
  // The main thread's model is untouched by the workers' models coming and going.
  assert.deepEqual(sorted(main.queryEmbed(TEXTS)), expected.queries);
});
