'use strict';
// Ranking metrics for the quality benchmarks, over a ranking (ids, best first) and a query's
// judgements (Map id -> relevance grade > 0), and a paired significance test between two systems.

// nDCG@k with linear gains (the relevance grade) and log2 discounts; 0 for a query with no
// relevant document.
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

// Share of the relevant documents found in the first k; 0 for a query with none.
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

// The three metrics of each query and their means: { ndcg10, recall100, mrr10, perQuery: { ndcg10:
// [...], recall100: [...], mrr10: [...] } }, queries in the order given. `rank(query)` gives the
// query's ranking (at least 100 ids, best first, when there are so many).
function evaluate(queries, judgements, rank) {
  const perQuery = { ndcg10: [], recall100: [], mrr10: [] };
  for (const query of queries) {
    const relevant = judgements.get(query.id) || new Map();
    const ranked = rank(query);
    perQuery.ndcg10.push(ndcgAt(ranked, relevant, 10));
    perQuery.recall100.push(recallAt(ranked, relevant, 100));
    perQuery.mrr10.push(mrrAt(ranked, relevant, 10));
  }
  const mean = (xs) => (xs.length > 0 ? xs.reduce((a, x) => a + x, 0) / xs.length : 0);
  const result = { ndcg10: mean(perQuery.ndcg10), recall100: mean(perQuery.recall100), mrr10: mean(perQuery.mrr10) };
  Object.defineProperty(result, 'perQuery', { value: perQuery, enumerable: false });
  return result;
}

// A small seeded generator (mulberry32), so that runs agree.
function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Two-sided paired randomization (permutation) test of the mean difference between per-query
// scores `a` and `b` of the same queries: each of `samples` rounds swaps each query's pair with
// probability 1/2; p is the share of rounds whose |mean difference| reaches the observed one
// (counting the observed assignment itself, so p > 0).
function pairedRandomization(a, b, { samples = 10000, seed = 0x5eed } = {}) {
  if (a.length !== b.length) throw new RangeError('pairedRandomization: the two lists differ in length');
  const n = a.length;
  const diffs = a.map((x, i) => x - b[i]);
  const observed = Math.abs(diffs.reduce((s, d) => s + d, 0));
  if (n === 0) return 1;
  const random = seededRandom(seed);
  let atLeast = 1;
  for (let s = 0; s < samples; s++) {
    let sum = 0;
    for (let i = 0; i < n; i++) sum += random() < 0.5 ? -diffs[i] : diffs[i];
    // A relative margin, so that a permutation equal to the observed one is not lost to rounding.
    if (Math.abs(sum) >= observed - 1e-12 * Math.max(1, observed)) atLeast++;
  }
  return atLeast / (samples + 1);
}

module.exports = { ndcgAt, recallAt, mrrAt, evaluate, pairedRandomization, seededRandom };
