'use strict';
// The exact reference ranking: every document scanned, nothing indexed. An index over the same
// vectors and term counts must rank exactly as this does, scores included.
//
// docs: [{ id, vector: {indices, values}, terms: {indices, counts, length} }]
class BruteForceIndex {
  constructor(docs) {
    this.docs = docs.map((d) => ({
      id: d.id,
      weight: new Map(d.vector.indices.map((t, j) => [t, d.vector.values[j]])),
    }));
    // A document holds a term when its vector or its term counts have it.
    this.df = new Map();
    for (const d of docs) {
      for (const t of new Set([...d.vector.indices, ...d.terms.indices])) this.df.set(t, (this.df.get(t) || 0) + 1);
    }
  }

  idf(t) {
    const n = this.docs.length;
    const df = this.df.get(t) || 0;
    return Math.log((n - df + 0.5) / (df + 0.5) + 1);
  }

  // query: { vector, terms }; returns [{ id, score }] of the documents scoring above 0.
  search(query, { k = 10 } = {}) {
    const { indices, values } = query.vector;
    const scaled = indices.map((t, j) => this.idf(t) * values[j]);
    const hits = [];
    for (const d of this.docs) {
      let score = 0;
      for (let j = 0; j < indices.length; j++) {
        const w = d.weight.get(indices[j]);
        if (w !== undefined) score += scaled[j] * w;
      }
      if (score > 0) hits.push({ id: d.id, score });
    }
    hits.sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return hits.slice(0, k);
  }
}

module.exports = { BruteForceIndex };
