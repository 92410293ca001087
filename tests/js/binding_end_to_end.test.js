'use strict';
// The module on the real model repository, laid into a temporary cache and used
// offline: documents and queries from the Cranfield collection and a few edge texts.
const test = require('node:test');
const assert = require('assert/strict');

const { REPO_ROOT, realModelAvailable, realModelCache } = require('./helpers/model_cache');
const { assertResultShape, assertVeskError, sortedEntries } = require('./helpers/vesk_assert');
const { indexOfStem } = require('./helpers/murmur3');
const cranfield = require('./helpers/cranfield');

const skip = realModelAvailable() ? false : 'the real model repository is missing (.models/wordscore_encoder)';
const { Vesk } = require(REPO_ROOT);

const EDGE_TEXTS = ['', 'the of and', '!!! ... ???', 'Running runners ran quickly.', 'naïve café — 東京 😀',
  'wing '.repeat(2000)];
const documents = cranfield.available() ? cranfield.documents(24) : [];
const queries = cranfield.available() ? cranfield.queries(10) : [];
const texts = [...documents, ...EDGE_TEXTS];

let model = null;
function vesk() {
  if (model === null) model = new Vesk({ cacheDir: realModelCache(), showDownloadProgress: false });
  return model;
}

const indexSet = (embedding) => [...embedding.indices].sort((a, b) => a - b);

test('documents give attention-weighted vectors of the right shape', { skip }, () => {
  const result = vesk().embed(texts);
  assertResultShape(result, texts.length);
  for (const embedding of result) {
    for (const value of embedding.values) assert.ok(value >= 0 && Number.isFinite(value), String(value));
  }
  documents.forEach((text, k) => {
    if (!text) return;
    assert.ok(result[k].indices.length > 5, `document ${k}`);
    assert.ok(Math.max(...result[k].values) > Math.min(...result[k].values), `document ${k} has weighted words`);
  });
  const edges = result.slice(documents.length);
  assert.deepEqual(edges[0], { indices: [], values: [] });
  assert.deepEqual(edges[1], { indices: [], values: [] });
  assert.ok(edges[5].indices.length >= 1, 'a long text is truncated, not refused');
  assert.ok(edges[5].indices.includes(indexOfStem('wing')));
});

test('queries hold the value 1 for every stem a document of the same text holds', { skip }, () => {
  const asQueries = vesk().queryEmbed(texts);
  const asDocuments = vesk().embed(texts);
  assertResultShape(asQueries, texts.length);
  texts.forEach((text, k) => {
    assert.ok(asQueries[k].values.every((value) => value === 1));
    assert.deepEqual(indexSet(asQueries[k]), indexSet(asDocuments[k]), `text ${k}`);
  });
  const cranQueries = vesk().queryEmbed(queries);
  assertResultShape(cranQueries, queries.length);
  for (const embedding of cranQueries) assert.ok(embedding.indices.length > 0);
});

test('a text gives the same vector alone and in a batch, in input order', { skip }, () => {
  const sample = [...documents.slice(0, 6), ...EDGE_TEXTS];
  const batch = vesk().embed(sample);
  const reversed = vesk().embed([...sample].reverse()).reverse();
  sample.forEach((text, k) => {
    const alone = sortedEntries(vesk().embed([text])[0]);
    for (const other of [batch[k], reversed[k]]) {
      const entries = sortedEntries(other);
      assert.deepEqual(entries.map((e) => e[0]), alone.map((e) => e[0]), `text ${k}`);
      entries.forEach(([, value], j) => assert.ok(Math.abs(value - alone[j][1]) < 1e-4, `text ${k}`));
    }
  });
});

test('models live side by side and failures leave them usable', { skip }, () => {
  const second = new Vesk({ cacheDir: realModelCache(), alpha: 1, showDownloadProgress: false });
  const sample = texts.slice(0, 3);
  const half = vesk().embed(sample);
  const one = second.embed(sample);
  sample.forEach((_, k) => {
    const a = sortedEntries(half[k]);
    const b = sortedEntries(one[k]);
    assert.deepEqual(a.map((e) => e[0]), b.map((e) => e[0]));
    b.forEach(([, value], j) => assert.ok(Math.abs(a[j][1] - Math.sqrt(value)) < 1e-5));
  });
  assertVeskError(() => vesk().embed('not a list'), 'InvalidArg', 'Given napi value is not an array');
  assertVeskError(() => second.queryEmbed([1]), 'StringExpected', 'Failed to convert napi `Number 1 ` into String');
  assert.deepEqual(second.queryEmbed(sample).map(sortedEntries), vesk().queryEmbed(sample).map(sortedEntries));
});
