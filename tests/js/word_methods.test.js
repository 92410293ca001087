'use strict';
// termCounts and explain: their place on the prototype, argument errors, and their
// results against a reference built here from the reference tokenizer (npm
// "tokenizers", set up as the module sets up its own), a reference Snowball English
// stemmer (npm "snowball-stemmers") and MurmurHash3, on the Cranfield collection.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Vesk } = require('../..');
const { REAL_REPOSITORY, tinyModelCache, realModelAvailable, realModelCache } = require('./helpers/model_cache');
const { assertVeskError, sortedEntries } = require('./helpers/vesk_assert');
const { indexOfStem } = require('./helpers/murmur3');
const cranfield = require('./helpers/cranfield');

const UNWRAP_FAILED = 'Failed to unwrap exclusive reference of `JsVesk` type from napi value';
const PUNCTUATION = new Set('!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~'.split(''));

const tiny = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });

test('termCounts, termCountsAsync and explain are writable, configurable and not enumerable', () => {
  assert.deepEqual(Object.keys(Vesk.prototype), ['embed', 'queryEmbed']);
  for (const name of ['termCounts', 'termCountsAsync', 'explain']) {
    const descriptor = Object.getOwnPropertyDescriptor(Vesk.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.value.name, name);
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, false, true], name);
  }
});

test('arguments are checked as queryEmbed checks them', () => {
  const rows = [
    ['termCounts', ['text'], 'InvalidArg', 'Given napi value is not an array'],
    ['termCounts', [], 'InvalidArg', 'Given napi value is not an array'],
    ['termCounts', [['a', 1]], 'StringExpected', 'Failed to convert napi `Number 1 ` into String'],
    ['termCounts', [['a', , 'b']], 'StringExpected', 'Failed to convert napi `Undefined` into String'], // eslint-disable-line no-sparse-arrays
    ['explain', [], 'StringExpected', 'Failed to convert napi `Undefined` into String'],
    ['explain', [['a']], 'StringExpected', 'Failed to convert napi `Object ["a"]` into String'],
    ['explain', [7], 'StringExpected', 'Failed to convert napi `Number 7 ` into String'],
  ];
  for (const [method, args, code, message] of rows) assertVeskError(() => tiny[method](...args), code, message);
  for (const method of ['termCounts', 'explain']) {
    for (const receiver of [{}, undefined, Vesk.prototype]) {
      // `this` is examined first: the argument is never read.
      assertVeskError(() => Vesk.prototype[method].call(receiver, 5), 'InvalidArg', UNWRAP_FAILED);
    }
  }
  const error = new Error('from a getter');
  const throwing = [];
  Object.defineProperty(throwing, 0, { get() { throw error; } });
  assert.throws(() => tiny.termCounts(throwing), (thrown) => thrown === error);
});

test('termCountsAsync resolves to what termCounts gives and rejects with what it throws', async () => {
  const texts = ['the cat saw the cats run, running', '', 'Cat cat CAT'];
  assert.deepEqual(await tiny.termCountsAsync(texts), tiny.termCounts(texts));
  const rows = [[['a', 1], 'StringExpected', 'Failed to convert napi `Number 1 ` into String'],
    ['text', 'InvalidArg', 'Given napi value is not an array']];
  for (const [argument, code, message] of rows) {
    await assert.rejects(tiny.termCountsAsync(argument), (error) => error.code === code && error.message === message);
  }
  await assert.rejects(Vesk.prototype.termCountsAsync.call({}, ['a']), (error) => error.message === UNWRAP_FAILED);
  const reason = new Error('stop');
  await assert.rejects(tiny.termCountsAsync(texts, { signal: AbortSignal.abort(reason) }), (error) => error === reason);
});

test('termCounts gives the query indices in their order, with counts and length', () => {
  const texts = ['the cat saw the cats run, running', '', 'the of .', 'dog\u0000cat', 'Cat cat CAT'];
  const counted = tiny.termCounts(texts);
  const queries = tiny.queryEmbed(texts);
  assert.equal(counted.length, texts.length);
  counted.forEach((terms, i) => {
    assert.equal(Object.getPrototypeOf(terms), Object.prototype);
    assert.deepEqual(Object.keys(terms), ['indices', 'counts', 'length']);
    assert.deepEqual(terms.indices, queries[i].indices, texts[i]);
  });
  const index = (stem) => indexOfStem(stem);
  assert.deepEqual(counted[0], { indices: [index('cat'), index('saw'), index('run')], counts: [2, 1, 2], length: 5 });
  assert.deepEqual(counted[1], { indices: [], counts: [], length: 0 });
  assert.deepEqual(counted[2], { indices: [], counts: [], length: 0 });
  assert.deepEqual(counted[3], { indices: [index('dog')], counts: [1], length: 1 }); // ends at U+0000
  assert.deepEqual(counted[4], { indices: [index('cat')], counts: [3], length: 3 });
  assert.deepEqual(tiny.termCounts([]), []);
});

test('explain lists every word with its pieces, stem, index and document value', () => {
  const text = 'The unbelievable cats, running cat!';
  const explained = tiny.explain(text);
  const vector = new Map(sortedEntries(tiny.embed([text])[0]));
  assert.deepEqual(explained.map((w) => [w.word, w.pieces, w.kept, w.stem]), [
    ['the', ['the'], false, null],
    ['unbelievable', ['un', '##believ', '##able'], true, 'unbeliev'],
    ['cats', ['cat', '##s'], true, 'cat'],
    [',', [','], false, null],
    ['running', ['run', '##ning'], true, 'run'],
    ['cat', ['cat'], true, 'cat'],
    ['!', ['!'], false, null],
  ]);
  for (const word of explained) {
    assert.deepEqual(Object.keys(word), ['word', 'pieces', 'kept', 'stem', 'index', 'value']);
    if (!word.kept) {
      assert.deepEqual([word.index, word.value], [null, null], word.word);
      continue;
    }
    assert.equal(word.index, indexOfStem(word.stem));
    assert.equal(word.value, vector.get(word.index), word.word);
  }
  assert.deepEqual(tiny.explain(''), []);
  assert.deepEqual(tiny.explain('cat\u0000dog').map((w) => w.word), ['cat']);
});

// Reference words of one encoding: pieces joined, special tokens skipped, stopwords
// and punctuation dropped, then stemmed and hashed.
function referenceTerms(tokens, specials, stopwords, stemmer) {
  const words = [];
  let word = '';
  for (const token of tokens) {
    if (specials.has(token)) continue;
    if (token.startsWith('##')) {
      word += token.slice(2);
      continue;
    }
    if (word !== '') words.push(word);
    word = token;
  }
  if (word !== '') words.push(word);
  const counts = new Map();
  let length = 0;
  for (const w of words) {
    if (stopwords.has(w) || PUNCTUATION.has(w)) continue;
    const index = indexOfStem(stemmer.stem(w));
    counts.set(index, (counts.get(index) ?? 0) + 1);
    length++;
  }
  return { indices: [...counts.keys()], counts: [...counts.values()], length };
}

const missing = !realModelAvailable() ? 'the real model repository is not built'
  : !cranfield.available() ? 'the Cranfield collection is missing' : false;

test('on Cranfield, termCounts equals the reference tokenizer and stemmer', { skip: missing }, async () => {
  const { referenceTokenizer } = require('../tools/tokenizer_corpus.js');
  const stemmer = require('snowball-stemmers').newStemmer('english');
  const read = (name) => fs.readFileSync(path.join(REAL_REPOSITORY, name), 'utf8');
  const specials = new Set(Object.values(JSON.parse(read('special_tokens_map.json')))
    .map((v) => (typeof v === 'string' ? v : v.content)));
  const stopwords = new Set(read('stopwords.txt').split('\n'));
  const texts = [...cranfield.documents(), ...cranfield.queries()];
  assert.ok(texts.length >= 1625, 'the Cranfield collection is incomplete');

  const reference = referenceTokenizer(REAL_REPOSITORY);
  const vesk = new Vesk({ cacheDir: realModelCache(), showDownloadProgress: false });
  const ours = vesk.termCounts(texts);
  let repeated = 0;
  for (let i = 0; i < texts.length; i++) {
    const tokens = (await reference.encode(texts[i])).getTokens();
    const expected = referenceTerms(tokens, specials, stopwords, stemmer);
    assert.deepEqual(ours[i], expected, `text ${i}: ${texts[i].slice(0, 80)}`);
    repeated += expected.counts.some((c) => c > 1);
  }
  assert.ok(repeated > 1000, `only ${repeated} texts repeat a stem`);
});

test('on Cranfield, explain agrees with embed, queryEmbed and termCounts', { skip: missing }, () => {
  const vesk = new Vesk({ cacheDir: realModelCache(), showDownloadProgress: false });
  const texts = cranfield.documents(30);
  const queries = vesk.queryEmbed(texts);
  const counted = vesk.termCounts(texts);
  texts.forEach((text, i) => {
    const explained = vesk.explain(text);
    const vector = new Map(sortedEntries(vesk.embed([text])[0]));
    const fromWords = new Map();
    const counts = new Map();
    for (const word of explained) {
      assert.equal(word.pieces.map((p) => p.replace(/^##/, '')).join(''), word.word);
      if (!word.kept) continue;
      fromWords.set(word.index, word.value);
      counts.set(word.index, (counts.get(word.index) ?? 0) + 1);
    }
    assert.deepEqual(fromWords, vector, `text ${i}`);
    assert.deepEqual([...counts.keys()], queries[i].indices, `text ${i}`);
    const length = explained.filter((w) => w.kept).length;
    assert.deepEqual({ indices: [...counts.keys()], counts: [...counts.values()], length }, counted[i], `text ${i}`);
  });
});
