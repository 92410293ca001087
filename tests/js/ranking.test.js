'use strict';
// The ranking formulas of lib/search/ranking.js on a four-document collection whose
// scores are worked out by hand below.
const test = require('node:test');
const assert = require('node:assert/strict');
const ranking = require('../../lib/search/ranking');
const { FEEDBACK, feedbackSettings, feedbackQuery } = require('../../lib/search/feedback');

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
  // A word the query holds c times weighs g(c) = 9c / (c + 8) in BM25: word 2 twice weighs 1.8,
  // whether its count is 2 or it is listed twice.
  const twice = { a: 1.8 * (2.2 / 2.5) * LN2, b: 1.8 * (2.2 / 2.1) * LN2 + (2.2 / 2.1) * LN2, c: (6.6 / 4.5) * LN2 };
  nearMap(ranking.bm25Scores(stats, { indices: [2, 3], counts: [2, 1], length: 3 }), twice);
  nearMap(ranking.bm25Scores(stats, { indices: [2, 3, 2], counts: [1, 1, 1], length: 3 }), twice);
  near(ranking.queryWordWeight(1), 1, 'g(1)');
  near(ranking.queryWordWeight(3), 27 / 11, 'g(3)');
  assert.ok(ranking.queryWordWeight(1e9) < 9 && ranking.queryWordWeight(1e9) > 8.99, 'g is bounded by k3 + 1');
  // The vesk part ignores the counts: the query vector's values are what it weighs.
  nearMap(ranking.scoreDocuments(stats, { ...QUERY, terms: { indices: [2, 3], counts: [5, 5], length: 10 } }, 'vesk'), VESK);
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

// Feedback on the collection above. Plain BM25 ranks b, c, a with c at 0.7 and a at 0.42 of b's
// score; b holds 2 and 3 once each in 2 words, c holds 3 three times in 3, a holds 1 twice and 2
// once in 3. So r(1) = 0.42 · 2/3 = 0.28, r(2) = 1/2 + 0.42/3 = 0.64, r(3) = 1/2 + 0.7 = 1.2.
test('feedback expands the BM25 query with the words of the best documents', () => {
  const stats = ranking.collectionStats(DOCUMENTS);
  const bm25 = (settings) => ranking.scoreDocuments(stats, QUERY, 'bm25', 1, settings);
  // Per-word contributions: word 2 in a (0.88 ln 2) and b, word 3 in b and c, word 1 in a.
  const t2a = 0.88 * LN2;
  const t23b = (2.2 / 2.1) * LN2;
  const t3c = (6.6 / 4.5) * LN2;
  const t1a = Math.log(10 / 3) * (4.4 / 3.5);

  // Two documents, two words: word 1 is not reached; the query keeps half the weight.
  let [w2, w3] = [0.25 + (0.5 * 0.5) / 1.7, 0.25 + (0.5 * 1.2) / 1.7];
  nearMap(bm25({ documents: 2, terms: 2, weight: 0.5 }), { a: w2 * t2a, b: (w2 + w3) * t23b, c: w3 * t3c });
  // Three documents, three words: word 1, absent from the query, joins it.
  const total = 0.28 + 0.64 + 1.2;
  const w1 = (0.5 * 0.28) / total;
  [w2, w3] = [0.25 + (0.5 * 0.64) / total, 0.25 + (0.5 * 1.2) / total];
  nearMap(bm25({ documents: 3, terms: 3, weight: 0.5 }), { a: w1 * t1a + w2 * t2a, b: (w2 + w3) * t23b, c: w3 * t3c });
  // The query keeping all the weight ranks as plain BM25, scaled by 1/|Q|.
  nearMap(bm25({ documents: 3, terms: 3, weight: 1 }), Object.fromEntries(Object.entries(BM25).map(([id, s]) => [id, s / 2])));

  // Hybrid with lambda 2: the documents come from the plain hybrid ranking (b 2 + 1, c 2 · 0.5 +
  // 0.7, a less), so c's share is 1.7 / 3 and r(3) = 1/2 + 1.7 / 3; the vesk part is unchanged.
  const r3 = 0.5 + 1.7 / 3;
  [w2, w3] = [0.25 + (0.5 * 0.5) / (0.5 + r3), 0.25 + (0.5 * r3) / (0.5 + r3)];
  const expanded = { a: w2 * t2a, b: (w2 + w3) * t23b, c: w3 * t3c };
  nearMap(ranking.scoreDocuments(stats, QUERY, 'hybrid', 2, { documents: 2, terms: 2, weight: 0.5 }),
    Object.fromEntries(['a', 'b', 'c'].map((id) => [id, (2 * VESK[id]) / VESK.b + expanded[id] / expanded.b])));
});

test('feedback words: query words first, equal weights in unsigned index order, nothing from empty input', () => {
  const settings = { documents: 2, terms: 2, weight: 0.5 };
  const best = [
    { score: 4, counts: [[-1, 1], [5, 1], [7, 2]], length: 4 },
    { score: 2, counts: [[9, 3]], length: 0 },
  ];
  // -1 and 5 have equal weight: 5 comes first (-1 is 4294967295 unsigned); the document of length 0 adds nothing.
  assert.deepEqual(feedbackQuery([[7, 1], [3, 1]], best, settings), [[7, 0.25 + 0.5 * (2 / 3)], [3, 0.25], [5, 0.5 / 3]]);
  // The query's own share is split by the words' weights: 7 weighs 1.8 (held twice), 3 weighs 1.
  assert.deepEqual(feedbackQuery([[7, 1.8], [3, 1]], best, settings), [[7, (0.5 * 1.8) / 2.8 + 0.5 * (2 / 3)], [3, 0.5 / 2.8], [5, 0.5 / 3]]);
  assert.deepEqual(feedbackQuery([], best, settings), []);
  assert.deepEqual(feedbackQuery([[3, 1.8]], [], settings), [[3, 1.8]]);
});

test('feedback settings: defaults per mode and bad values', () => {
  assert.deepEqual(feedbackSettings(undefined, 'hybrid'), FEEDBACK);
  assert.equal(feedbackSettings(undefined, 'bm25'), null);
  assert.equal(feedbackSettings(undefined, 'vesk'), null);
  assert.equal(feedbackSettings(false, 'vesk'), null);
  assert.deepEqual(feedbackSettings(true, 'bm25'), FEEDBACK);
  assert.deepEqual(feedbackSettings({ terms: 7 }, 'hybrid'), { ...FEEDBACK, terms: 7 });
  for (const [value, scoring, message] of [
    [true, 'vesk', /applies to "bm25" and "hybrid" scoring only/],
    [null, 'hybrid', /feedback must be true, false or \{ documents, terms, weight \}/],
    [[], 'hybrid', /feedback must be/],
    ['yes', 'bm25', /feedback must be/],
    [{ documents: 0 }, 'hybrid', /feedback.documents must be a whole number from 1 to 1000, got 0/],
    [{ documents: 1001 }, 'hybrid', /feedback.documents/],
    [{ terms: 2.5 }, 'hybrid', /feedback.terms must be a whole number from 1 to 1000, got 2.5/],
    [{ weight: 1.5 }, 'hybrid', /feedback.weight must be a number from 0 to 1, got 1.5/],
    [{ weight: NaN }, 'hybrid', /feedback.weight/],
    [{ weight: '0.5' }, 'hybrid', /feedback.weight/],
  ]) {
    assert.throws(() => feedbackSettings(value, scoring), message, JSON.stringify(value));
  }
});
