'use strict';
// embed and queryEmbed on a model built from the tiny fixture repository: the check
// of `this`, reading the texts, the shape and numbers of the results, and the
// constructor's defaults, failures and reattachment.
const test = require('node:test');
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const { Vesk } = require('../..');
const { REPO_ROOT, TINY_REPOSITORY, layCache, makeTempDir, tinyModelCache } = require('./helpers/model_cache');
const { assertRejectsVeskError, assertVeskError, assertResultShape, sortedEntries, thrownBy } = require('./helpers/vesk_assert');
const { indexOfStem, wordWithHash } = require('./helpers/murmur3');
const { AddedToken } = require('tokenizers');

const UNWRAP_FAILED = 'Failed to unwrap exclusive reference of `JsVesk` type from napi value';
const NOT_AN_ARRAY = 'Given napi value is not an array';
const METHODS = ['embed', 'queryEmbed'];

const cacheDir = tinyModelCache();
const vesk = new Vesk({ cacheDir, showDownloadProgress: false });

const anonymous = [() => {}][0];
function f() {}
const nulName = Object.defineProperty(function () {}, 'name', { value: 'a\u0000b' });

test('this is examined before the argument is read', async () => {
  let touched = false;
  const watched = [];
  Object.defineProperty(watched, 0, { get() { touched = true; return 'a'; } });
  // An object that another addon wrapped carries a native pointer that is not ours.
  const foreign = new AddedToken('a', true);
  const receivers = [{}, undefined, null, 5, 'text', [], f, Vesk.prototype, Object.create(vesk), foreign];
  // The original methods find their objects in a registry, the newer ones by a type tag.
  for (const method of [...METHODS, 'termCounts', 'explain']) {
    for (const receiver of receivers) {
      for (const argument of [['a'], 5, undefined, watched]) {
        assertVeskError(() => Vesk.prototype[method].call(receiver, argument), 'InvalidArg', UNWRAP_FAILED);
      }
    }
    const detached = vesk[method];
    assertVeskError(() => detached(['a']), 'InvalidArg', UNWRAP_FAILED);
  }
  for (const method of ['termCountsAsync', 'embedWithTermsAsync']) {
    for (const receiver of receivers) {
      await assertRejectsVeskError(() => Vesk.prototype[method].call(receiver, watched), 'InvalidArg', UNWRAP_FAILED);
    }
  }
  assert.equal(touched, false);
});

test('texts that are not an array fail with InvalidArg', () => {
  const values = ['text', 5, null, undefined, true, { length: 1, 0: 'a' }, new Uint8Array(1), new Set(['a']),
    (function () { return arguments; })('a'), Symbol('s'), f];
  for (const method of METHODS) {
    assertVeskError(() => vesk[method](), 'InvalidArg', NOT_AN_ARRAY);
    for (const value of values) assertVeskError(() => vesk[method](value), 'InvalidArg', NOT_AN_ARRAY);
  }
});

test('a text that is not a string fails with its description', () => {
  // Sparse arrays whose length claims far more elements than memory could hold.
  const sparse = (length, ...head) => Object.assign([...head], { length });
  const rows = [
    [sparse(2 ** 32 - 1), 'Undefined'],
    [sparse(1e9), 'Undefined'],
    [sparse(2 ** 32 - 1, 'cat', 'dog'), 'Undefined'],
    [['a', 1], 'Number 1 '],
    [['a', , 'b'], 'Undefined'], // eslint-disable-line no-sparse-arrays
    [new Array(2), 'Undefined'],
    [[undefined], 'Undefined'],
    [[null], 'Null'],
    [[false], 'Boolean false '],
    [[1.5e300], 'Number 1.5e+300 '],
    [[{ a: 1 }], 'Object {"a":1}'],
    [[['x', 2]], 'Object ["x",2]'],
    [[new String('s')], 'Object "s"'],
    [[Symbol('s')], 'Symbol'],
    [[1n], 'Unknown'],
    [[f], 'function f(..) '],
    [[anonymous], 'function anonymous(..) '],
    [[nulName], 'function a\u0000b(..) '],
  ];
  for (const method of METHODS) {
    for (const [texts, description] of rows) {
      assertVeskError(() => vesk[method](texts), 'StringExpected',
        `Failed to convert napi \`${description}\` into String`);
    }
  }
});

test('an exception raised while the texts are read reaches the caller unchanged', () => {
  const error = new RangeError('no');
  const getter = ['a'];
  Object.defineProperty(getter, 1, { get() { throw error; } });
  const cycle = [];
  cycle.push(cycle);
  const rows = [
    getter,
    [{ toJSON() { throw error; } }],
    [new Proxy({}, { get() { throw error; } })],
    [Object.defineProperty(function () {}, 'name', { get() { throw error; } })],
  ];
  for (const method of METHODS) {
    for (const texts of rows) assert.equal(thrownBy(() => vesk[method](texts)), error);
    assert.ok(thrownBy(() => vesk[method](['a', cycle])) instanceof TypeError);
  }
  let described = false;
  assertVeskError(() => vesk.queryEmbed(['a', 1, { toJSON() { described = true; } }]), 'StringExpected',
    'Failed to convert napi `Number 1 ` into String');
  assert.equal(described, false, 'reading stops at the first failing element');
});

test('results are arrays of {indices, values} in input order', () => {
  const texts = ['the cat sat on the mat', 'quick brown fox', '', 'the of is', 'cat'];
  for (const method of METHODS) {
    assert.deepEqual(vesk[method]([]), []);
    const result = vesk[method](texts);
    assertResultShape(result, texts.length);
    assert.deepEqual(result[2], { indices: [], values: [] });
    assert.deepEqual(result[3], { indices: [], values: [] });
    texts.forEach((text, k) => assert.deepEqual(sortedEntries(vesk[method]([text])[0]).map((e) => e[0]),
      sortedEntries(result[k]).map((e) => e[0])));
  }
  for (const embedding of vesk.queryEmbed(texts)) assert.ok(embedding.values.every((value) => value === 1));
  for (const embedding of vesk.embed(texts)) assert.ok(embedding.values.every((value) => value >= 0));
});

test('indices are the stems\' hashes, written as signed 32-bit integers', () => {
  const top = wordWithHash(0x80000000);
  const rows = [['abc', 1277324294], ['cat', indexOfStem('cat')], ['dog', indexOfStem('dog')], [top, -2147483648]];
  for (const [word, index] of rows) {
    assert.deepEqual(vesk.queryEmbed([word]), [{ indices: [index], values: [1] }], word);
    assert.deepEqual(vesk.embed([word])[0].indices, [index], word);
  }
  const both = vesk.queryEmbed([`cat ${top} dog`])[0];
  assert.deepEqual([...both.indices].sort((a, b) => a - b), [-2147483648, indexOfStem('cat'), indexOfStem('dog')].sort((a, b) => a - b));
});

test('a text ends at its first U+0000 character', () => {
  for (const method of METHODS) {
    assert.deepEqual(sortedEntries(vesk[method](['cat\u0000dog'])[0]), sortedEntries(vesk[method](['cat'])[0]));
    assert.deepEqual(vesk[method](['\u0000cat']), [{ indices: [], values: [] }]);
    assert.notDeepEqual(sortedEntries(vesk[method](['cat dog'])[0]), sortedEntries(vesk[method](['cat'])[0]));
  }
});

test('extra arguments are ignored', () => {
  for (const method of METHODS) {
    assert.deepEqual(sortedEntries(vesk[method](['cat dog'], 'extra', 3)[0]), sortedEntries(vesk[method](['cat dog'])[0]));
  }
  const other = new Vesk({ cacheDir, showDownloadProgress: false }, 'extra', {});
  assert.deepEqual(sortedEntries(other.queryEmbed(['cat'])[0]), sortedEntries(vesk.queryEmbed(['cat'])[0]));
});

test('alpha reaches the model rounded to a float, unvalidated', () => {
  const text = ['the quick brown fox jump over the lazy dog'];
  const entries = (alpha) => sortedEntries(new Vesk({ cacheDir, alpha, showDownloadProgress: false }).embed(text)[0]);
  const one = entries(1);
  const half = sortedEntries(vesk.embed(text)[0]);
  assert.ok(one.length > 0);
  one.forEach(([index, value], k) => {
    assert.equal(half[k][0], index);
    assert.ok(Math.abs(half[k][1] - Math.sqrt(value)) <= 1e-6, `${half[k][1]} vs sqrt(${value})`);
  });
  assert.ok(entries(0).every(([, value]) => value === 1));
  assert.deepEqual(entries(1 - 2 ** -26), one);
  assert.deepEqual(entries(0.5), half);
  for (const alpha of [NaN, Infinity, -1, 1e300]) {
    assert.equal(entries(alpha).length, one.length);
  }
});

test('the constructor called on an object, one with a model or a plain one, throws and attaches nothing', () => {
  const before = vesk.queryEmbed(['cat dog']);
  const plain = {};
  for (const receiver of [vesk, plain]) {
    assert.throws(() => Vesk.call(receiver, { cacheDir, showDownloadProgress: false }),
      { name: 'TypeError', message: "Class constructor Vesk cannot be invoked without 'new'" });
  }
  assert.deepEqual(vesk.queryEmbed(['cat dog']), before);
  assertVeskError(() => Vesk.prototype.queryEmbed.call(plain, ['cat dog']), 'InvalidArg', UNWRAP_FAILED);
  // A subclass constructs through new.target.
  class Sub extends Vesk {}
  const sub = new Sub({ cacheDir, showDownloadProgress: false });
  assert.ok(sub instanceof Vesk);
  assert.deepEqual(sub.queryEmbed(['cat dog']), before);
});

test('a failed construction throws GenericFailure and a later one succeeds', () => {
  const rows = [
    [makeTempDir(), 'Failed to retrieve model file: model.onnx'],
    [layCache(TINY_REPOSITORY, makeTempDir(), ['--skip', 'stopwords.txt']), 'Failed to retrieve model file: stopwords.txt'],
  ];
  for (const [dir, message] of rows) {
    assertVeskError(() => new Vesk({ cacheDir: dir, showDownloadProgress: false }), 'GenericFailure', message);
    const next = new Vesk({ cacheDir, showDownloadProgress: false });
    assert.deepEqual(next.queryEmbed(['cat']), vesk.queryEmbed(['cat']));
  }
});

test('absent options take the defaults: alpha 0.5 and the cache .vesk_cache', () => {
  const workDir = makeTempDir();
  layCache(TINY_REPOSITORY, path.join(workDir, '.vesk_cache'));
  const script = `
    const { Vesk } = require(${JSON.stringify(REPO_ROOT)});
    const texts = ['the quick brown fox jump over the lazy dog', 'cat'];
    const sorted = (r) => r.map((e) => e.indices.map((i, k) => [i, e.values[k]]).sort((a, b) => a[0] - b[0]));
    const run = (...args) => { const v = new Vesk(...args); return [sorted(v.embed(texts)), sorted(v.queryEmbed(texts))]; };
    const rows = [[], [undefined], [null], [42], ['x'], [true], [Symbol('s')], [{}], [{ alpha: undefined }],
      [{ cacheDir: undefined, showDownloadProgress: undefined }], [{}, 'extra']];
    console.log(JSON.stringify({
      explicit: run({ alpha: 0.5, cacheDir: '.vesk_cache', showDownloadProgress: true }),
      alphaOne: run({ alpha: 1 }),
      rows: rows.map((args) => run(...args)),
    }));`;
  const output = JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd: workDir, encoding: 'utf8' }));
  assert.ok(output.explicit[0][0].length > 0);
  assert.notDeepEqual(output.alphaOne[0], output.explicit[0]);
  for (const row of output.rows) assert.deepEqual(row, output.explicit);
  assert.ok(fs.existsSync(path.join(workDir, '.vesk_cache')));
});

// Texts of different token counts (so that the native planner cuts them into several runs),
// repeated words, empty and dropped-only texts, non-ASCII text.
const DOCUMENTS = [
  'the wing of the aircraft and the wing of the bird', '', 'the of and', 'Ünïcödé wörds 東京',
  ...Array.from({ length: 300 }, (_, k) => `pressure ${k} over the slender wing `.repeat(1 + (k % 40))),
];

test('embedWithTermsAsync gives embed\'s vectors and termCounts\' counts together', async () => {
  const both = await vesk.embedWithTermsAsync(DOCUMENTS);
  assert.equal(both.length, DOCUMENTS.length);
  assert.deepEqual(both.map((d) => Object.keys(d)), DOCUMENTS.map(() => ['vector', 'terms']));
  assert.deepEqual(both.map((d) => d.vector), vesk.embed(DOCUMENTS));
  assert.deepEqual(both.map((d) => d.terms), vesk.termCounts(DOCUMENTS));
  assert.deepEqual(await vesk.embedWithTermsAsync([]), []);
  // A spelt special token is that token to the model: neither the vector nor the counts hold it.
  const [special] = await vesk.embedWithTermsAsync(['wing [SEP] body']);
  assert.deepEqual(special.terms.indices.sort(), special.vector.indices.sort());
  // Arguments are read and rejected as for embedAsync.
  for (const [receiver, argument, code, message] of [
    [vesk, 5, 'InvalidArg', NOT_AN_ARRAY], [{}, ['a'], 'InvalidArg', UNWRAP_FAILED],
    [vesk, ['a', 5], 'StringExpected', 'Failed to convert napi `Number 5 ` into String'],
  ]) {
    await assert.rejects(Vesk.prototype.embedWithTermsAsync.call(receiver, argument), { code, message });
  }
});

test('the search front\'s query vector from the term counts equals queryEmbed', () => {
  const { queryVector } = require('../../lib/search/open_index.js');
  const queries = [...DOCUMENTS.slice(0, 40), 'wing wing WING', 'the', 'a [SEP] b', '\u00e9t\u00e9 caf\u00e9'];
  assert.deepEqual(vesk.termCounts(queries).map(queryVector), vesk.queryEmbed(queries));
});
