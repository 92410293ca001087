'use strict';
const { loadNative } = require('../native/load.js');

// Pseudo-relevance feedback for the BM25 part of a search: the query is ranked once as given,
// and the words that weigh most in its best documents join the query's own words for the BM25
// ranking that is returned (a relevance model over the stored word counts). It finds relevant
// documents that use other words than the query, which a fixed word list cannot.
//
// With F the first ranking's `documents` best documents (score s_d > 0, best first, ties by id)
// and s_1 the best score:
//   r(t)      = Σ over d in F, in rank order, of (s_d / s_1) · count(t, d) / length(d)
//   E         = the `terms` words of largest r(t) (equal r in ascending unsigned index order)
//   weight(t) = w · g_t / Σ_Q g for each distinct query word t (g_t its weight in the plain BM25
//               part, lib/search/modes.js), plus (1 − w) · r(t) / Σ_E r for t in E
//   score(d)  = Σ over the weighted words, query words first, of weight(t) · bm25(t, d)
// with w the `weight` kept by the query's own words.

// On Cranfield (judgements 1-4), with lambda 0.7, these and each neighbouring setting (10 or 20
// documents, 20 or 50 words, weight 0.1 or 0.3) meet the quality targets against Lucene's and
// FTS5's BM25 on all queries and on each half of them (bench/query_weight_study.js); a lower
// weight raises recall.
const FEEDBACK = Object.freeze({ documents: 15, terms: 30, weight: 0.2 });
// Bounds that keep one search's work and an engine query's clause count reasonable.
const MAX_FEEDBACK_DOCUMENTS = 1000;
const MAX_FEEDBACK_TERMS = 1000;

// Whether `scoring` expands its BM25 part when a search gives no `feedback` option.
function feedbackByDefault(scoring) {
  return scoring === 'hybrid';
}

// The feedback settings of a search, or null for none: `value` is the search's `feedback` option
// (undefined for the mode's default, true, false, or { documents, terms, weight }, each optional).
// Throws an Error saying what is wrong with a bad value.
function feedbackSettings(value, scoring) {
  if (value === undefined) value = feedbackByDefault(scoring);
  if (value === false) return null;
  if (scoring === 'vesk') {
    throw new Error('search: feedback expands the BM25 part, so it applies to "bm25" and "hybrid" scoring only');
  }
  if (value === true) return FEEDBACK;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('search: feedback must be true, false or { documents, terms, weight }');
  }
  const { documents = FEEDBACK.documents, terms = FEEDBACK.terms, weight = FEEDBACK.weight } = value;
  const whole = (x, max) => Number.isSafeInteger(x) && x >= 1 && x <= max;
  if (!whole(documents, MAX_FEEDBACK_DOCUMENTS)) {
    throw new Error(`search: feedback.documents must be a whole number from 1 to ${MAX_FEEDBACK_DOCUMENTS}, got ${String(documents)}`);
  }
  if (!whole(terms, MAX_FEEDBACK_TERMS)) {
    throw new Error(`search: feedback.terms must be a whole number from 1 to ${MAX_FEEDBACK_TERMS}, got ${String(terms)}`);
  }
  if (typeof weight !== 'number' || !(weight >= 0 && weight <= 1)) {
    throw new Error(`search: feedback.weight must be a number from 0 to 1, got ${String(weight)}`);
  }
  return Object.freeze({ documents, terms, weight });
}

// The weighted words of the BM25 ranking: [[index, weight], ...], the distinct query words in
// their order, then the feedback words that are not query words, in their order of selection.
// `own` are the query's distinct words with their weights [[index, g], ...] (queryWords of
// lib/search/modes.js); `best` is the first ranking's best documents [{ score, counts: iterable
// of [index, count], length }], best first, all scores positive.
// The selection itself is the native search core's (src/search/feedback_words.h).
// Words come back as the caller gave them (int32 or unsigned).
function feedbackQuery(own, best, settings) {
  const given = new Map();
  for (const [t] of own) given.set(t | 0, t);
  const documents = best.slice(0, settings.documents).map((document) => {
    const terms = [];
    const counts = [];
    for (const [t, count] of document.counts) {
      if (!given.has(t | 0)) given.set(t | 0, t);
      terms.push(t);
      counts.push(count);
    }
    return { score: document.score, terms: Int32Array.from(terms), counts: Float64Array.from(counts), length: document.length };
  });
  const [terms, weights] = loadNative().searchCore.feedbackWords(Int32Array.from(own, ([t]) => t),
    Float64Array.from(own, ([, g]) => g), documents, settings);
  return Array.from(terms, (t, j) => [given.get(t), weights[j]]);
}

module.exports = { FEEDBACK, MAX_FEEDBACK_DOCUMENTS, MAX_FEEDBACK_TERMS, feedbackByDefault, feedbackSettings, feedbackQuery };
