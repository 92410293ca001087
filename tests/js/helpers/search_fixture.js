'use strict';
// Small synthetic collections for the index stores, and the brute-force rankings they must match.
const assert = require('node:assert');
const { HYBRID_LAMBDA } = require('../../../lib/search/modes');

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

// The weight the engine keeps: the float's top 9 significant bits (truncated).
function stored(v) {
  const f = new Float32Array([v]);
  const bits = new Uint32Array(f.buffer);
  bits[0] &= 0xffff8000;
  return f[0];
}

const idf = (n, df) => Math.log((n - df + 0.5) / (df + 0.5) + 1);

// Exact scores of every document with a positive score, by scoring mode.
function bruteForce(docs, query, scoring, { lambda = HYBRID_LAMBDA, weight = stored } = {}) {
  const n = docs.length;
  const vdf = new Map();
  const tdf = new Map();
  let total = 0;
  for (const d of docs) {
    // df counts the documents whose vector or term counts hold the index.
    for (const i of new Set([...d.vector.indices, ...d.terms.indices])) vdf.set(i, (vdf.get(i) || 0) + 1);
    for (const i of d.terms.indices) tdf.set(i, (tdf.get(i) || 0) + 1);
    total += d.terms.length;
  }
  const avgdl = total / n;
  const vesk = new Map();
  const bm25 = new Map();
  for (const d of docs) {
    let v = 0;
    query.vector.indices.forEach((t, qi) => {
      const at = d.vector.indices.indexOf(t);
      if (at >= 0) v += idf(n, vdf.get(t)) * query.vector.values[qi] * weight(d.vector.values[at]);
    });
    if (v > 0) vesk.set(d.id, v);
    let b = 0;
    const own = new Map();
    query.terms.indices.forEach((t, j) => own.set(t, (own.get(t) || 0) + query.terms.counts[j]));
    for (const [t, c] of own) {
      const at = d.terms.indices.indexOf(t);
      if (at < 0) continue;
      const tf = d.terms.counts[at];
      b += ((c * 9) / (c + 8)) * ((idf(n, tdf.get(t)) * tf * 2.2) / (tf + 1.2 * (0.25 + (0.75 * d.terms.length) / avgdl)));
    }
    if (b > 0) bm25.set(d.id, b);
  }
  let scores;
  if (scoring === 'vesk') scores = vesk;
  else if (scoring === 'bm25') scores = bm25;
  else {
    const vMax = Math.max(0, ...vesk.values());
    const bMax = Math.max(0, ...bm25.values());
    scores = new Map();
    for (const id of new Set([...vesk.keys(), ...bm25.keys()])) {
      scores.set(id, (lambda * (vesk.get(id) || 0)) / vMax + (bm25.get(id) || 0) / bMax);
    }
  }
  return [...scores].map(([id, score]) => ({ id, score }))
    .sort((a, b) => b.score - a.score || compareIds(a.id, b.id));
}

const close = (a, b, rel = 2e-5) => Math.abs(a - b) <= rel * Math.max(Math.abs(a), Math.abs(b), 1e-30);

// The store's ranking equals the brute-force one up to float rounding: same scores rank by rank,
// each id with its own score, ties broken by id.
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

module.exports = { random, compareIds, makeDocs, QUERIES, bruteForce, assertRanking, idf, close, stored };
