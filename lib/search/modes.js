'use strict';
// The ranking functions every store computes, with their constants.

// The scoring modes of index.search, and the one used when none is given.
//   vesk    Σ over the query's indices of idf(t) · q_t · d_t (the document vectors)
//   bm25    Okapi BM25 over the stored term counts and lengths, with the same idf:
//           Σ over the distinct query terms of idf · tf · (k1 + 1) / (tf + k1 · (1 − b + b · len / avglen))
//   hybrid  lambda · vesk / (the query's best vesk score) + bm25 / (its best bm25 score), the
//           BM25 part with feedback unless a search turns it off (lib/search/feedback.js)
// hybrid ranks best on Cranfield in nDCG@10 and recall@100; plain bm25 has a slightly better MRR@10.
const SCORINGS = ['vesk', 'bm25', 'hybrid'];
const DEFAULT_SCORING = 'hybrid';
// The number of documents a search returns unless it asks for another.
const DEFAULT_K = 10;

const BM25_K1 = 1.2;
const BM25_B = 0.75;
// The weight of the vesk part in hybrid scoring, unless a search gives its own: equal weights.
// On Cranfield nDCG@10 stays within 0.25% of its best from 0.8 to 1.3 (bench/hybrid_study.js).
const HYBRID_LAMBDA = 1;

// Inverse document frequency of a term found in `df` of `n` documents.
function idf(n, df) {
  return Math.log((n - df + 0.5) / (df + 0.5) + 1);
}

// Best first; equal scores in ascending id order (JavaScript string order).
function compareHits(a, b) {
  if (a.score !== b.score) return b.score - a.score;
  if (a.id < b.id) return -1;
  return a.id > b.id ? 1 : 0;
}

module.exports = { SCORINGS, DEFAULT_SCORING, DEFAULT_K, BM25_K1, BM25_B, HYBRID_LAMBDA, idf, compareHits };
