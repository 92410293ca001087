'use strict';
// The exact reference ranking: every document scanned, nothing indexed. An index over the same
// vectors and term counts must rank exactly as this does, scores included.
//
// docs: [{ id, vector: {indices, values}, terms: {indices, counts, length} }]
const { DEFAULT_SCORING, HYBRID_LAMBDA } = require('../../lib/index/scoring');

// One map per object, shared by the documents that share the object.
function memo(cache, key, make) {
  let value = cache.get(key);
  if (value === undefined) cache.set(key, (value = make()));
  return value;
}

class BruteForceIndex {
  constructor(docs) {
    const weights = new Map();
    const counts = new Map();
    this.docs = docs.map((d) => ({
      id: d.id,
      weight: memo(weights, d.vector, () => new Map(d.vector.indices.map((t, j) => [t, d.vector.values[j]]))),
      count: memo(counts, d.terms, () => new Map(d.terms.indices.map((t, j) => [t, d.terms.counts[j]]))),
      length: d.terms.length,
    }));
    // A document holds a term when its vector or its term counts have it.
    this.df = new Map();
    for (const d of docs) {
      for (const t of new Set([...d.vector.indices, ...d.terms.indices])) this.df.set(t, (this.df.get(t) || 0) + 1);
    }
    this.averageLength = this.docs.reduce((s, d) => s + d.length, 0) / this.docs.length;
  }

  idf(t) {
    const n = this.docs.length;
    const df = this.df.get(t) || 0;
    return Math.log((n - df + 0.5) / (df + 0.5) + 1);
  }

  // Each document's score: Σ over the query's entries of idf(t) · q_t · d_t.
  veskScores(query) {
    const { indices, values } = query.vector;
    const scaled = indices.map((t, j) => this.idf(t) * values[j]);
    return this.docs.map((d) => {
      let score = 0;
      for (let j = 0; j < indices.length; j++) {
        const w = d.weight.get(indices[j]);
        if (w !== undefined) score += scaled[j] * w;
      }
      return score;
    });
  }

  // Each document's Okapi BM25 score (k1 1.2, b 0.75), each distinct query term counted once.
  bm25Scores(query) {
    const terms = [...new Set(query.terms.indices)];
    const idfs = terms.map((t) => this.idf(t));
    return this.docs.map((d) => {
      let score = 0;
      terms.forEach((t, j) => {
        const tf = d.count.get(t) || 0;
        const norm = this.averageLength > 0 ? d.length / this.averageLength : 0;
        if (tf > 0) score += (idfs[j] * tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * norm));
      });
      return score;
    });
  }

  hybridScores(query, lambda) {
    const vesk = this.veskScores(query);
    const bm25 = this.bm25Scores(query);
    const vMax = vesk.reduce((a, x) => Math.max(a, x), 0);
    const bMax = bm25.reduce((a, x) => Math.max(a, x), 0);
    return vesk.map((v, n) => (v > 0 ? (lambda * v) / vMax : 0) + (bm25[n] > 0 ? bm25[n] / bMax : 0));
  }

  // query: { vector, terms }; returns [{ id, score }] of the documents scoring above 0.
  search(query, { k = 10, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA } = {}) {
    const scores = {
      vesk: () => this.veskScores(query),
      bm25: () => this.bm25Scores(query),
      hybrid: () => this.hybridScores(query, lambda),
    }[scoring]();
    const hits = [];
    scores.forEach((score, n) => { if (score > 0) hits.push({ id: this.docs[n].id, score }); });
    hits.sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return hits.slice(0, k);
  }
}

module.exports = { BruteForceIndex };
