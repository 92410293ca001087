'use strict';
// The ranking formulas of lib/index/ranking.js on a four-document collection whose
// scores are worked out by hand below.
const test = require('node:test');
const assert = require('node:assert/strict');
const ranking = require('../../lib/index/ranking');

const LN2 = Math.log(2);
const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) < 1e-12, `${what}: ${actual} vs ${expected}`);
const nearMap = (actual, expected) => {
  assert.deepEqual([...actual.keys()].sort(), Object.keys(expected).sort());
  for (const [id, score] of Object.entries(expected)) near(actual.get(id), score, id);
};

// N = 4, mean length 9 / 4; df: index 1 -> 1, 2 -> 2, 3 -> 2, 4 -> 1.
const DOCUMENTS = [
  { id: 'a', vector: { indices: [1, 2], values: [0.5, 0.25] }, terms: { indices: [1, 2], counts: [2, 1], length: 3 } },
  { id: 'b', vector: { indices: [2, 3], values: [1, 0.5] }, terms: { indices: [2, 3], counts: [1, 1], length: 2 } },
  { id: 'c', vector: { indices: [3], values: [0.75] }, terms: { indices: [3], counts: [3], length: 3 } },
  { id: 'd', vector: { indices: [4], values: [0.5] }, terms: { indices: [4], counts: [1], length: 1 } },
];
const QUERY = { vector: { indices: [2, 3], values: [1, 1] }, terms: { indices: [2, 3], counts: [1, 1], length: 2 } };

// idf of df 2 of 4 is ln(2.5 / 2.5 + 1) = ln 2. BM25 norms 1.2 * (0.25 + 0.75 * length / 2.25):
// 1.5 for length 3, 1.1 for length 2.
const VESK = { a: 0.25 * LN2, b: 1.5 * LN2, c: 0.75 * LN2 };
const BM25 = { a: (2.2 / 2.5) * LN2, b: 2 * (2.2 / 2.1) * LN2, c: (6.6 / 4.5) * LN2 };

test('idf and the BM25 term score', () => {
  near(ranking.idf(4, 1), Math.log(10 / 3), 'df 1 of 4');
  near(ranking.idf(4, 4), Math.log(1 / 9 + 1), 'df 4 of 4: small but positive');
  near(ranking.bm25TermScore(1, 2, 10, 5), 4.4 / 4.1, 'tf 2, twice the mean length');
  near(ranking.bm25TermScore(2, 1, 5, 5), 2, 'tf 1 at the mean length scores its idf');
  near(ranking.bm25TermScore(1, 1, 5, 5, { k1: 2, b: 0 }), 1, 'k1 and b can be given');
});

test('vesk and bm25 scores of every document sharing a query index', () => {
  const stats = ranking.collectionStats(DOCUMENTS);
  assert.equal(stats.count, 4);
  near(stats.averageLength, 9 / 4, 'mean length');
  nearMap(ranking.scoreDocuments(stats, QUERY, 'vesk'), VESK);
  nearMap(ranking.scoreDocuments(stats, QUERY, 'bm25'), BM25);
  // A repeated query index counts once in BM25.
  nearMap(ranking.bm25Scores(stats, { indices: [2, 3, 2], counts: [2, 1], length: 3 }), BM25);
  const unknown = { vector: { indices: [9], values: [1] }, terms: { indices: [9], counts: [1], length: 1 } };
  for (const scoring of ranking.SCORINGS) assert.equal(ranking.scoreDocuments(stats, unknown, scoring).size, 0, scoring);
  assert.throws(() => ranking.scoreDocuments(stats, QUERY, 'cosine'), RangeError);
});

test('hybrid divides each part by its best score and weights the vesk part', () => {
  const stats = ranking.collectionStats(DOCUMENTS);
  const hybrid = (lambda) => ranking.scoreDocuments(stats, QUERY, 'hybrid', lambda);
  const expected = (lambda) =>
    Object.fromEntries(['a', 'b', 'c'].map((id) => [id, (lambda * VESK[id]) / VESK.b + BM25[id] / BM25.b]));
  for (const lambda of [0, 1, 10]) nearMap(hybrid(lambda), expected(lambda));
  nearMap(ranking.scoreDocuments(stats, QUERY, 'hybrid'), expected(ranking.HYBRID_LAMBDA));

  // A document missing from one part scores 0 there; a part whose best is 0 adds nothing.
  nearMap(ranking.fuseHybrid(new Map([['x', 2], ['y', 1]]), new Map([['y', 4]]), 2), { x: 2, y: 2 });
  nearMap(ranking.fuseHybrid(new Map([['x', 0]]), new Map([['x', 3], ['y', 1]]), 1), { x: 1, y: 1 / 3 });
  assert.equal(ranking.fuseHybrid(new Map(), new Map(), 1).size, 0);
});

test('hits are best first, equal scores in ascending id order', () => {
  const scores = new Map([['b', 1], ['c', 2], ['a', 1], ['aa', 1], ['d', 0.5]]);
  assert.deepEqual(ranking.topHits(scores, 4), [
    { id: 'c', score: 2 }, { id: 'a', score: 1 }, { id: 'aa', score: 1 }, { id: 'b', score: 1 },
  ]);
  assert.deepEqual(ranking.topHits(new Map(), 3), []);
});
