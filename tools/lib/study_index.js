'use strict';
// The product's own ranking for the quality studies: an in-memory SQLite store filled once with
// precomputed documents, then searched with the settings under study (lambda, feedback), so a
// study measures exactly what index.search returns.
const { openStore } = require('../../lib/search/sqlite_store');
const { feedbackSettings } = require('../../lib/search/feedback');

// documents: [{ id (a number), vector, terms }]. Resolves to { rank, close }: rank(queries,
// options) resolves to a Map query id -> the ids (numbers) of its best `depth` documents, best
// first, for queries [{ id, vector, terms }] and options { scoring, lambda, feedback } as
// index.search takes them (feedback undefined for the mode's default, true, false or settings).
async function openStudyIndex(documents, { depth = 100 } = {}) {
  const store = await openStore({ path: ':memory:' });
  const GROUP = 500;
  for (let i = 0; i < documents.length; i += GROUP) {
    await store.upsert(documents.slice(i, i + GROUP).map((d) => ({ id: String(d.id), vector: d.vector, terms: d.terms })));
  }
  return {
    async rank(queries, { scoring = 'hybrid', lambda, feedback } = {}) {
      const options = { k: depth, scoring, feedback: feedbackSettings(feedback, scoring) };
      if (lambda !== undefined) options.lambda = lambda;
      const ranked = new Map();
      for (const q of queries) ranked.set(q.id, (await store.search(q, options)).map((hit) => Number(hit.id)));
      return ranked;
    },
    close: () => store.close(),
  };
}

module.exports = { openStudyIndex };
