'use strict';
// The ranking functions every store uses, with their constants. The formulas themselves are the
// native search core's (src/search/ranking_formulas.h), so that every store and the SQLite
// store's own ranking compute them with the very same operations.
const { loadNative } = require('../native/load.js');

const core = () => loadNative().searchCore;

// The scoring modes of index.search, and the one used when none is given.
//   vesk    Σ over the query's indices of idf(t) · q_t · d_t (the document vectors)
//   bm25    Okapi BM25 over the stored term counts and lengths, with the same idf:
//           Σ over the distinct query terms t of g(c_t) · idf · tf · (k1 + 1) / (tf + k1 · (1 − b + b · len / avglen))
//           with c_t the query's own count of t and g(c) = c · (k3 + 1) / (c + k3) (g(1) = 1)
//   hybrid  lambda · vesk / (the query's best vesk score) + bm25 / (its best bm25 score), the
//           BM25 part with feedback unless a search turns it off (lib/search/feedback.js)
// hybrid ranks best on Cranfield in nDCG@10 and recall@100; plain bm25 has a slightly better MRR@10.
const SCORINGS = ['vesk', 'bm25', 'hybrid'];
const DEFAULT_SCORING = 'hybrid';
// The number of documents a search returns unless it asks for another.
const DEFAULT_K = 10;

const BM25_K1 = 1.2;
const BM25_B = 0.75;
// The query-frequency constant: a word the query repeats counts up to k3 + 1 times as much.
const BM25_K3 = 8;
// The weight of the vesk part in hybrid scoring, unless a search gives its own. With the feedback
// defaults, every setting next to 0.7 (0.6, 0.8) meets the quality targets on Cranfield on all
// queries and on each half of them (bench/query_weight_study.js).
const HYBRID_LAMBDA = 0.7;

// Inverse document frequency of a term found in `df` of `n` documents:
// ln((n − df + 0.5) / (df + 0.5) + 1).
function idf(n, df) {
  return core().idf(n, df);
}

// The weight of a query word the query holds `count` times in the BM25 part: g(count).
function queryWordWeight(count) {
  return core().queryWordWeight(count);
}

// The distinct words of a query's term counts { indices, counts }, in their order, each with
// its weight: [[index, weight], ...].
function queryWords(terms) {
  const counts = new Map();
  for (let j = 0; j < terms.indices.length; j++) {
    counts.set(terms.indices[j], (counts.get(terms.indices[j]) ?? 0) + terms.counts[j]);
  }
  return [...counts].map(([t, c]) => [t, queryWordWeight(c)]);
}

// The hits in rank order: best first, equal scores in ascending id order (JavaScript string
// order), as every native ranking orders them.
function rankHits(hits) {
  const order = core().orderHits(hits.map((h) => h.id), Float64Array.from(hits, (h) => h.score));
  return Array.from(order, (i) => hits[i]);
}

// The hybrid fusion of candidates [{ id, vesk, bm25 }] (their two part scores, 0 for none) with
// the parts' best scores: [{ id, score, parts: { vesk, bm25, vMax, bMax } }], the candidates
// scoring above 0, in rank order.
function fuseHits(candidates, vMax, bMax, lambda) {
  const f = core().fuse(candidates.map((c) => c.id), Float64Array.from(candidates, (c) => c.vesk),
    Float64Array.from(candidates, (c) => c.bm25), vMax, bMax, lambda);
  return Array.from(f.order, (i, j) => ({
    id: candidates[i].id, score: f.score[j], parts: { vesk: f.vesk[j], bm25: f.bm25[j], vMax, bMax },
  }));
}

module.exports = { SCORINGS, DEFAULT_SCORING, DEFAULT_K, BM25_K1, BM25_B, BM25_K3, HYBRID_LAMBDA, idf, queryWordWeight, queryWords, rankHits, fuseHits };
