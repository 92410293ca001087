'use strict';
// The ranking formulas as a search computes them (the SQLite store, as index.search uses it), on a
// four-document collection whose scores are worked out by hand below.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openStore } = require('../../lib/search/sqlite_store');
const { HYBRID_LAMBDA, idf, queryWordWeight } = require('../../lib/search/modes');
const { FEEDBACK, feedbackSettings, feedbackQuery } = require('../../lib/search/feedback');

const LN2 = Math.log(2);
const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) < 1e-12, `${what}: ${actual} vs ${expected}`);
// Hits [{ id, score }] against expected scores by id: the same documents, best first, each score near.
const nearHits = (hits, expected, what = '') => {
  assert.deepEqual(hits.map((h) => h.id).sort(), Object.keys(expected).sort(), what);
  for (const { id, score } of hits) near(score, expected[id], `${what} ${id}`);
  for (let i = 1; i < hits.length; i++) assert.ok(hits[i - 1].score >= hits[i].score, `${what}: best first`);
};

// N = 4, mean length 9 / 4; df: index 1 -> 1, 2 -> 2, 3 -> 2, 4 -> 1.
const DOCUMENTS = [
  { id: 'a', vector: { indices: [1, 2], values: [0.5, 0.25] }, terms: { indices: [1, 2], counts: [2, 1], length: 3 } },
  { id: 'b', vector: { indices: [2, 3], values: [1, 0.5] }, terms: { indices: [2, 3], counts: [1, 1], length: 2 } },
  { id: 'c', vector: { indices: [3], values: [0.75] }, terms: { indices: [3], counts: [3], length: 3 } },
  { id: 'd', vector: { indices: [4], values: [0.5] }, terms: { indices: [4], counts: [1], length: 1 } },
];
const QUERY = { text: '', vector: { indices: [2, 3], values: [1, 1] }, terms: { indices: [2, 3], counts: [1, 1], length: 2 } };

// idf of df 2 of 4 is ln(2.5 / 2.5 + 1) = ln 2. BM25 norms 1.2 * (0.25 + 0.75 * length / 2.25):
// 1.5 for length 3, 1.1 for length 2.
const VESK = { a: 0.25 * LN2, b: 1.5 * LN2, c: 0.75 * LN2 };
const BM25 = { a: (2.2 / 2.5) * LN2, b: 2 * (2.2 / 2.1) * LN2, c: (6.6 / 4.5) * LN2 };

async function withCollection(documents, body) {
  const store = await openStore({ path: ':memory:' });
  try {
    await store.upsert(documents);
    await body((query, options) => store.search(query, { k: 10, feedback: null, ...options }));
  } finally {
    await store.close();
  }
}

test('idf and the query word weight', () => {
  near(idf(4, 1), Math.log(10 / 3), 'df 1 of 4');
  near(idf(4, 4), Math.log(1 / 9 + 1), 'df 4 of 4: small but positive');
  near(queryWordWeight(1), 1, 'g(1)');
  near(queryWordWeight(3), 27 / 11, 'g(3)');
  assert.ok(queryWordWeight(1e9) < 9 && queryWordWeight(1e9) > 8.99, 'g is bounded by k3 + 1');
});

test('vesk and bm25 scores of every document sharing a query index', () => withCollection(DOCUMENTS, async (search) => {
  nearHits(await search(QUERY, { scoring: 'vesk' }), VESK, 'vesk');
  nearHits(await search(QUERY, { scoring: 'bm25' }), BM25, 'bm25');
  // A word the query holds c times weighs g(c) = 9c / (c + 8) in BM25: word 2 twice weighs 1.8,
  // whether its count is 2 or it is listed twice.
  const twice = { a: 1.8 * (2.2 / 2.5) * LN2, b: 1.8 * (2.2 / 2.1) * LN2 + (2.2 / 2.1) * LN2, c: (6.6 / 4.5) * LN2 };
  nearHits(await search({ ...QUERY, terms: { indices: [2, 3], counts: [2, 1], length: 3 } }, { scoring: 'bm25' }), twice, 'count 2');
  nearHits(await search({ ...QUERY, terms: { indices: [2, 3, 2], counts: [1, 1, 1], length: 3 } }, { scoring: 'bm25' }), twice, 'listed twice');
  // The vesk part ignores the counts: the query vector's values are what it weighs.
  nearHits(await search({ ...QUERY, terms: { indices: [2, 3], counts: [5, 5], length: 10 } }, { scoring: 'vesk' }), VESK, 'vesk, counts 5');
  const unknown = { text: '', vector: { indices: [9], values: [1] }, terms: { indices: [9], counts: [1], length: 1 } };
  for (const scoring of ['vesk', 'bm25', 'hybrid']) assert.deepEqual(await search(unknown, { scoring }), [], scoring);
}));

test('hybrid divides each part by its best score and weights the vesk part', () => withCollection(DOCUMENTS, async (search) => {
  const expected = (lambda) =>
    Object.fromEntries(['a', 'b', 'c'].map((id) => [id, (lambda * VESK[id]) / VESK.b + BM25[id] / BM25.b]));
  for (const lambda of [0, 1, 10]) nearHits(await search(QUERY, { scoring: 'hybrid', lambda }), expected(lambda), `lambda ${lambda}`);
  nearHits(await search(QUERY, { scoring: 'hybrid', lambda: HYBRID_LAMBDA }), expected(HYBRID_LAMBDA), 'default lambda');
  // A document missing from one part scores 0 there: the vector meets only d, the words a, b, c.
  const apart = { text: '', vector: { indices: [4], values: [1] }, terms: QUERY.terms };
  nearHits(await search(apart, { scoring: 'hybrid', lambda: 2 }), { d: 2, a: BM25.a / BM25.b, b: 1, c: BM25.c / BM25.b }, 'parts apart');
  // A part whose best is 0 adds nothing (no division by it).
  const zero = { text: '', vector: { indices: [2, 3], values: [0, 0] }, terms: QUERY.terms };
  nearHits(await search(zero, { scoring: 'hybrid', lambda: 1 }), { a: BM25.a / BM25.b, b: 1, c: BM25.c / BM25.b }, 'vesk part 0');
}));

test('hits are best first, equal scores in ascending id order, at most k', () => {
  const same = { vector: { indices: [1], values: [0.5] }, terms: { indices: [1], counts: [1], length: 1 } };
  const docs = ['b', 'aa', 'a', 'B', 'ab'].map((id) => ({ id, ...same }))
    .concat([{ id: 'z', vector: { indices: [1], values: [1] }, terms: { indices: [1], counts: [2], length: 1 } }]);
  const query = { text: '', vector: { indices: [1], values: [1] }, terms: { indices: [1], counts: [1], length: 1 } };
  return withCollection(docs, async (search) => {
    for (const scoring of ['vesk', 'bm25', 'hybrid']) {
      assert.deepEqual((await search(query, { scoring })).map((h) => h.id), ['z', 'B', 'a', 'aa', 'ab', 'b'], scoring);
      assert.deepEqual((await search(query, { scoring, k: 3 })).map((h) => h.id), ['z', 'B', 'a'], `${scoring}, k 3`);
    }
  });
});

// Feedback on the collection above. Plain BM25 ranks b, c, a with c at 0.7 and a at 0.42 of b's
// score; b holds 2 and 3 once each in 2 words, c holds 3 three times in 3, a holds 1 twice and 2
// once in 3. So r(1) = 0.42 · 2/3 = 0.28, r(2) = 1/2 + 0.42/3 = 0.64, r(3) = 1/2 + 0.7 = 1.2.
test('feedback expands the BM25 query with the words of the best documents', () => withCollection(DOCUMENTS, async (search) => {
  const bm25 = (feedback) => search(QUERY, { scoring: 'bm25', feedback });
  // Per-word contributions: word 2 in a (0.88 ln 2) and b, word 3 in b and c, word 1 in a.
  const t2a = 0.88 * LN2;
  const t23b = (2.2 / 2.1) * LN2;
  const t3c = (6.6 / 4.5) * LN2;
  const t1a = Math.log(10 / 3) * (4.4 / 3.5);

  // Two documents, two words: word 1 is not reached; the query keeps half the weight.
  let [w2, w3] = [0.25 + (0.5 * 0.5) / 1.7, 0.25 + (0.5 * 1.2) / 1.7];
  nearHits(await bm25({ documents: 2, terms: 2, weight: 0.5 }), { a: w2 * t2a, b: (w2 + w3) * t23b, c: w3 * t3c }, '2/2');
  // Three documents, three words: word 1, absent from the query, joins it.
  const total = 0.28 + 0.64 + 1.2;
  const w1 = (0.5 * 0.28) / total;
  [w2, w3] = [0.25 + (0.5 * 0.64) / total, 0.25 + (0.5 * 1.2) / total];
  nearHits(await bm25({ documents: 3, terms: 3, weight: 0.5 }), { a: w1 * t1a + w2 * t2a, b: (w2 + w3) * t23b, c: w3 * t3c }, '3/3');
  // The query keeping all the weight ranks as plain BM25, scaled by 1/|Q|.
  nearHits(await bm25({ documents: 3, terms: 3, weight: 1 }), Object.fromEntries(Object.entries(BM25).map(([id, s]) => [id, s / 2])), 'weight 1');

  // Hybrid with lambda 2: the documents come from the plain hybrid ranking (b 2 + 1, c 2 · 0.5 +
  // 0.7, a less), so c's share is 1.7 / 3 and r(3) = 1/2 + 1.7 / 3; the vesk part is unchanged.
  const r3 = 0.5 + 1.7 / 3;
  [w2, w3] = [0.25 + (0.5 * 0.5) / (0.5 + r3), 0.25 + (0.5 * r3) / (0.5 + r3)];
  const expanded = { a: w2 * t2a, b: (w2 + w3) * t23b, c: w3 * t3c };
  nearHits(await search(QUERY, { scoring: 'hybrid', lambda: 2, feedback: { documents: 2, terms: 2, weight: 0.5 } }),
    Object.fromEntries(['a', 'b', 'c'].map((id) => [id, (2 * VESK[id]) / VESK.b + expanded[id] / expanded.b])), 'hybrid');
}));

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
