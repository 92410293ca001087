'use strict';
// Okapi BM25 over documents given as lists of term ids.

class Bm25 {
  constructor(documents, { k1 = 1.2, b = 0.75 } = {}) {
    this.k1 = k1;
    this.b = b;
    this.count = documents.length;
    this.lengths = documents.map((d) => d.terms.length);
    this.avgLength = this.lengths.reduce((a, x) => a + x, 0) / Math.max(1, this.count);
    this.postings = new Map(); // term -> [{doc, tf, length}]
    for (const d of documents) {
      const tf = new Map();
      for (const t of d.terms) tf.set(t, (tf.get(t) || 0) + 1);
      for (const [t, n] of tf) {
        let list = this.postings.get(t);
        if (!list) this.postings.set(t, (list = []));
        list.push({ doc: d.doc, tf: n, length: d.terms.length });
      }
    }
  }

  search(queryTerms, limit = 10) {
    const scores = new Map();
    for (const t of new Set(queryTerms)) {
      const list = this.postings.get(t);
      if (!list) continue;
      const df = list.length;
      const idf = Math.log(1 + (this.count - df + 0.5) / (df + 0.5));
      for (const p of list) {
        const norm = this.k1 * (1 - this.b + (this.b * p.length) / this.avgLength);
        const s = (idf * (p.tf * (this.k1 + 1))) / (p.tf + norm);
        scores.set(p.doc, (scores.get(p.doc) || 0) + s);
      }
    }
    return [...scores.entries()]
      .map(([doc, score]) => ({ doc, score }))
      .sort((a, b) => b.score - a.score || a.doc - b.doc)
      .slice(0, limit);
  }
}

module.exports = { Bm25 };
