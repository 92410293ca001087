'use strict';
// The OpenSearch store against a brute-force scan of the same vectors and term counts.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { execFileSync } = require('child_process');
const { Client } = require('@opensearch-project/opensearch');

const { openStore } = require('../../lib/index/opensearch_store.js');
const { testCluster, uniqueIndex } = require('./helpers/opensearch.js');

const STORE = path.resolve(__dirname, '..', '..', 'lib', 'index', 'opensearch_store.js');

function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Indices over the whole int32 range, negative ones included (they are keyed as unsigned).
const VOCABULARY = [0, 1, 7, 42, 1000, -1, -2, -2147483648, 2147483647, 123456789, -987654321,
  ...Array.from({ length: 19 }, (_, i) => (i * 2654435761) | 0)];

// Documents of up to 20 words (the engine keeps such lengths exactly), some with zero weights.
function makeDocs(count, seed, prefix = 'd') {
  const rnd = random(seed);
  const docs = [];
  for (let n = 0; n < count; n++) {
    const size = 1 + Math.floor(rnd() * 7);
    const picked = new Set();
    while (picked.size < size) picked.add(VOCABULARY[Math.floor(rnd() * VOCABULARY.length)]);
    const indices = [...picked];
    const values = indices.map(() => (rnd() < 0.1 ? 0 : Math.fround(0.01 + rnd() * 3)));
    const counts = indices.map(() => 1 + Math.floor(rnd() * 3));
    const length = counts.reduce((a, c) => a + c, 0);
    docs.push({ id: `${prefix}${n}`, vector: { indices, values }, terms: { indices, counts, length } });
  }
  return docs;
}

function makeQuery(rnd, size) {
  const picked = new Set();
  while (picked.size < size) picked.add(VOCABULARY[Math.floor(rnd() * VOCABULARY.length)]);
  const indices = [...picked];
  return {
    text: '',
    vector: { indices, values: indices.map(() => Math.fround(0.5 + rnd() * 1.5)) },
    terms: { indices, counts: indices.map(() => 1), length: indices.length },
  };
}

const QUERIES = (() => {
  const rnd = random(99);
  return [1, 2, 3, 5, 8].map((size) => makeQuery(rnd, size));
})();

// The weight the engine keeps: the float's top 9 significant bits (truncated).
function stored(v) {
  const f = new Float32Array([v]);
  const bits = new Uint32Array(f.buffer);
  bits[0] &= 0xffff8000;
  return f[0];
}

const idf = (n, df) => Math.log((n - df + 0.5) / (df + 0.5) + 1);

// Exact scores of every document with a positive score, by scoring mode.
function bruteForce(docs, query, scoring, { lambda = 1, weight = stored } = {}) {
  const n = docs.length;
  const vdf = new Map();
  const tdf = new Map();
  let total = 0;
  for (const d of docs) {
    for (const i of d.vector.indices) vdf.set(i, (vdf.get(i) || 0) + 1);
    for (const i of d.terms.indices) tdf.set(i, (tdf.get(i) || 0) + 1);
    total += d.terms.length;
  }
  const avgdl = total / n;
  const vesk = new Map();
  const bm25 = new Map();
  for (const d of docs) {
    let v = 0;
    query.vector.indices.forEach((t, qi) => {
      const at = d.vector.indices.indexOf(t);
      if (at >= 0) v += idf(n, vdf.get(t)) * query.vector.values[qi] * weight(d.vector.values[at]);
    });
    if (v > 0) vesk.set(d.id, v);
    let b = 0;
    for (const t of new Set(query.terms.indices)) {
      const at = d.terms.indices.indexOf(t);
      if (at < 0) continue;
      const tf = d.terms.counts[at];
      b += (idf(n, tdf.get(t)) * tf * 2.2) / (tf + 1.2 * (0.25 + (0.75 * d.terms.length) / avgdl));
    }
    if (b > 0) bm25.set(d.id, b);
  }
  let scores;
  if (scoring === 'vesk') scores = vesk;
  else if (scoring === 'bm25') scores = bm25;
  else {
    const vMax = Math.max(0, ...vesk.values());
    const bMax = Math.max(0, ...bm25.values());
    scores = new Map();
    for (const id of new Set([...vesk.keys(), ...bm25.keys()])) {
      scores.set(id, (lambda * (vesk.get(id) || 0)) / vMax + (bm25.get(id) || 0) / bMax);
    }
  }
  return [...scores].map(([id, score]) => ({ id, score }))
    .sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : 1));
}

const close = (a, b, rel = 2e-5) => Math.abs(a - b) <= rel * Math.max(Math.abs(a), Math.abs(b), 1e-30);

// The store's ranking equals the brute-force one up to float rounding: same scores rank by rank,
// each id with its own score, ties broken by id.
function assertRanking(got, expected, k, label) {
  const want = expected.slice(0, k);
  assert.strictEqual(got.length, want.length, `${label}: ${got.length} results, expected ${want.length}`);
  const exact = new Map(expected.map((e) => [e.id, e.score]));
  for (let r = 0; r < got.length; r++) {
    assert.ok(close(got[r].score, want[r].score), `${label}: rank ${r} scores ${got[r].score}, expected ${want[r].score}`);
    assert.ok(exact.has(got[r].id) && close(got[r].score, exact.get(got[r].id)), `${label}: ${got[r].id} scores ${got[r].score}, expected ${exact.get(got[r].id)}`);
    if (r > 0) {
      const [a, b] = [got[r - 1], got[r]];
      assert.ok(a.score > b.score || (a.score === b.score && a.id < b.id), `${label}: ranks ${r - 1} and ${r} out of order`);
    }
  }
}

async function assertAllQueries(store, docs, lambda, scorings = ['vesk', 'bm25', 'hybrid']) {
  for (const scoring of scorings) {
    for (const [qi, query] of QUERIES.entries()) {
      const expected = bruteForce(docs, query, scoring, { lambda });
      for (const k of [3, 1000]) {
        assertRanking(await store.search(query, { k, scoring }), expected, k, `${scoring} query ${qi} k ${k}`);
      }
    }
  }
}

test('OpenSearch store', { timeout: 600000 }, async (t) => {
  const cluster = await testCluster();
  const admin = new Client({ node: cluster.url });
  const made = [];
  async function open(extra = {}) {
    const index = extra.index || uniqueIndex();
    if (!made.includes(index)) made.push(index);
    return openStore({ url: cluster.url, index, ...extra });
  }
  t.after(async () => {
    for (const index of made) await admin.indices.delete({ index }).catch(() => {});
    await admin.close();
    await cluster.stop();
  });

  await t.test('ranks like a brute-force scan of the stored weights, in every scoring mode', async () => {
    const docs = makeDocs(80, 1);
    const store = await open({ lambda: 0.7 });
    await store.upsert(docs);
    assert.strictEqual(await store.count(), docs.length);
    await assertAllQueries(store, docs, 0.7);
    // The stored weights are the exact ones to within 9 significant bits.
    for (const query of QUERIES) {
      const exact = new Map(bruteForce(docs, query, 'vesk', { weight: (v) => v }).map((e) => [e.id, e.score]));
      for (const { id, score } of await store.search(query, { k: 1000 })) {
        assert.ok(score <= exact.get(id) * (1 + 1e-6) && score >= exact.get(id) * (1 - 2 ** -8), `${id}: ${score} vs ${exact.get(id)}`);
      }
    }
    await store.close();
  });

  // The engine's BM25 statistics still count replaced and removed documents until it merges them
  // away, so past that point only the vesk ranking is checked exactly, bm25 by the documents it finds.
  async function assertAfterDeletes(store, docs) {
    await assertAllQueries(store, docs, 1, ['vesk']);
    for (const scoring of ['bm25', 'hybrid']) {
      for (const query of QUERIES) {
        const want = bruteForce(docs, query, scoring).map((e) => e.id).sort();
        const got = (await store.search(query, { k: 1000, scoring })).map((h) => h.id).sort();
        assert.deepStrictEqual(got, want, scoring);
      }
    }
  }

  await t.test('add, replace, remove and reopen keep N, df and the vesk rankings exact', async () => {
    const index = uniqueIndex();
    let docs = makeDocs(40, 2);
    let store = await open({ index });
    await store.upsert(docs.slice(0, 25));
    await store.upsert(docs.slice(25));
    await assertAllQueries(store, docs, 1);
    // Replacing documents, one of them twice in the same call (the last one wins).
    const fresh = makeDocs(10, 3);
    const replaced = fresh.map((d, i) => ({ ...d, id: `d${i * 3}` }));
    await store.upsert([{ ...fresh[9], id: 'd0' }, ...replaced]);
    const byId = new Map(docs.map((d) => [d.id, d]));
    for (const d of replaced) byId.set(d.id, d);
    docs = [...byId.values()];
    assert.strictEqual(await store.count(), 40);
    await assertAfterDeletes(store, docs);

    // Removing counts each present id once, missing ones not at all.
    assert.strictEqual(await store.remove(['d1', 'd2', 'd1', 'nope', 'd39']), 3);
    docs = docs.filter((d) => !['d1', 'd2', 'd39'].includes(d.id));
    assert.strictEqual(await store.count(), docs.length);
    assert.deepStrictEqual([...(await store.has(['d1', 'd3', 'nope', 'd4', 'd3']))].sort(), ['d3', 'd4']);
    await assertAfterDeletes(store, docs);
    const before = await store.search(QUERIES[3], { k: 20, scoring: 'hybrid' });
    await store.close();
    await assert.rejects(store.count(), /closed/);

    store = await open({ index });
    assert.strictEqual(await store.count(), docs.length);
    assert.deepStrictEqual(await store.search(QUERIES[3], { k: 20, scoring: 'hybrid' }), before);
    await assertAfterDeletes(store, docs);
    assert.strictEqual(await store.remove(docs.map((d) => d.id)), docs.length);
    assert.strictEqual(await store.count(), 0);
    assert.deepStrictEqual(await store.search(QUERIES[0], { k: 5 }), []);
    await store.close();
  });

  await t.test('a zero weight is left out of the vector but counts in df', async () => {
    const store = await open();
    const docs = [
      { id: 'a', vector: { indices: [5, 6], values: [0, 1] }, terms: { indices: [5, 6], counts: [1, 1], length: 2 } },
      { id: 'b', vector: { indices: [5], values: [2] }, terms: { indices: [5], counts: [1], length: 1 } },
      { id: 'c', vector: { indices: [7], values: [1] }, terms: { indices: [7], counts: [1], length: 1 } },
    ];
    await store.upsert(docs);
    const query = { text: '', vector: { indices: [5], values: [1] }, terms: { indices: [5], counts: [1], length: 1 } };
    const got = await store.search(query, { k: 10 });
    assert.deepStrictEqual(got.map((h) => h.id), ['b']);
    assert.ok(close(got[0].score, idf(3, 2) * 2), `score ${got[0].score}`);
    await store.close();
  });

  await t.test('bad documents reject the whole call and store nothing of it', async () => {
    const store = await open();
    const good = makeDocs(1, 4, 'good')[0];
    const cases = [
      ['a negative weight', { vector: { indices: [1], values: [-0.5] } }, /positive weights/],
      ['a weight that is not a number', { vector: { indices: [1], values: [NaN] } }, /cannot be stored/],
      ['an index outside int32', { vector: { indices: [2 ** 31], values: [1] } }, /32-bit integer/],
      ['values and indices of different lengths', { vector: { indices: [1, 2], values: [1] } }, /same length/],
      ['a zero term count', { terms: { indices: [1], counts: [0], length: 0 } }, /positive integer/],
      ['an empty id', { id: '' }, /non-empty string/],
      ['an id longer than 512 bytes', { id: 'é'.repeat(257) }, /512 bytes/],
      ['no vector', { vector: undefined }, /vector and terms/],
    ];
    for (const [label, change, message] of cases) {
      const bad = { ...makeDocs(1, 5, 'bad')[0], ...change };
      await assert.rejects(store.upsert([good, bad]), message, label);
    }
    assert.strictEqual(await store.count(), 0);
    assert.strictEqual((await store.has([good.id])).size, 0);
    await store.close();
  });

  await t.test('queries: clause limit, k larger than the index, bad options', async () => {
    const store = await open({ maxClauses: 4 });
    const docs = makeDocs(10, 6);
    await store.upsert(docs);
    await assert.rejects(store.search(QUERIES[4], { k: 5 }), /distinct terms; OpenSearch takes at most 4 /);
    await assert.rejects(store.search(QUERIES[4], { k: 5, scoring: 'bm25' }), /at most 4/);
    assertRanking(await store.search(QUERIES[2], { k: 1e6 }), bruteForce(docs, QUERIES[2], 'vesk'), 1e6, 'large k');
    const empty = { text: '', vector: { indices: [], values: [] }, terms: { indices: [], counts: [], length: 0 } };
    for (const scoring of ['vesk', 'bm25', 'hybrid']) assert.deepStrictEqual(await store.search(empty, { scoring }), []);
    await assert.rejects(store.search(QUERIES[0], { k: 0 }), /k must be a positive integer/);
    await assert.rejects(store.search(QUERIES[0], { scoring: 'tfidf' }), /scoring must be one of/);
    await store.close();
  });

  await t.test('opening checks the index and the client package', async () => {
    const foreign = uniqueIndex();
    made.push(foreign);
    await admin.indices.create({ index: foreign });
    await assert.rejects(open({ index: foreign }), /exists but was not made by this store/);
    await assert.rejects(open({ index: 'Upper Case' }), /OpenSearch.*invalid_index_name_exception/);
    await assert.rejects(openStore({ index: 'x' }), /needs a client or the url/);
    // Without the client package the error names it.
    const script = `const M = require('module'); const r = M._resolveFilename;
      M._resolveFilename = function (req, ...a) { if (req === '@opensearch-project/opensearch') { const e = new Error("Cannot find module '" + req + "'"); e.code = 'MODULE_NOT_FOUND'; throw e; } return r.call(this, req, ...a); };
      require(${JSON.stringify(STORE)}).openStore({ url: 'http://127.0.0.1:1', index: 'x' }).catch((e) => { console.log(e.message); });`;
    assert.match(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }),
      /needs the package @opensearch-project\/opensearch: npm install @opensearch-project\/opensearch/);
  });
});
