'use strict';
// The exact reference ranking: every document scanned, nothing indexed. An index over the same
// vectors and term counts must rank exactly as this does, scores included.
//
// docs: [{ id, vector: {indices, values}, terms: {indices, counts, length} }]
const { DEFAULT_SCORING, HYBRID_LAMBDA } = require('../../../lib/search/modes');
const { feedbackSettings, feedbackQuery } = require('../../../lib/search/feedback');

// One map per object, shared by the documents that share the object.
function memo(cache, key, make) {
  let value = cache.get(key);
  if (value === undefined) cache.set(key, (value = make()));
  return value;
}

// A query word's weight in the BM25 part: c · (k3 + 1) / (c + k3), k3 = 8, for a word the query
// holds c times.
const queryWeight = (c) => (c * 9) / (c + 8);

// The query's distinct words with their weights, in their first order: [[t, weight], ...].
function ownWords(terms) {
  const counts = new Map();
  terms.indices.forEach((t, j) => counts.set(t, (counts.get(t) || 0) + terms.counts[j]));
  return [...counts].map(([t, c]) => [t, queryWeight(c)]);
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

  // Each document's Okapi BM25 score (k1 1.2, b 0.75), each distinct query term weighted by its count.
  bm25Scores(query) {
    return this.weightedBm25Scores(ownWords(query.terms));
  }

  // Each document's BM25 score over weighted terms [[t, weight], ...], summed in their order.
  weightedBm25Scores(weighted) {
    const idfs = weighted.map(([t]) => this.idf(t));
    return this.docs.map((d) => {
      let score = 0;
      weighted.forEach(([t, weight], j) => {
        const tf = d.count.get(t) || 0;
        const norm = this.averageLength > 0 ? d.length / this.averageLength : 0;
        if (tf > 0) score += weight * ((idfs[j] * tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * norm)));
      });
      return score;
    });
  }

  // The BM25 scores of the query expanded from the best documents of the first scores.
  feedbackBm25Scores(query, first, settings) {
    const best = this.#ranked(first).slice(0, settings.documents).map(({ n, score }) => ({
      score, counts: this.docs[n].count, length: this.docs[n].length,
    }));
    return this.weightedBm25Scores(feedbackQuery(ownWords(query.terms), best, settings));
  }

  hybridScores(query, lambda, settings) {
    const vesk = this.veskScores(query);
    const fuse = (bm25) => {
      const vMax = vesk.reduce((a, x) => Math.max(a, x), 0);
      const bMax = bm25.reduce((a, x) => Math.max(a, x), 0);
      return vesk.map((v, n) => (v > 0 ? (lambda * v) / vMax : 0) + (bm25[n] > 0 ? bm25[n] / bMax : 0));
    };
    const plain = fuse(this.bm25Scores(query));
    return settings ? fuse(this.feedbackBm25Scores(query, plain, settings)) : plain;
  }

  // The documents scoring above 0, best first, ties by id: [{ n, score }].
  #ranked(scores) {
    const hits = [];
    scores.forEach((score, n) => { if (score > 0) hits.push({ n, score }); });
    const id = (h) => this.docs[h.n].id;
    return hits.sort((a, b) => b.score - a.score || (id(a) < id(b) ? -1 : id(a) > id(b) ? 1 : 0));
  }

  // query: { vector, terms }; returns [{ id, score }] of the documents scoring above 0. `feedback`
  // as index.search takes it (the mode's default when absent).
  search(query, { k = 10, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA, feedback } = {}) {
    const settings = feedbackSettings(feedback, scoring);
    const scores = {
      vesk: () => this.veskScores(query),
      bm25: () => {
        const plain = this.bm25Scores(query);
        return settings ? this.feedbackBm25Scores(query, plain, settings) : plain;
      },
      hybrid: () => this.hybridScores(query, lambda, settings),
    }[scoring]();
    return this.#ranked(scores).slice(0, k).map(({ n, score }) => ({ id: this.docs[n].id, score }));
  }
}

module.exports = { BruteForceIndex };
