'use strict';
// What a model's lifetime owes the garbage collector: the collector is told the native
// memory a model holds, and a pending call keeps its model alive after its Vesk object
// has been collected.
const test = require('node:test');
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const v8 = require('v8');
const vm = require('vm');
const { setImmediate: nextTurn } = require('timers/promises');

const { Vesk } = require('../..');
const { REPO_ROOT, TINY_REPOSITORY, makeTempDir, tinyModelCache } = require('./helpers/model_cache');

const FAULTS_MODULE = path.join(REPO_ROOT, 'build', 'bin', 'vesk_faults.node');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// Collects until `done()` holds, letting finalizers and cleanup callbacks run in between.
async function collectUntil(done, rounds = 50) {
  for (let i = 0; i < rounds && !done(); i++) {
    gc();
    await nextTurn();
  }
  return done();
}

test('the collector is told the memory each model holds, and given it back when the model is freed',
  { skip: fs.existsSync(FAULTS_MODULE) ? false : 'the test build of the module was not built' }, async () => {
    // The test build logs every change of the external memory it reports.
    const { Vesk: LoggedVesk } = require(FAULTS_MODULE);
    const log = path.join(makeTempDir(), 'external.log');
    const changes = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').map(Number) : []);
    const options = { cacheDir: tinyModelCache(), showDownloadProgress: false };
    const modelBytes = fs.statSync(path.join(TINY_REPOSITORY, 'model.onnx')).size;
    process.env.VESK_EXTERNAL_MEMORY_LOG = log;
    try {
      let models = Array.from({ length: 3 }, () => new LoggedVesk(options));
      assert.equal(changes().length, 3);
      for (const change of changes()) assert.ok(change >= modelBytes, `${change} < ${modelBytes}`);
      models = null;
      assert.ok(await collectUntil(() => changes().length === 6), `changes: ${changes()}`);
      const [added, removed] = [changes().slice(0, 3), changes().slice(3)];
      assert.deepEqual(removed.map((change) => -change).sort(), [...added].sort());
      // When the engine refuses the report, the model works and gives back nothing.
      process.env.VESK_FAULT = 'napi_adjust_external_memory:1:9';
      let refused = new LoggedVesk(options);
      delete process.env.VESK_FAULT;
      assert.equal(refused.queryEmbed(['cat']).length, 1);
      refused = null;
      await collectUntil(() => false, 5);
      assert.equal(changes().length, 6);
    } finally {
      delete process.env.VESK_EXTERNAL_MEMORY_LOG;
      delete process.env.VESK_FAULT;
    }
  });

// Occupies every libuv pool thread with an open of a FIFO that has no writer yet, so that
// work queued meanwhile cannot start; the returned function lets the pool go.
async function holdThreadPool() {
  const dir = makeTempDir();
  const size = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  const fifos = Array.from({ length: size }, (_, k) => path.join(dir, `fifo${k}`));
  execFileSync('mkfifo', fifos);
  const opened = fifos.map((fifo) => fs.promises.open(fifo, 'r'));
  return async () => {
    const writers = fifos.map((fifo) => fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    for (const handle of await Promise.all(opened)) await handle.close();
    for (const writer of writers) fs.closeSync(writer);
  };
}

test('a call whose Vesk object is collected while it is pending still resolves', async () => {
  const options = { cacheDir: tinyModelCache(), showDownloadProgress: false };
  const texts = ['the cat sat on the mat', 'quick brown fox', ''];
  const reference = new Vesk(options);
  const expected = { embedAsync: reference.embed(texts), queryEmbedAsync: reference.queryEmbed(texts) };
  const release = await holdThreadPool();
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected++; });
  const pending = {};
  const settled = [];
  (() => {
    for (const method of ['embedAsync', 'queryEmbedAsync']) {
      const vesk = new Vesk(options);
      registry.register(vesk, method);
      pending[method] = vesk[method](texts).finally(() => settled.push(method));
    }
  })();
  const bothCollected = await collectUntil(() => collected === 2);
  const settledMeanwhile = [...settled];
  await release();
  assert.ok(bothCollected, 'both objects were collected');
  assert.deepEqual(settledMeanwhile, [], 'no call could run before the pool was let go');
  for (const method of Object.keys(pending)) assert.deepEqual(await pending[method], expected[method]);
});
