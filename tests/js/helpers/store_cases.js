'use strict';
// The search cases every index store must match, scores included: small collections built by
// adds, replaces, removes, optimizations and reopenings, each state searched in every scoring mode (with and
// without feedback) at several k, the expected results always those of the exhaustive scan of
// brute_force.js over the documents the store holds at that point.
//
// A store's test file runs the table with runStoreCases(t, adapter):
//   open()          a new, empty store (a fresh file, a fresh index)
//   reopen(store)   the same index opened again, once `store` is closed
//   view(doc)       the document as the store keeps it (default: as given)
//   compare(got, full, k, label)   asserts that `got` is the top k of the scan's full ranking
//                   (default: deepStrictEqual to full.slice(0, k), scores to the bit)
//   staleAfterDeletes   why the store's BM25 statistics still count replaced and removed
//                   documents, if they do: once a case has replaced or removed one, its states
//                   are checked where they cannot depend on those statistics (the vesk rankings
//                   exactly, the documents the others find), and in full as a todo
//   bm25Differs     { case name: why the store's BM25 scores differ from the scan's there },
//                   checked as after deletes from the first step on
//   todo            { case name: why the store differs from the scan there }
const assert = require('node:assert/strict');
const { BruteForceIndex } = require('./brute_force');
const { feedbackSettings } = require('../../../lib/search/feedback');
const { random } = require('./search_fixture');

// Every scoring mode, with and without feedback, the defaults and settings far from them.
const MODES = [
  { scoring: 'vesk' },
  { scoring: 'bm25' },
  { scoring: 'bm25', feedback: true },
  { scoring: 'bm25', feedback: { documents: 50, terms: 1, weight: 0.9 } },
  { scoring: 'bm25', feedback: { documents: 3, terms: 5, weight: 0 } },
  { scoring: 'hybrid' },
  { scoring: 'hybrid', feedback: false },
  { scoring: 'hybrid', lambda: 0.3 },
  { scoring: 'hybrid', lambda: 2.5, feedback: { documents: 2, terms: 3, weight: 0.2 } },
  { scoring: 'hybrid', lambda: 0, feedback: false },
];
// One document, a cut inside equal scores, a few, and more than any collection holds.
const KS = [1, 3, 10, 1e6];

// Indices as the module gives them: any int32, the extremes included (stores key some as unsigned).
const VOCABULARY = [0, 1, 7, 42, -1, -2, 2147483647, -2147483648, 123456789, -987654321,
  ...Array.from({ length: 22 }, (_, j) => (1000 + j * 2654435761) | 0)];
// An index no document of any collection holds.
const UNHELD = 31337;

const vector = (indices, values) => ({ indices, values: values.map(Math.fround) });
const terms = (indices, counts, length = counts.reduce((a, c) => a + c, 0)) => ({ indices, counts, length });
const doc = (id, v, t) => ({ id, vector: v, terms: t });
// A query as the index front hands it to a store: its vector and its term counts.
const query = (indices, values = indices.map(() => 1), counts = indices.map(() => 1)) =>
  ({ text: '', vector: vector(indices, values), terms: terms(indices, counts) });

// Documents of up to 21 counted words (7 distinct) drawn with a skew (a few common words, many rare), weights
// as 32-bit floats, now and then 0, and now and then a counted word the vector lacks (as a
// text's words past the vector's windows). `uncounted`: the share of documents whose vector
// holds a word their counts lack; `uncountedLength`: the share whose length counts words their
// counts leave out.
function randomDocs(count, rand, prefix, { uncounted = 0, uncountedLength = 0 } = {}) {
  const pick = () => VOCABULARY[Math.floor(rand() ** 2 * VOCABULARY.length)];
  return Array.from({ length: count }, (_, n) => {
    const counted = new Map();
    for (let j = 1 + Math.floor(rand() * 7); j > 0; j--) {
      const t = pick();
      counted.set(t, Math.min(3, (counted.get(t) ?? 0) + 1 + Math.floor(rand() * 2)));
    }
    const countedIndices = [...counted.keys()];
    let weighted = rand() < 0.15 && countedIndices.length > 1 ? countedIndices.slice(1) : countedIndices;
    if (rand() < uncounted) {
      const extra = pick();
      if (!counted.has(extra)) weighted = [...weighted, extra];
    }
    const t = terms(countedIndices, countedIndices.map((i) => counted.get(i)));
    if (rand() < uncountedLength) t.length += 1 + Math.floor(rand() * 5);
    return doc(`${prefix}${n}`, vector(weighted, weighted.map(() => (rand() < 0.1 ? 0 : 0.01 + rand() * 3))), t);
  });
}

// Queries of 1 to 8 words, every second counted twice, weights varied, and one whose only word
// no document holds.
function randomQueries(rand) {
  const queries = [1, 2, 3, 5, 8].map((size) => {
    const picked = new Set();
    while (picked.size < size) picked.add(VOCABULARY[Math.floor(rand() * VOCABULARY.length)]);
    const indices = [...picked];
    return query(indices, indices.map(() => 0.5 + rand() * 1.5), indices.map((_, j) => 1 + (j % 2)));
  });
  return [...queries, query([UNHELD])];
}

const ids = (docs) => docs.map((d) => d.id);

function randomCollection() {
  const rand = random(17);
  const first = randomDocs(40, rand, 'd');
  // New vectors for a quarter of the documents and new documents in one call, an old id and a new
  // one given twice in it (the later document counts).
  const replaced = randomDocs(10, rand, 'r').map((d, n) => ({ ...d, id: `d${n * 4}` }));
  const twice = { ...randomDocs(1, rand, 'x')[0], id: 'd0' };
  const added = randomDocs(8, rand, 'e');
  const newTwice = { ...randomDocs(1, rand, 'y')[0], id: 'e7' };
  const refill = randomDocs(12, rand, 'f');
  return {
    name: 'a random collection through adds, replaces, removes, optimizing, reopening, emptying and refilling',
    queries: randomQueries(rand),
    steps: [
      { add: first.slice(0, 25) },
      { add: first.slice(25) },
      { add: [twice, newTwice, ...replaced, ...added] },
      { remove: ['d1', 'd4', 'e0', 'missing', 'd1', 'd39'] },
      { optimize: true },
      { reopen: true },
      { remove: [...ids(first), ...ids(added)] },
      { add: refill },
    ],
    // Feedback must change some ranking, or its cases would test nothing of it.
    premiseAt: 1,
    premise(scan, queries) {
      for (const scoring of ['bm25', 'hybrid']) {
        assert.ok(queries.some((q) => JSON.stringify(scan.search(q, { k: 1e6, scoring, feedback: true })) !==
          JSON.stringify(scan.search(q, { k: 1e6, scoring, feedback: false }))), `feedback changes a ${scoring} ranking`);
      }
    },
  };
}

function tiedCollection() {
  // UTF-16 code units put the astral letter before U+FFFD (UTF-8 bytes put it after), upper case
  // before lower case, a prefix before its extensions. The first ids in id order are added last,
  // so that an engine meeting documents in the order they came finds them last among equals;
  // more tied documents than a store's first read of a ranking.
  const tiedIds = [...Array.from({ length: 130 }, (_, i) => `m${1000 - i}`), 'x\u{1D49C}', 'x\uFFFD', 'm', 'b', 'ab', 'a', 'B'];
  const tied = tiedIds.map((id) => doc(id, vector([3, 4], [1.5, 0.25]), terms([3, 4], [2, 1])));
  const best = doc('top', vector([3], [2]), terms([3], [3]));
  return {
    name: 'equal scores in ascending id order (JavaScript string order), also where k cuts through them',
    queries: [query([3]), query([3, 4], [1, 2])],
    steps: [{ add: tied }, { add: [best] }, { remove: ['B', 'm1000'] }, { optimize: true }],
    premiseAt: 1,
    premise(scan, queries) {
      for (const mode of MODES) {
        const hits = scan.search(queries[0], { k: 4, ...mode });
        assert.ok(hits[2].score === hits[3].score, `the cut at k 3 falls inside equal scores: ${JSON.stringify(mode)}`);
      }
    },
  };
}

function sparseCollection() {
  return {
    name: 'zero and tiny weights, words counted but not in the vector, documents sharing no word with the query',
    queries: [query([5]), query([1]), query([5, 6], [1, 0.5]), query([7, 5]), query([8]), query([9, 2]), query([UNHELD]), query([])],
    steps: [{
      add: [
        // A zero weight adds nothing to a vesk score; the word still counts in df and in BM25.
        doc('a', vector([5, 6], [0, 1]), terms([5, 6], [1, 1])),
        doc('b', vector([5], [2]), terms([5], [1])),
        doc('c', vector([7], [1]), terms([7], [1])),
        // A word counted but not in the vector counts in df.
        doc('d', vector([7], [1]), terms([7, 5], [1, 1])),
        doc('zero', vector([1], [0]), terms([1], [1])),
        // A weight below the smallest normal 32-bit float.
        doc('tiny', vector([8, 2], [1e-40, 0.5]), terms([8, 2], [1, 1])),
        doc('other', vector([2], [0.5]), terms([2], [1])),
        // A zero weight of a word no document counts still counts in its df.
        doc('zero only', vector([9], [0]), terms([2], [1])),
        doc('weighted only', vector([9], [1]), terms([2], [1])),
      ],
    }, { remove: ['b'] }],
  };
}

// A word no document counts, held in a vector only: the vesk part finds its document, the BM25
// part cannot, so with lambda 0 its hybrid score is 0 and it is not returned.
function vectorOnlyWords() {
  return {
    name: 'a document found only by the vesk part scores 0 in hybrid with lambda 0 and is not returned',
    queries: [query([9]), query([9, 5]), query([2, 9], [1, 2])],
    steps: [{
      add: [
        doc('vector only', vector([9, 2], [1, 0.25]), terms([2], [2])),
        doc('counted', vector([5], [1]), terms([5], [1])),
        doc('other', vector([2], [0.5]), terms([2], [1])),
      ],
    }],
  };
}

// Documents as a text with no kept word gives them (no vector, no counts) count in N.
function emptyDocuments() {
  const rand = random(23);
  return {
    name: 'documents with no words at all count in N',
    queries: randomQueries(rand).slice(0, 4),
    steps: [{ add: [...randomDocs(20, rand, 'd'), doc('empty', vector([], []), terms([], [])), doc('blank', vector([], []), terms([], []))] }],
  };
}

// Documents made elsewhere: a vector entry whose word the counts lack counts in that word's df.
function uncountedVectorEntries() {
  const rand = random(29);
  return {
    name: 'vector entries whose word the counts lack count in its df',
    queries: randomQueries(rand).slice(0, 4),
    steps: [{ add: randomDocs(30, rand, 'd', { uncounted: 0.5 }) }],
  };
}

// Documents made elsewhere: a length above the counted words (words the counts leave out).
function longerLengths() {
  const rand = random(31);
  return {
    name: 'lengths above the sum of the counts rank by the length given',
    queries: randomQueries(rand).slice(0, 4),
    steps: [{ add: randomDocs(30, rand, 'd', { uncountedLength: 0.5 }) }],
  };
}

// Lengths from 1 to several hundred words (a word counted up to 200 times), so that length
// normalisation and any bound a store keeps on it vary widely.
function longDocuments() {
  const rand = random(37);
  const docs = randomDocs(40, rand, 'd').map((d, n) => {
    if (n % 3 !== 0) return d;
    const counts = d.terms.counts.map((c, j) => (j === 0 ? 20 + Math.floor(rand() * 180) : c));
    return { ...d, terms: terms(d.terms.indices, counts) };
  });
  return {
    name: 'documents of very different lengths',
    queries: randomQueries(rand).slice(0, 5),
    steps: [{ add: docs.slice(0, 20) }, { add: docs.slice(20) }],
  };
}

const CASES = [randomCollection(), tiedCollection(), sparseCollection(), vectorOnlyWords(), emptyDocuments(), uncountedVectorEntries(),
  longerLengths(), longDocuments()];

// A store's search with the options a scan takes (the store takes the feedback settings the
// index front makes of them).
const storeOptions = (options) => ({ ...options, feedback: feedbackSettings(options.feedback, options.scoring) });

// Every query in every mode at every k against the scan of `docs` (viewed as the store keeps
// them). `staleBm25`: the store's BM25 scores are off, so only the vesk rankings are checked
// exactly, the others by the documents they find.
async function assertRanksLikeScan(store, docs, queries, label, { view = (d) => d, compare = defaultCompare, staleBm25 = false } = {}) {
  const scan = new BruteForceIndex(docs.map(view));
  assert.equal(await store.count(), docs.length, `${label}: count`);
  for (const mode of MODES) {
    for (const [n, q] of queries.entries()) {
      const full = scan.search(q, { k: Infinity, ...mode });
      const what = `${label}: ${JSON.stringify(mode)}, query ${n}`;
      if (staleBm25 && mode.scoring !== 'vesk') {
        // Feedback's words come from the first ranking, so even the documents found depend on them.
        if (mode.feedback ?? mode.scoring === 'hybrid') continue;
        const got = await store.search(q, storeOptions({ k: 1e6, ...mode }));
        assert.deepEqual(got.map((h) => h.id).sort(), full.map((h) => h.id).sort(), `${what}: the documents found`);
        continue;
      }
      for (const k of KS) compare(await store.search(q, storeOptions({ k, ...mode })), full, k, `${what}, k ${k}`);
    }
  }
  return scan;
}

function defaultCompare(got, full, k, label) {
  assert.deepStrictEqual(got, full.slice(0, k), label);
}

// Runs every case of the table as a subtest of `top`.
async function runStoreCases(top, adapter) {
  const { view, compare, staleAfterDeletes, bm25Differs = {}, todo = {} } = adapter;
  for (const c of CASES) {
    await top.test(c.name, { todo: todo[c.name] }, async (t) => {
      let store = await adapter.open();
      const live = new Map();
      const gone = new Set();
      let stale = bm25Differs[c.name];
      try {
        for (const [s, step] of c.steps.entries()) {
          const label = `step ${s} (${Object.keys(step)[0]})`;
          let deleted = false;
          if (step.add) {
            deleted = step.add.some((d) => live.has(d.id)) || new Set(ids(step.add)).size < step.add.length;
            await store.upsert(step.add);
            for (const d of step.add) {
              live.set(d.id, d);
              gone.delete(d.id);
            }
          } else if (step.optimize) {
            await store.optimize();
          } else if (step.remove) {
            const present = new Set(step.remove.filter((id) => live.has(id)));
            assert.equal(await store.remove(step.remove), present.size, `${label}: each present id counted once`);
            present.forEach((id) => { live.delete(id); gone.add(id); });
            deleted = present.size > 0;
          } else {
            // Reopened, a store ranks exactly as before, scores to the bit.
            const search = (target) => Promise.all(MODES.map((mode) => target.search(c.queries[0], storeOptions({ k: 10, ...mode }))));
            const before = await search(store);
            await store.close();
            await assert.rejects(store.count(), `${label}: a closed store refuses calls`);
            store = await adapter.reopen(store);
            assert.deepStrictEqual(await search(store), before, `${label}: the rankings before closing`);
          }
          const docs = [...live.values()];
          const asked = [...live.keys()].slice(0, 3).concat([...gone].slice(0, 3), ['never added']);
          assert.deepEqual(await store.has(asked), new Set(asked.filter((id) => live.has(id))), `${label}: has`);
          if (deleted) stale ||= staleAfterDeletes;
          if (stale) {
            await assertRanksLikeScan(store, docs, c.queries, label, { view, compare, staleBm25: true });
            await t.test(`${label}: every mode`, { todo: stale }, () => assertRanksLikeScan(store, docs, c.queries, label, { view, compare }));
          } else {
            const scan = await assertRanksLikeScan(store, docs, c.queries, label, { view, compare });
            if (s === c.premiseAt) c.premise(scan, c.queries);
          }
        }
      } finally {
        await store.close();
      }
    });
  }
}

module.exports = { CASES, MODES, KS, VOCABULARY, randomDocs, randomQueries, runStoreCases, assertRanksLikeScan };
