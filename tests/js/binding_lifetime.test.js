'use strict';
// What a model's lifetime owes the garbage collector: the collector is told the native
// memory a model holds, and a pending call keeps its model alive after its Vesk object
// has been collected.
const test = require('node:test');
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const v8 = require('v8');
const vm = require('vm');
const { setImmediate: nextTurn } = require('timers/promises');

const { Vesk } = require('../..');
const {
  REPO_ROOT, TINY_REPOSITORY, makeTempDir, tinyModelCache, realModelAvailable, realModelCache,
} = require('./helpers/model_cache');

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

test('a call whose Vesk object is collected while it is pending still resolves', async (t) => {
  const real = realModelAvailable();
  const options = { cacheDir: real ? realModelCache() : tinyModelCache(), showDownloadProgress: false };
  const texts = Array.from({ length: real ? 32 : 2000 }, (_, k) =>
    `measurements ${k} of heat transfer in a turbulent boundary layer `.repeat(real ? 12 : 4));
  const reference = new Vesk(options);
  const expected = { documents: reference.embed(texts), queries: reference.queryEmbed(texts) };
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected++; });
  const pending = [];
  const settled = new Set();
  (() => {
    for (const method of ['embedAsync', 'queryEmbedAsync']) {
      const vesk = new Vesk(options);
      registry.register(vesk, method);
      pending.push(vesk[method](texts).finally(() => settled.add(method)));
    }
  })();
  await collectUntil(() => collected === 2);
  assert.equal(collected, 2, 'both objects were collected');
  if (settled.size > 0) t.diagnostic(`${[...settled]} ended before both objects were collected`);
  // Documents take long on the real model: that call is sure to have been pending.
  if (real) assert.equal(settled.has('embedAsync'), false);
  const [documents, queries] = await Promise.all(pending);
  assert.deepEqual(documents, expected.documents);
  assert.deepEqual(queries, expected.queries);
});
