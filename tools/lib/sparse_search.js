'use strict';
// A small in-memory sparse-vector index: IDF-weighted dot products, as a
// sparse-vector store computes them, and the ranking metrics used to judge it.

// Inverse document frequency with the usual smoothing: ln(1 + (N - df + 0.5) / (df + 0.5)).
function idf(n, df) {
  return Math.log(1 + (n - df + 0.5) / (df + 0.5));
}

class SparseIndex {
  constructor() {
    this.postings = new Map(); // index -> [{doc, value}]
    this.count = 0;
  }

  add(doc, vector) {
    for (let k = 0; k < vector.indices.length; k++) {
      const i = vector.indices[k];
      let list = this.postings.get(i);
      if (!list) this.postings.set(i, (list = []));
      list.push({ doc, value: vector.values[k] });
    }
    this.count++;
  }

  // Top `limit` documents for a query vector: [{doc, score}], best first.
  search(query, limit = 10) {
    const scores = new Map();
    for (let k = 0; k < query.indices.length; k++) {
      const list = this.postings.get(query.indices[k]);
      if (!list) continue;
      const w = query.values[k] * idf(this.count, list.length);
      for (const p of list) scores.set(p.doc, (scores.get(p.doc) || 0) + w * p.value);
    }
    return topK(scores, limit);
  }
}

function topK(scores, limit) {
  return [...scores.entries()]
    .map(([doc, score]) => ({ doc, score }))
    .sort((a, b) => b.score - a.score || a.doc - b.doc)
    .slice(0, limit);
}

// nDCG@k with linear gains (the relevance grade) and log2 discounts.
function ndcgAt(ranked, relevant, k) {
  let dcg = 0;
  for (let i = 0; i < Math.min(k, ranked.length); i++) {
    const rel = relevant.get(ranked[i]) || 0;
    dcg += rel / Math.log2(i + 2);
  }
  const ideal = [...relevant.values()].sort((a, b) => b - a);
  let idcg = 0;
  for (let i = 0; i < Math.min(k, ideal.length); i++) idcg += ideal[i] / Math.log2(i + 2);
  return idcg > 0 ? dcg / idcg : 0;
}

function recallAt(ranked, relevant, k) {
  if (relevant.size === 0) return 0;
  let hits = 0;
  for (let i = 0; i < Math.min(k, ranked.length); i++) if (relevant.has(ranked[i])) hits++;
  return hits / relevant.size;
}

// Reciprocal rank of the first relevant document within the first k, 0 when there is none.
function mrrAt(ranked, relevant, k) {
  for (let i = 0; i < Math.min(k, ranked.length); i++) if (relevant.has(ranked[i])) return 1 / (i + 1);
  return 0;
}

module.exports = { SparseIndex, idf, topK, ndcgAt, recallAt, mrrAt };
