'use strict';
// The ranking functions every store computes, with their constants.

// The scoring modes of index.search, and the one used when none is given.
const SCORINGS = ['vesk'];
const DEFAULT_SCORING = 'vesk';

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

module.exports = { SCORINGS, DEFAULT_SCORING, idf, compareHits };
