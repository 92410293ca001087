'use strict';
// The OpenSearch store against a brute-force scan of the same vectors and term counts.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { execFileSync } = require('child_process');
const { Client } = require('@opensearch-project/opensearch');

const { openStore } = require('../../lib/search/opensearch_store.js');
const { REPO_ROOT, tinyModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);
const { testCluster, uniqueIndex } = require('./helpers/opensearch.js');
const { random, makeDocs, QUERIES, bruteForce, assertRanking, idf, close, stored } = require('./helpers/search_fixture.js');
const { BruteForceIndex } = require('./helpers/brute_force');
const { feedbackSettings } = require('../../lib/search/feedback');

const STORE = path.resolve(__dirname, '..', '..', 'lib', 'search', 'opensearch_store.js');

async function assertAllQueries(store, docs, lambda, scorings = ['vesk', 'bm25', 'hybrid']) {
  for (const scoring of scorings) {
    for (const [qi, query] of QUERIES.entries()) {
      const expected = bruteForce(docs, query, scoring, { lambda });
      for (const k of [3, 1000]) {
        assertRanking(await store.search(query, { k, scoring, lambda }), expected, k, `${scoring} query ${qi} k ${k}`);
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
    const store = await open();
    await store.upsert(docs);
    assert.strictEqual(await store.count(), docs.length);
    await assertAllQueries(store, docs, 0.7);
    for (const query of QUERIES) {
      assertRanking(await store.search(query, { k: 1000, scoring: 'hybrid', lambda: 2.5 }),
        bruteForce(docs, query, 'hybrid', { lambda: 2.5 }), 1000, 'lambda 2.5');
    }
    // The stored weights are the exact ones to within 9 significant bits.
    for (const query of QUERIES) {
      const exact = new Map(bruteForce(docs, query, 'vesk', { weight: (v) => v }).map((e) => [e.id, e.score]));
      for (const { id, score } of await store.search(query, { k: 1000, scoring: 'vesk' })) {
        assert.ok(score <= exact.get(id) * (1 + 1e-6) && score >= exact.get(id) * (1 - 2 ** -8), `${id}: ${score} vs ${exact.get(id)}`);
      }
    }
    await store.close();
  });

  await t.test('feedback expands the BM25 part as a brute-force scan does', async () => {
    // Weights the engine keeps exactly, so that the first ranking's best documents are the scan's.
    const docs = makeDocs(80, 3).map((d) => ({ ...d, vector: { ...d.vector, values: d.vector.values.map(stored) } }));
    const store = await open();
    await store.upsert(docs);
    const reference = new BruteForceIndex(docs);
    for (const [scoring, feedback] of [['bm25', true], ['hybrid', true], ['hybrid', { documents: 2, terms: 3, weight: 0.2 }]]) {
      const settings = feedbackSettings(feedback, scoring);
      for (const [qi, query] of QUERIES.entries()) {
        const want = reference.search(query, { k: 1000, scoring, feedback });
        assert.notDeepStrictEqual(want, reference.search(query, { k: 1000, scoring, feedback: false }), `query ${qi}: feedback changes the ranking`);
        for (const k of [3, 1000]) {
          assertRanking(await store.search(query, { k, scoring, feedback: settings }), want, k, `${scoring} ${JSON.stringify(feedback)} query ${qi} k ${k}`);
        }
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

  await t.test('openIndex on OpenSearch ranks as on SQLite, to within the stored precision', async () => {
    const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
    const words = 'wing slipstream propeller lift span loading curves stream velocity attack angles model'.split(' ');
    const rnd = random(5);
    const docs = Array.from({ length: 60 }, (_, n) => ({
      id: `t${n}`,
      text: `The ${Array.from({ length: 2 + Math.floor(rnd() * 12) }, () => words[Math.floor(rnd() ** 1.5 * words.length)]).join(' and the ')}.`,
    }));
    const index = uniqueIndex();
    made.push(index);
    const remote = await openIndex({ vesk, store: `opensearch:${cluster.url}/${index}` });
    const local = await openIndex({ vesk, store: ':memory:' });
    await remote.add(docs);
    await local.add(docs);
    assert.strictEqual(await remote.count(), docs.length);
    for (const text of ['wing lift', 'propeller slipstream velocity', 'the model of the stream', 'jet']) {
      for (const options of [{ scoring: 'vesk' }, { scoring: 'bm25' }, { scoring: 'bm25', feedback: true }, { scoring: 'hybrid' },
        { scoring: 'hybrid', lambda: 0.3, feedback: false }]) {
        const label = `${text} ${JSON.stringify(options)}`;
        const want = await local.search(text, { k: 1000, ...options });
        assert.strictEqual(want.length > 0, text !== 'jet', label);
        const got = await remote.search(text, { k: 1000, ...options });
        assert.deepStrictEqual(got.map((h) => h.id).sort(), want.map((h) => h.id).sort(), label);
        const exact = new Map(want.map((h) => [h.id, h.score]));
        got.forEach((h, r) => {
          assert.ok(close(h.score, exact.get(h.id), 2 ** -7) && close(h.score, want[r].score, 2 ** -7), `${label}: ${h.id} at ${r}`);
        });
      }
    }
    await remote.close();
    await local.close();
  });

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

  await t.test('a zero weight is left out of the vector but counts in df, as does a term the vector lacks', async () => {
    const store = await open();
    const docs = [
      { id: 'a', vector: { indices: [5, 6], values: [0, 1] }, terms: { indices: [5, 6], counts: [1, 1], length: 2 } },
      { id: 'b', vector: { indices: [5], values: [2] }, terms: { indices: [5], counts: [1], length: 1 } },
      { id: 'c', vector: { indices: [7], values: [1] }, terms: { indices: [7], counts: [1], length: 1 } },
      { id: 'd', vector: { indices: [7], values: [1] }, terms: { indices: [7, 5], counts: [1, 1], length: 2 } },
    ];
    await store.upsert(docs);
    const query = { text: '', vector: { indices: [5], values: [1] }, terms: { indices: [5], counts: [1], length: 1 } };
    const got = await store.search(query, { k: 10, scoring: 'vesk' });
    assert.deepStrictEqual(got.map((h) => h.id), ['b']);
    assert.ok(close(got[0].score, stored(2) * idf(4, 3)), `score ${got[0].score}`);
    await store.close();
  });

  await t.test('equal scores rank by id in JavaScript string order in every mode, across the cut too', async () => {
    const store = await open();
    // UTF-16 code units put the astral letter before U+FFFD; UTF-8 bytes put it after.
    // The first ids in id order are added last, so that the engine finds them last among equals.
    const ids = [...Array.from({ length: 130 }, (_, i) => `m${1000 - i}`), 'x\u{1D49C}', 'x\uFFFD', 'b', 'a'];
    const tied = { vector: { indices: [3], values: [1.5] }, terms: { indices: [3, 4], counts: [2, 1], length: 3 } };
    const best = { id: 'z', vector: { indices: [3], values: [2] }, terms: { indices: [3], counts: [3], length: 3 } };
    await store.upsert([best, ...ids.map((id) => ({ id, ...tied }))]);
    const expected = ['z', ...[...ids].sort()];
    const query = { text: '', vector: { indices: [3], values: [1] }, terms: { indices: [3], counts: [1], length: 1 } };
    for (const scoring of ['vesk', 'bm25', 'hybrid']) {
      for (const k of [1, 2, 3, 10, 200]) {
        const got = await store.search(query, { k, scoring });
        assert.deepStrictEqual(got.map((h) => h.id), expected.slice(0, k), `${scoring} k ${k}`);
        assert.ok(got.slice(1).every((h) => h.score === got[got.length - 1].score), `${scoring} k ${k}`);
      }
    }
    await store.close();
  });

  await t.test('documents the engine cannot hold reject the whole call and store nothing of it', async () => {
    const store = await open();
    const good = makeDocs(1, 4, 'good')[0];
    // What the index front checks for every store is tested there (search_precomputed.test.js).
    const cases = [
      ['an empty id', { id: '' }, /OpenSearch takes no empty id/],
      ['an id longer than 512 bytes', { id: 'é'.repeat(257) }, /512 bytes/],
    ];
    for (const [label, change, message] of cases) {
      const bad = { ...makeDocs(1, 5, 'bad')[0], ...change };
      await assert.rejects(store.upsert([good, bad]), message, label);
    }
    assert.strictEqual(await store.count(), 0);
    assert.strictEqual((await store.has([good.id])).size, 0);
    await store.close();
  });

  await t.test('queries: clause limit, k larger than the index', async () => {
    const store = await open({ maxClauses: 4 });
    const docs = makeDocs(10, 6);
    await store.upsert(docs);
    await assert.rejects(store.search(QUERIES[4], { k: 5 }), /distinct terms; OpenSearch takes at most 4 /);
    await assert.rejects(store.search(QUERIES[4], { k: 5, scoring: 'bm25' }), /at most 4/);
    for (const scoring of ['vesk', 'bm25']) {
      assertRanking(await store.search(QUERIES[2], { k: 1e6, scoring }), bruteForce(docs, QUERIES[2], scoring), 1e6, `large k, ${scoring}`);
    }
    const empty = { text: '', vector: { indices: [], values: [] }, terms: { indices: [], counts: [], length: 0 } };
    for (const scoring of ['vesk', 'bm25', 'hybrid']) assert.deepStrictEqual(await store.search(empty, { scoring }), []);
    await store.close();
  });

  await t.test('round trips per search: bm25 1, with feedback 2; vesk 2; hybrid 3, with feedback at most 5', async () => {
    let trips = 0;
    const counted = new Client({ node: cluster.url });
    const client = new Proxy(counted, {
      get(target, name) {
        const value = Reflect.get(target, name);
        if (['search', 'msearch', 'mget', 'count'].includes(name)) return (...args) => { trips += 1; return value.apply(target, args); };
        return typeof value === 'function' ? value.bind(target) : value;
      },
    });
    const index = uniqueIndex();
    made.push(index);
    const store = await openStore({ client, index });
    const docs = makeDocs(200, 9);
    await store.upsert(docs);
    const feedback = feedbackSettings(true, 'hybrid');
    for (const [options, most] of [[{ scoring: 'bm25' }, 1], [{ scoring: 'bm25', feedback }, 2], [{ scoring: 'vesk' }, 2],
      [{ scoring: 'hybrid' }, 3], [{ scoring: 'hybrid', feedback }, 5]]) {
      const counts = [];
      for (const query of QUERIES) {
        trips = 0;
        await store.search(query, { k: 10, ...options });
        counts.push(trips);
      }
      // Equal scores straddling a cut cost a deeper read of that list (this collection has many).
      counts.sort((a, b) => a - b);
      assert.ok(counts[Math.floor(counts.length / 2)] <= most, `${JSON.stringify(options)}: ${counts} round trips`);
    }
    await store.close();
    await counted.close();
  });

  await t.test('opening checks the index and the client package', async () => {
    const foreign = uniqueIndex();
    made.push(foreign);
    await admin.indices.create({ index: foreign });
    await assert.rejects(open({ index: foreign }), /exists but was not made by this store/);
    await assert.rejects(open({ index: 'Upper Case' }), /OpenSearch.*invalid_index_name_exception/);
    await assert.rejects(openStore({ index: 'x' }), /needs a client or the url/);
    await assert.rejects(openStore({ index: 'x', client: {} }), /must be an OpenSearch client/);
    // A client of the caller's serves the store and stays open after it.
    const index = uniqueIndex();
    made.push(index);
    const store = await openStore({ client: admin, index });
    await store.upsert(makeDocs(3, 9));
    await store.close();
    assert.strictEqual((await admin.count({ index })).body.count, 3);
    // Without the client package the error names it.
    const script = `const M = require('module'); const r = M._resolveFilename;
      M._resolveFilename = function (req, ...a) { if (req === '@opensearch-project/opensearch') { const e = new Error("Cannot find module '" + req + "'"); e.code = 'MODULE_NOT_FOUND'; throw e; } return r.call(this, req, ...a); };
      require(${JSON.stringify(STORE)}).openStore({ url: 'http://127.0.0.1:1', index: 'x' }).catch((e) => { console.log(e.message); });`;
    assert.match(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }),
      /needs the package @opensearch-project\/opensearch: npm install @opensearch-project\/opensearch/);
  });
});
