'use strict';
// add() of documents whose vectors and counts were made elsewhere: stored as given (they rank as
// the same texts embedded here), mixed with texts in one call, and refused whole when any entry
// is not what embed and termCounts give.
const test = require('node:test');
const assert = require('node:assert/strict');

const { openIndex, queryVector } = require('../../lib/search/open_index');
const { makeDocs, QUERIES } = require('./helpers/search_fixture');
const { BruteForceIndex } = require('./helpers/brute_force');

// A stand-in for Vesk: texts "doc N" embed to the fixture's N-th document, "query N" to its query.
function fixtureVesk(docs) {
  const look = (t) => {
    const [kind, n] = t.split(' ');
    return kind === 'doc' ? docs[Number(n)] : QUERIES[Number(n)];
  };
  return {
    embedWholeWithTermsAsync: async (texts) => texts.map((t) => ({ vector: look(t).vector, terms: look(t).terms })),
    embedWithTermsAsync: async (texts) => texts.map((t) => ({ vector: look(t).vector, terms: look(t).terms })),
    termCounts: (texts) => texts.map((t) => look(t).terms),
  };
}

test('precomputed documents rank as the same documents embedded, alone or mixed with texts', async () => {
  const docs = makeDocs(50, 8);
  const vesk = fixtureVesk(docs);
  const embedded = await openIndex({ vesk, store: ':memory:' });
  await embedded.add(docs.map((d, n) => ({ id: d.id, text: `doc ${n}` })));
  const given = await openIndex({ vesk, store: ':memory:' });
  // Typed arrays are taken too; the caller's arrays may change once add has been called.
  const first = docs.slice(0, 20).map((d) => ({ id: d.id, vector: { indices: Int32Array.from(d.vector.indices), values: Float32Array.from(d.vector.values) }, terms: d.terms }));
  const adding = given.add(first);
  first[0].vector.values[0] = 100;
  await adding;
  await given.add(docs.slice(20).map((d, n) => (n % 2 ? { id: d.id, text: `doc ${n + 20}` } : { id: d.id, vector: d.vector, terms: d.terms })));
  const reference = new BruteForceIndex(docs);
  for (const scoring of ['vesk', 'bm25', 'hybrid']) {
    for (const [n] of QUERIES.entries()) {
      const hits = await given.search(`query ${n}`, { k: 20, scoring });
      assert.deepEqual(hits, await embedded.search(`query ${n}`, { k: 20, scoring }));
      // The front searches with the query vector its term counts give, as queryEmbed would.
      const query = { ...QUERIES[n], vector: queryVector(QUERIES[n].terms) };
      assert.deepEqual(hits, reference.search(query, { k: 20, scoring }));
    }
  }
  await embedded.close();
  await given.close();
});

test('a document that is not what embed and termCounts give is refused, and the call stores nothing', async () => {
  const [good, other] = makeDocs(2, 11);
  const index = await openIndex({ vesk: fixtureVesk([good]), store: ':memory:' });
  await index.add([good]);
  const bad = [
    ['both text and a vector', { text: 'doc 0' }, /give either text or vector and terms, not both/],
    ['a vector without terms', { terms: undefined }, /terms must be \{ indices, counts, length \}/],
    ['terms without a vector', { vector: undefined }, /vector must be \{ indices, values \}/],
    ['an index beyond 32 bits', { vector: { indices: [2 ** 31], values: [1] } }, /vector index 2147483648 is not a 32-bit integer/],
    ['a fractional index', { terms: { indices: [1.5], counts: [1], length: 1 } }, /terms index 1.5 is not a 32-bit integer/],
    ['an index given twice', { vector: { indices: [3, 3], values: [1, 2] } }, /vector index 3 is given twice/],
    ['an index given twice, apart', { terms: { indices: [9, -4, 2, -4], counts: [1, 1, 1, 1], length: 4 } }, /terms index -4 is given twice/],
    ['0 and -0 as indices', { vector: { indices: [0, 5, -0], values: [1, 1, 1] } }, /vector index 0 is given twice/],
    ['a hole in the indices', { vector: { indices: [1, , 3], values: [1, 1, 1] } }, /vector index undefined is not a 32-bit integer/],
    ['an index that is a string', { terms: { indices: ['7'], counts: [1], length: 1 } }, /terms index 7 is not a 32-bit integer/],
    ['indices in an unsigned array', { vector: { indices: Uint32Array.of(2 ** 32 - 1), values: [1] } }, /vector index 4294967295 is not a 32-bit integer/],
    ['a value that is not finite', { vector: { indices: [1], values: [NaN] } }, /vector value NaN is not a finite non-negative 32-bit float/],
    ['a negative value', { vector: { indices: [1], values: [-0.5] } }, /vector value -0.5 is not/],
    ['a value no 32-bit float holds', { vector: { indices: [1], values: [0.1] } }, /vector value 0.1 is not/],
    ['a value that is a string', { vector: { indices: [1], values: ['1'] } }, /vector value 1 is not/],
    ['an infinite value', { vector: { indices: [1, 2], values: [1, Infinity] } }, /vector value Infinity is not/],
    ['a fractional count', { terms: { indices: [1, 2], counts: [2, 1.5], length: 3 } }, /term count 1.5 is not/],
    ['values missing', { vector: { indices: [1, 2], values: [1] } }, /vector must be \{ indices, values \} of equal length/],
    ['counts missing', { terms: { indices: [1], counts: [], length: 1 } }, /as many counts as indices/],
    ['a count of 0', { terms: { indices: [1], counts: [0], length: 1 } }, /term count 0 is not a whole number from 1 to 2147483647/],
    ['a count beyond 32 bits', { terms: { indices: [1], counts: [2 ** 31], length: 2 ** 31 } }, /term count 2147483648 is not/],
    ['a length beyond 32 bits', { terms: { indices: [1], counts: [1], length: 2 ** 31 } }, /terms.length 2147483648 is not a whole number from 0 to 2147483647/],
    ['no length', { terms: { indices: [1], counts: [1] } }, /terms.length undefined is not a whole number/],
    ['a vector that is a string', { vector: 'x' }, /vector must be/],
  ];
  for (const [label, change, message] of bad) {
    const doc = { ...other, id: 'new', ...change };
    for (const key of Object.keys(change)) if (change[key] === undefined) delete doc[key];
    await assert.rejects(index.add([{ ...other, id: 'fine' }, doc]), (e) => e instanceof Error && message.test(e.message) && e.message.includes('document 1 (id "new")'), label);
    assert.equal(await index.count(), 1, label);
    assert.deepEqual(await index.has(['fine', 'new']), new Set(), label);
  }
  await index.close();
});

test('entries at the edges of what is accepted are stored exactly, from arrays of any kind', async () => {
  const low = -(2 ** 31);
  const high = 2 ** 31 - 1;
  const query = { indices: [-5, 7, high, low], counts: [1, 1, 1, 1], length: 4 };
  const vesk = { embedWholeWithTermsAsync: null, embedWithTermsAsync: null, termCounts: () => [query] };
  vesk.embedWholeWithTermsAsync = vesk.embedWithTermsAsync = async () => { throw new Error('no texts here'); };
  const docs = [
    { id: 'a', vector: { indices: Int16Array.of(7, -5), values: Float64Array.of(0.25, Math.fround(0.1)) },
      terms: { indices: [high, low], counts: [high, 1], length: 0 } },
    { id: 'b', vector: { indices: [low, 7], values: [-0, 3.5] }, terms: { indices: new Int32Array(0), counts: [], length: high } },
  ];
  const index = await openIndex({ vesk, store: ':memory:' });
  await index.add(docs);
  const hits = await index.search('q', { k: 5, explain: true, feedback: false });
  assert.deepEqual(hits.map((h) => h.id).sort(), ['a', 'b']);
  for (const hit of hits) {
    const doc = docs.find((d) => d.id === hit.id);
    const given = new Map();
    Array.from(doc.vector.indices).forEach((t, j) => given.set(t >>> 0, { weight: doc.vector.values[j], count: 0 }));
    Array.from(doc.terms.indices).forEach((t, j) => given.set(t >>> 0, { weight: given.get(t >>> 0)?.weight ?? 0, count: doc.terms.counts[j] }));
    // The query holds every word of both documents, so each word a document holds is explained.
    assert.deepEqual(new Map(hit.explain.words.map((w) => [w.index, { weight: w.weight, count: w.count }])), given, hit.id);
  }
  await index.close();
});
