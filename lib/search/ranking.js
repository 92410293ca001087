'use strict';
// The ranking formulas of the index, as pure functions over plain numbers and Maps,
// shared by the stores' brute-force checks and the quality benchmarks.
//
//   idf(t)        = ln((N - df(t) + 0.5) / (df(t) + 0.5) + 1)
//   vesk(q, d)    = sum over the query's indices t of idf(t) * q_t * d_t
//   bm25(q, d)    = sum over the query's distinct indices t of
//                   g(c_t) * idf(t) * tf * (k1 + 1) / (tf + k1 * (1 - b + b * length / averageLength))
//                   with c_t the query's count of t, g(c) = c * (k3 + 1) / (c + k3), k3 = 8
//                   with tf the document's count of t, k1 = 1.2, b = 0.75
//   hybrid(q, d)  = lambda * vesk(q, d) / best vesk(q, .) + bm25(q, d) / best bm25(q, .)
//                   (a part whose best score is not positive adds nothing)
//   with feedback, the BM25 part is that of the query expanded from the first ranking's best
//   documents (lib/search/feedback.js)

// The constants, modes and idf every store uses, from one place.
const { BM25_K1, BM25_B, HYBRID_LAMBDA, SCORINGS, DEFAULT_SCORING, idf, queryWords, queryWordWeight, compareHits } = require('./modes');
const { feedbackQuery } = require('./feedback');

// One query term's BM25 contribution for a document holding it `tf` times, of
// `length` kept words, in a collection of mean length `averageLength`.
function bm25TermScore(termIdf, tf, length, averageLength, { k1 = BM25_K1, b = BM25_B } = {}) {
  const norm = averageLength > 0 ? length / averageLength : 0;
  return (termIdf * tf * (k1 + 1)) / (tf + k1 * (1 - b + b * norm));
}

// The largest value of a Map of scores, or 0 for none.
function bestScore(scores) {
  let best = 0;
  for (const score of scores.values()) if (score > best) best = score;
  return best;
}

// Hybrid scores from one query's vesk and BM25 scores (Maps id -> score over the
// documents each part scored; a document missing from one part scores 0 there).
function fuseHybrid(veskScores, bm25Scores, lambda = HYBRID_LAMBDA) {
  const veskBest = bestScore(veskScores);
  const bm25Best = bestScore(bm25Scores);
  const fused = new Map();
  if (veskBest > 0) for (const [id, score] of veskScores) fused.set(id, (lambda * score) / veskBest);
  if (bm25Best > 0) {
    for (const [id, score] of bm25Scores) fused.set(id, (fused.get(id) ?? 0) + score / bm25Best);
  }
  return fused;
}

// The `k` best of a Map id -> score as [{ id, score }].
function topHits(scores, k) {
  return [...scores].map(([id, score]) => ({ id, score })).sort(compareHits).slice(0, k);
}

// What the formulas need of a collection of documents [{ id, vector: { indices, values },
// terms: { indices, counts, length } }]: N, the document frequencies (of the vector
// indices for vesk, of the term indices for BM25; the module gives both the same
// sets), the mean length, and each document's entries by index (in order, and by id).
function collectionStats(documents) {
  const veskDf = new Map();
  const bm25Df = new Map();
  let totalLength = 0;
  const entries = documents.map((document) => {
    const values = new Map();
    document.vector.indices.forEach((index, k) => values.set(index, document.vector.values[k]));
    const counts = new Map();
    document.terms.indices.forEach((index, k) => counts.set(index, document.terms.counts[k]));
    for (const index of values.keys()) veskDf.set(index, (veskDf.get(index) ?? 0) + 1);
    for (const index of counts.keys()) bm25Df.set(index, (bm25Df.get(index) ?? 0) + 1);
    totalLength += document.terms.length;
    return { id: document.id, values, counts, length: document.terms.length };
  });
  const count = documents.length;
  const byId = new Map(entries.map((e) => [e.id, e]));
  return { count, veskDf, bm25Df, averageLength: count > 0 ? totalLength / count : 0, entries, byId };
}

// vesk scores of every document sharing an index with `vector`: Map id -> score, each
// a sum over the query's indices in their order.
function veskScores(stats, vector) {
  const weights = vector.indices.map((index, k) => [
    index,
    idf(stats.count, stats.veskDf.get(index) ?? 0) * vector.values[k],
  ]);
  const scores = new Map();
  for (const document of stats.entries) {
    let score = 0;
    let shared = false;
    for (const [index, weight] of weights) {
      const value = document.values.get(index);
      if (value === undefined) continue;
      score += weight * value;
      shared = true;
    }
    if (shared) scores.set(document.id, score);
  }
  return scores;
}

// BM25 scores of every document holding a term of `terms`: Map id -> score, summed
// over the query's distinct indices in their order.
function bm25Scores(stats, terms) {
  return weightedBm25Scores(stats, queryWords(terms));
}

// BM25 scores over weighted words [[index, weight], ...]: each document's score is the sum, in
// the list's order, of weight · the word's BM25 contribution (a weight of 1 adds it unchanged).
function weightedBm25Scores(stats, weighted) {
  const indices = weighted.map(([index, weight]) => [index, weight, idf(stats.count, stats.bm25Df.get(index) ?? 0)]);
  const scores = new Map();
  for (const document of stats.entries) {
    let score = 0;
    let shared = false;
    for (const [index, weight, termIdf] of indices) {
      const tf = document.counts.get(index);
      if (tf === undefined) continue;
      score += weight * bm25TermScore(termIdf, tf, document.length, stats.averageLength);
      shared = true;
    }
    if (shared) scores.set(document.id, score);
  }
  return scores;
}

// The BM25 scores of `terms` expanded by feedback from the best documents of `first` (Map id ->
// score of the first ranking).
function feedbackBm25Scores(stats, terms, first, settings) {
  const best = topHits(new Map([...first].filter(([, score]) => score > 0)), settings.documents).map(({ id, score }) => {
    const { counts, length } = stats.byId.get(id);
    return { score, counts, length };
  });
  return weightedBm25Scores(stats, feedbackQuery(queryWords(terms), best, settings));
}

// Scores of one query { vector, terms } under `scoring` ("vesk", "bm25" or "hybrid"), with the
// BM25 part expanded when `feedback` holds settings (lib/search/feedback.js).
function scoreDocuments(stats, query, scoring, lambda = HYBRID_LAMBDA, feedback = null) {
  if (scoring === 'vesk') return veskScores(stats, query.vector);
  if (scoring === 'bm25') {
    const plain = bm25Scores(stats, query.terms);
    return feedback ? feedbackBm25Scores(stats, query.terms, plain, feedback) : plain;
  }
  if (scoring === 'hybrid') {
    const vesk = veskScores(stats, query.vector);
    const plain = bm25Scores(stats, query.terms);
    if (!feedback) return fuseHybrid(vesk, plain, lambda);
    return fuseHybrid(vesk, feedbackBm25Scores(stats, query.terms, fuseHybrid(vesk, plain, lambda), feedback), lambda);
  }
  throw new RangeError(`unknown scoring ${JSON.stringify(scoring)}`);
}

module.exports = {
  BM25_K1,
  BM25_B,
  HYBRID_LAMBDA,
  SCORINGS,
  DEFAULT_SCORING,
  idf,
  queryWordWeight,
  bm25TermScore,
  bestScore,
  fuseHybrid,
  compareHits,
  topHits,
  collectionStats,
  veskScores,
  bm25Scores,
  weightedBm25Scores,
  feedbackBm25Scores,
  scoreDocuments,
};
