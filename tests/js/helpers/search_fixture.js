'use strict';
// Small synthetic collections for the index stores, what the OpenSearch engine keeps of a
// document, and how close its rankings come to the exact scan of that.
const assert = require('node:assert');

// Ids order as JavaScript strings do.
const compareIds = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Indices over the whole int32 range, negative ones included (they are keyed as unsigned).
const VOCABULARY = [0, 1, 7, 42, 1000, -1, -2, -2147483648, 2147483647, 123456789, -987654321,
  ...Array.from({ length: 19 }, (_, i) => (i * 2654435761) | 0)];

// Documents of up to 20 words (the engine keeps such lengths exactly), some with zero weights.
function makeDocs(count, seed, prefix = 'd') {
  const rnd = random(seed);
  const docs = [];
  for (let n = 0; n < count; n++) {
    const size = 1 + Math.floor(rnd() * 7);
    const picked = new Set();
    while (picked.size < size) picked.add(VOCABULARY[Math.floor(rnd() * VOCABULARY.length)]);
    const indices = [...picked];
    const values = indices.map(() => (rnd() < 0.1 ? 0 : Math.fround(0.01 + rnd() * 3)));
    const counts = indices.map(() => 1 + Math.floor(rnd() * 3));
    const length = counts.reduce((a, c) => a + c, 0);
    docs.push({ id: `${prefix}${n}`, vector: { indices, values }, terms: { indices, counts, length } });
  }
  return docs;
}

function makeQuery(rnd, size) {
  const picked = new Set();
  while (picked.size < size) picked.add(VOCABULARY[Math.floor(rnd() * VOCABULARY.length)]);
  const indices = [...picked];
  return {
    text: '',
    vector: { indices, values: indices.map(() => Math.fround(0.5 + rnd() * 1.5)) },
    // Every second word twice, as a query that repeats a word counts it.
    terms: { indices, counts: indices.map((_, j) => 1 + (j % 2)), length: indices.length + Math.floor(indices.length / 2) },
  };
}

const QUERIES = (() => {
  const rnd = random(99);
  return [1, 2, 3, 5, 8].map((size) => makeQuery(rnd, size));
})();

// The weight the OpenSearch engine keeps: the float's top 9 significant bits (truncated).
function stored(v) {
  const f = new Float32Array([v]);
  const bits = new Uint32Array(f.buffer);
  bits[0] &= 0xffff8000;
  return f[0];
}

// A document as the OpenSearch engine keeps it: each weight as stored, those below the smallest
// normal float left out (0 here: the index still counts in df).
function engineView(doc) {
  const values = Array.from(doc.vector.values, (v) => (v >= 2 ** -126 ? stored(v) : 0));
  return { ...doc, vector: { indices: doc.vector.indices, values } };
}

// How close the engine comes to the exact scan of the weights it keeps. It scores in 32-bit
// floats: a clause's boost is parsed to one, a clause's score (idf, length norm, count, boost)
// takes about ten roundings of at most 2^-24 each, and a hit's clauses are summed in 32-bit floats
// too, so a score of m positive clauses is within (10 + m) · 2^-24 of exact, relatively: below
// 3e-6 for the ~40 words of a query with feedback. A hybrid part divides one such score by
// another, at most doubling that. 2e-5 leaves a margin of three over these bounds, and a wrong N,
// df, length or weight moves the scores of these small collections by a percent or more.
// Feedback picks the same words from the engine's scores unless two words' weights lie within
// that rounding of each other without being equal (equal ones, such as words with the same counts
// in the same documents, stay equal).
const close = (a, b, rel = 2e-5) => Math.abs(a - b) <= rel * Math.max(Math.abs(a), Math.abs(b), 1e-30);

// The store's ranking is the exact one (`expected`, the whole ranking) up to float rounding:
// scores rank by rank, each id with its own score, equal scores by id. Documents whose exact scores
// are that close may swap places, also across the cut at k.
function assertRanking(got, expected, k, label) {
  const want = expected.slice(0, k);
  assert.strictEqual(got.length, want.length, `${label}: ${got.length} results, expected ${want.length}`);
  const exact = new Map(expected.map((e) => [e.id, e.score]));
  for (let r = 0; r < got.length; r++) {
    assert.ok(close(got[r].score, want[r].score), `${label}: rank ${r} scores ${got[r].score}, expected ${want[r].score}`);
    assert.ok(exact.has(got[r].id) && close(got[r].score, exact.get(got[r].id)), `${label}: ${got[r].id} scores ${got[r].score}, expected ${exact.get(got[r].id)}`);
    if (r > 0) {
      const [a, b] = [got[r - 1], got[r]];
      assert.ok(a.score > b.score || (a.score === b.score && compareIds(a.id, b.id) < 0), `${label}: ranks ${r - 1} and ${r} out of order`);
    }
  }
}

module.exports = { random, compareIds, makeDocs, QUERIES, assertRanking, close, stored, engineView };
