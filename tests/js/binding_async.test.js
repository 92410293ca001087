'use strict';
// embedAsync and queryEmbedAsync: the results of the synchronous methods, their errors as
// rejections, cancellation by an AbortSignal, and overlapping calls.
const test = require('node:test');
const assert = require('assert/strict');
const { getEventListeners } = require('events');
const { setTimeout: delay } = require('timers/promises');
const { AddedToken } = require('tokenizers');

const { Vesk } = require('../..');
const { tinyModelCache, realModelAvailable, realModelCache } = require('./helpers/model_cache');
const { rejectionOf, thrownBy } = require('./helpers/vesk_assert');

const PAIRS = [['embed', 'embedAsync'], ['queryEmbed', 'queryEmbedAsync']];
const UNWRAP_FAILED = 'Failed to unwrap exclusive reference of `JsVesk` type from napi value';
const realSkip = realModelAvailable() ? false : 'the real model repository is missing (.models/wordscore_encoder)';

const tiny = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
let real = null;
function realModel() {
  if (real === null) real = new Vesk({ cacheDir: realModelCache(), showDownloadProgress: false });
  return real;
}

// Documents long enough that embedding them takes a while on the real model.
const LONG_DOCUMENTS = Array.from({ length: 96 }, (_, k) =>
  `experimental study ${k} of the boundary layer on a swept wing at supersonic speed `.repeat(24));

// Whether `promise` settles within a few microtask turns, that is without waiting for
// anything the event loop would deliver.
async function settlesAtOnce(promise) {
  let settled = false;
  promise.then(() => { settled = true; }, () => { settled = true; });
  for (let i = 0; i < 5; i++) await null;
  return settled;
}

test('the Promise methods sit beside the synchronous ones without being enumerable', () => {
  assert.deepEqual(Object.keys(Vesk.prototype), ['embed', 'queryEmbed']);
  for (const [, name] of PAIRS) {
    const descriptor = Object.getOwnPropertyDescriptor(Vesk.prototype, name);
    assert.deepEqual({ ...descriptor, value: typeof descriptor.value },
      { value: 'function', writable: true, enumerable: false, configurable: true });
    assert.equal(descriptor.value.name, name);
    assert.ok(tiny[name](['cat']) instanceof Promise);
  }
});

test('results are those of the synchronous methods, in input order', async () => {
  const texts = ['the cat sat on the mat', '', 'the of is', 'cat\u0000dog', 'quick brown fox', 'naïve café'];
  for (const [sync, async] of PAIRS) {
    assert.deepEqual(await tiny[async]([]), []);
    assert.deepEqual(await tiny[async](texts), tiny[sync](texts));
    assert.deepEqual(await tiny[async](texts, null, 'extra'), tiny[sync](texts));
    assert.deepEqual(await tiny[async](Object.freeze([...texts]), {}), tiny[sync](texts));
  }
});

test('every failure rejects with what the synchronous method throws', async () => {
  const error = new RangeError('no');
  const getter = ['a'];
  Object.defineProperty(getter, 1, { get() { throw error; } });
  const hugeHole = [];
  hugeHole.length = 2 ** 32 - 1;
  const receivers = [{}, undefined, 5, Vesk.prototype, Object.create(tiny), new AddedToken('a', true)];
  const textRows = [[], ['text'], [5], [undefined], [['a', 1]], [['a', , 'b']], [[{ a: 1 }]], [[1n]], [hugeHole], // eslint-disable-line no-sparse-arrays
    [getter], [[{ toJSON() { throw error; } }]], [[new Proxy({}, { get() { throw error; } })]]];
  for (const [sync, async] of PAIRS) {
    for (const receiver of receivers) {
      for (const args of [[['a']], [5, { signal: 5 }]]) {
        const thrown = thrownBy(() => Vesk.prototype[sync].call(receiver, ...args));
        assert.equal(thrown.message, UNWRAP_FAILED);
        const rejected = await rejectionOf(() => Vesk.prototype[async].call(receiver, ...args));
        assert.deepEqual([rejected.code, rejected.message, Object.getPrototypeOf(rejected)],
          [thrown.code, thrown.message, Error.prototype]);
      }
    }
    for (const args of textRows) {
      const thrown = thrownBy(() => tiny[sync](...args));
      const rejected = await rejectionOf(() => tiny[async](...args, { signal: 'not checked before the texts' }));
      if (thrown === error) {
        assert.equal(rejected, error);
      } else {
        assert.deepEqual([rejected.code, rejected.message, Object.getPrototypeOf(rejected)],
          [thrown.code, thrown.message, Error.prototype]);
      }
    }
  }
});

test('options other than an object with an AbortSignal are refused, after the texts', async () => {
  const error = new RangeError('signal getter');
  const signal = new AbortController().signal;
  const rows = [
    [{ signal: 5 }, 'InvalidArg'],
    [{ signal: null }, 'InvalidArg'],
    [{ signal: { aborted: false, addEventListener() {} } }, 'InvalidArg'],
    [{ get signal() { throw error; } }, error],
  ];
  for (const [, async] of PAIRS) {
    for (const options of [undefined, null, {}, 5, 'x', { signal: undefined }, { signal }]) {
      assert.deepEqual(await tiny[async](['cat'], options), await tiny[async](['cat']));
    }
    for (const [options, expected] of rows) {
      const rejected = await rejectionOf(() => tiny[async](['cat'], options));
      if (typeof expected === 'string') {
        assert.equal(rejected.code, expected);
        assert.equal(rejected.message, 'Given options.signal is not an AbortSignal');
      } else {
        assert.equal(rejected, expected);
      }
    }
  }
});

test('the texts, the options and the signal are read in one order, once each', async () => {
  const AbortSignalClass = AbortSignal;
  const global = Object.getOwnPropertyDescriptor(globalThis, 'AbortSignal');
  // Every property read of the options and of the signal, and of the global AbortSignal.
  const recorded = (log, name, target) => new Proxy(target, {
    get(object, key) {
      log.push(`${name}.${String(key)}`);
      const value = Reflect.get(object, key);
      return typeof value === 'function' ? value.bind(object) : value;
    },
  });
  const rows = [
    [false, ['texts.0', 'options.signal', 'AbortSignal', 'signal.aborted', 'options.onProgress',
      'signal.addEventListener', 'signal.removeEventListener', 'resolved']],
    [true, ['texts.0', 'options.signal', 'AbortSignal', 'signal.aborted', 'signal.reason', 'rejected']],
  ];
  for (const [abortFirst, expected] of rows) {
    const log = [];
    const controller = new AbortController();
    if (abortFirst) controller.abort(new Error('before'));
    const texts = ['a'];
    Object.defineProperty(texts, 0, { get() { log.push('texts.0'); return 'cat'; } });
    const options = recorded(log, 'options', { signal: recorded(log, 'signal', controller.signal), onProgress() {} });
    Object.defineProperty(globalThis, 'AbortSignal', { get() { log.push('AbortSignal'); return AbortSignalClass; },
      configurable: true });
    try {
      await tiny.embedAsync(texts, options).then(() => log.push('resolved'), () => log.push('rejected'));
    } finally {
      Object.defineProperty(globalThis, 'AbortSignal', global);
    }
    assert.deepEqual(log, expected, abortFirst ? 'aborted before' : 'not aborted');
  }
});

test('a signal aborted before the call rejects at once with its reason', async () => {
  const noReason = new AbortController();
  noReason.abort();
  Object.defineProperty(noReason.signal, 'reason', { value: undefined });
  for (const [, async] of PAIRS) {
    for (const reason of [new Error('mine'), 'a string', 0, undefined]) {
      const controller = new AbortController();
      controller.abort(reason);
      const call = tiny[async](['cat'], { signal: controller.signal });
      assert.ok(await settlesAtOnce(call));
      assert.equal(await rejectionOf(() => call), controller.signal.reason);
    }
    assert.equal((await rejectionOf(() => tiny[async](['cat'], { signal: AbortSignal.abort() }))).name, 'AbortError');
    const made = await rejectionOf(() => tiny[async](['cat'], { signal: noReason.signal }));
    assert.ok(made instanceof Error);
    assert.equal(made.name, 'AbortError');
    assert.deepEqual(getEventListeners(noReason.signal, 'abort'), []);
  }
});

test('a signal that aborts while the call runs rejects it at once, and the object stays usable', { skip: realSkip },
  async () => {
    const vesk = realModel();
    const reason = new Error('stop');
    for (const [sync, async] of PAIRS) {
      const controller = new AbortController();
      const call = vesk[async](LONG_DOCUMENTS, { signal: controller.signal });
      // Queries need no model run and would be done by then: they are aborted at once.
      if (sync === 'embed') await delay(50);
      controller.abort(reason);
      assert.ok(await settlesAtOnce(call));
      assert.equal(await rejectionOf(() => call), reason);
      assert.deepEqual(await vesk[async](LONG_DOCUMENTS.slice(0, 2)), vesk[sync](LONG_DOCUMENTS.slice(0, 2)));
    }
    // A call that ends first leaves nothing on its signal, and a later abort changes nothing.
    const controller = new AbortController();
    const result = await vesk.embedAsync(['wing flutter'], { signal: controller.signal });
    assert.deepEqual(getEventListeners(controller.signal, 'abort'), []);
    controller.abort();
    assert.deepEqual(result, vesk.embed(['wing flutter']));
  });

test('overlapping calls on one object and on two give the results of calls made one by one', { skip: realSkip },
  async () => {
    const first = realModel();
    const second = new Vesk({ cacheDir: realModelCache(), showDownloadProgress: false, threads: 2 });
    const texts = (k) => LONG_DOCUMENTS.slice(k, k + 3).map((text, j) => text.slice(0, 200 + 150 * j));
    const calls = Array.from({ length: 8 }, (_, k) => ({
      vesk: k % 2 === 0 ? first : second, method: k % 4 < 2 ? 'embed' : 'queryEmbed', texts: texts(k),
    }));
    const results = await Promise.all(calls.map(({ vesk, method, texts }) => vesk[`${method}Async`](texts)));
    calls.forEach(({ vesk, method, texts }, k) => assert.deepEqual(results[k], vesk[method](texts), `call ${k}`));
    assert.deepEqual(results[0], first.embed(texts(0)));
    assert.deepEqual(second.embed(texts(1)), first.embed(texts(1)), 'thread count changes no vector');
  });

// Enough texts of different lengths for several model runs.
const MANY = Array.from({ length: 1200 }, (_, k) => `pressure ${k} over the slender wing `.repeat(1 + (k % 30)));

test('onProgress reports { done, total } while a call runs, the last one once before it resolves', async () => {
  for (const method of ['embedAsync', 'embedWithTermsAsync', 'embedWholeWithTermsAsync', 'queryEmbedAsync', 'termCountsAsync']) {
    const events = [];
    const started = Date.now();
    const result = await tiny[method](MANY, { onProgress: (p) => events.push({ ...p, keys: Object.keys(p) }) })
      .then((r) => { events.push('resolved'); return r; });
    const elapsed = Date.now() - started;
    assert.deepEqual(result, await tiny[method](MANY), method);
    assert.equal(events.at(-1), 'resolved');
    const reports = events.slice(0, -1);
    assert.deepEqual(reports.at(-1), { done: MANY.length, total: MANY.length, keys: ['done', 'total'] }, method);
    assert.equal(reports.filter((p) => p.done === MANY.length).length, 1, method);
    for (let k = 1; k < reports.length; k++) assert.ok(reports[k].done > reports[k - 1].done, method);
    assert.ok(reports.every((p) => p.total === MANY.length && p.done >= 0));
    // Reports are posted at least 100 ms apart, and the last one besides.
    assert.ok(reports.length <= elapsed / 100 + 2, `${method}: ${reports.length} reports in ${elapsed} ms`);
  }
  const empty = [];
  assert.deepEqual(await tiny.embedAsync([], { onProgress: (p) => empty.push(p) }), []);
  assert.deepEqual(empty, [{ done: 0, total: 0 }]);
});

test('onProgress that is not a function rejects; one that throws rejects with what it threw', async () => {
  for (const onProgress of [5, 'f', {}, null]) {
    await assert.rejects(tiny.embedAsync(['a'], { onProgress }),
      { code: 'InvalidArg', message: 'Given options.onProgress is not a function' });
  }
  // The signal is read first.
  await assert.rejects(tiny.embedAsync(['a'], { signal: 5, onProgress: 5 }),
    { code: 'InvalidArg', message: 'Given options.signal is not an AbortSignal' });
  const thrown = new Error('stop here');
  let calls = 0;
  const failing = () => { calls++; throw thrown; };
  assert.equal(await rejectionOf(() => tiny.embedAsync(['a', 'b'], { onProgress: failing })), thrown);
  // Thrown during the call (the first report comes after the first run): the call ends with it, once.
  calls = 0;
  assert.equal(await rejectionOf(() => tiny.embedWithTermsAsync(MANY, { onProgress: failing })), thrown);
  await delay(50);
  assert.equal(calls, 1);
  // A report that aborts its own call rejects it with the abort's reason.
  const controller = new AbortController();
  const reason = new Error('aborted in a report');
  assert.equal(await rejectionOf(() => tiny.embedAsync(MANY, { signal: controller.signal,
    onProgress: () => controller.abort(reason) })), reason);
});

test('index.add reports its documents over all its chunks, and checks onProgress', async () => {
  const { openIndex } = require('../..');
  const index = await openIndex({ vesk: tiny, store: ':memory:' });
  const reports = [];
  await index.add(MANY.map((text, n) => ({ id: `d${n}`, text })), { onProgress: (p) => reports.push(p) });
  assert.deepEqual(reports.at(-1), { done: MANY.length, total: MANY.length });
  assert.equal(reports.filter((p) => p.done === MANY.length).length, 1);
  assert.equal(await index.count(), MANY.length);
  const none = [];
  await index.add([], { onProgress: (p) => none.push(p) });
  assert.deepEqual(none, [{ done: 0, total: 0 }]);
  await assert.rejects(index.add([], { onProgress: 5 }), /add: onProgress must be a function, got number/);
  await assert.rejects(index.add([], 5), /add: options must be an object \{ keepText, wholeText, onProgress \}, got number/);
  await index.close();
});
