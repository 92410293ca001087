'use strict';
// The OpenSearch store: the shared search cases against the scan of the weights the engine keeps,
// real texts through openIndex, what the engine cannot hold, round trips, opening.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { execFileSync } = require('child_process');
const { Client } = require('@opensearch-project/opensearch');

const { openStore } = require('../../lib/search/opensearch_store.js');
const { REPO_ROOT, tinyModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);
const { testCluster, uniqueIndex } = require('./helpers/opensearch.js');
const { random, makeDocs, QUERIES, assertRanking, engineView } = require('./helpers/search_fixture.js');
const { BruteForceIndex } = require('./helpers/brute_force');
const { feedbackSettings } = require('../../lib/search/feedback');
const { runStoreCases } = require('./helpers/store_cases');

const STORE = path.resolve(__dirname, '..', '..', 'lib', 'search', 'opensearch_store.js');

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

  // The shared table (tests/js/helpers/store_cases.js) against the scan of the weights the engine
  // keeps, to within its 32-bit arithmetic (assertRanking).
  await t.test('the search cases every store must match, to within the engine\'s rounding', async (t2) => {
    const names = new Map();
    const openNamed = async (index) => {
      const store = await open({ index });
      names.set(store, index);
      return store;
    };
    await runStoreCases(t2, {
      open: () => openNamed(uniqueIndex()),
      reopen: (store) => openNamed(names.get(store)),
      view: engineView,
      compare: assertRanking,
      // A documented limit of the engine; merging does not lift it while the shard keeps the
      // history of the deleted (soft deletes under a retention lease).
      staleAfterDeletes: "the engine's BM25 statistics (N, df, average length) still count replaced and removed documents",
      bm25Differs: {
        'documents with no words at all count in N': "the engine's BM25 counts N over the documents that hold a word",
        'lengths above the sum of the counts rank by the length given': 'the engine takes a length as the number of words it was given',
        'documents of very different lengths': 'the engine keeps a length in one byte, exact up to 24 words, then to within 1/8',
        'vector entries whose word the counts lack count in its df': "the engine's BM25 counts df over the documents that count the word",
      },
    });
  });

  await t.test('openIndex on OpenSearch ranks real texts as the scan of what the model gave, as the engine keeps it', async () => {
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
    await remote.add(docs);
    assert.strictEqual(await remote.count(), docs.length);
    const embedded = await vesk.embedWholeWithTermsAsync(docs.map((d) => d.text));
    const scan = new BruteForceIndex(docs.map((d, n) => engineView({ id: d.id, ...embedded[n] })));
    for (const text of ['wing lift', 'propeller slipstream velocity', 'the model of the stream', 'jet']) {
      const query = { vector: vesk.queryEmbed([text])[0], terms: vesk.termCounts([text])[0] };
      for (const options of [{ scoring: 'vesk' }, { scoring: 'bm25' }, { scoring: 'bm25', feedback: true }, { scoring: 'hybrid' },
        { scoring: 'hybrid', lambda: 0.3, feedback: false }]) {
        const label = `${text} ${JSON.stringify(options)}`;
        const want = scan.search(query, { k: Infinity, ...options });
        assert.strictEqual(want.length > 0, text !== 'jet', label);
        assertRanking(await remote.search(text, { k: 1000, ...options }), want, 1000, label);
      }
    }
    await remote.close();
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

  await t.test('a query of more distinct terms than the clause limit is refused', async () => {
    const store = await open({ maxClauses: 4 });
    const docs = makeDocs(10, 6);
    await store.upsert(docs);
    await assert.rejects(store.search(QUERIES[4], { k: 5 }), /distinct terms; OpenSearch takes at most 4 /);
    await assert.rejects(store.search(QUERIES[4], { k: 5, scoring: 'bm25' }), /at most 4/);
    await store.close();
  });

  await t.test('round trips per search: bm25 1, with feedback 2; vesk 2; hybrid 3, with feedback 4', async () => {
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
      [{ scoring: 'hybrid' }, 3], [{ scoring: 'hybrid', feedback }, 4]]) {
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

  // The fusion over each part's top hybridDepth, worked out here from every document's scores of
  // each part (as the engine ranks them): equal scores straddling a list's cut leave out the tied
  // documents when at least k stay above them, else the list takes the tied in id order; a
  // document's missing part is its own score, so a part the store did not fetch must not have
  // mattered.
  await t.test('hybrid over short lists: ties at a cut, and the parts fetched only where they matter', async () => {
    const depth = 7;
    const store = await open({ hybridDepth: depth });
    // Each document five times under other ids: equal scores everywhere, as in a repeated collection.
    await store.upsert(makeDocs(40, 9).flatMap((d) => [0, 1, 2, 3, 4].map((j) => ({ ...d, id: `${d.id}.${j}` }))));
    const byScore = (a, b) => b.score - a.score || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
    const paths = { tieLeftOut: 0, tieOrdered: 0 };
    const top = (all, k) => {
      const cut = Math.max(k, depth);
      const list = [...all].sort(byScore);
      if (list.length <= cut || list[cut].score !== list[cut - 1].score) return list.slice(0, cut);
      const above = list.filter((h) => h.score > list[cut - 1].score);
      if (above.length >= k) {
        paths.tieLeftOut += 1;
        return above;
      }
      paths.tieOrdered += 1;
      return list.slice(0, cut);
    };
    for (const query of QUERIES) {
      const everyV = await store.search(query, { k: 1000, scoring: 'vesk' });
      const everyB = await store.search(query, { k: 1000, scoring: 'bm25' });
      const v = new Map(everyV.map((h) => [h.id, h.score]));
      const b = new Map(everyB.map((h) => [h.id, h.score]));
      for (const k of [1, 3, 8]) {
        const vList = top(everyV, k);
        const bList = top(everyB, k);
        const vMax = vList.length ? vList[0].score : 0;
        const bMax = bList.length ? bList[0].score : 0;
        for (const lambda of [0.7, 0]) {
          const part = (x, max, scale) => (x > 0 && max > 0 ? (scale * x) / max : 0);
          const ids = new Set([...vList, ...bList].map((h) => h.id));
          const expected = [...ids].map((id) => ({ id, score: part(v.get(id) ?? 0, vMax, lambda) + part(b.get(id) ?? 0, bMax, 1) }))
            .filter((h) => h.score > 0).sort(byScore).slice(0, k);
          const got = await store.search(query, { k, scoring: 'hybrid', lambda, feedback: null });
          assert.deepStrictEqual(got, expected, `k ${k}, lambda ${lambda}`);
        }
      }
    }
    // The collection repeats scores, so both ways of cutting a tie were taken.
    assert.ok(paths.tieLeftOut > 0 && paths.tieOrdered > 0, JSON.stringify(paths));
    await store.close();

    // Where leaving the tied out shows: t1 would win if the BM25 list (2 deep) took it by id, but
    // p alone ranks above the tie and t1 is outside the vesk list, so p wins.
    const small = await open({ hybridDepth: 2 });
    const one = (id, [vi, vv], [ti, tc]) => ({ id, vector: { indices: vi, values: vv }, terms: { indices: ti, counts: tc, length: 3 } });
    await small.upsert([
      one('p', [[12], [1]], [[11], [3]]),
      one('t1', [[11], [0.875]], [[11, 13], [1, 2]]),
      one('t2', [[11], [0.875]], [[11, 13], [1, 2]]),
      one('v1', [[11], [1]], [[13], [3]]),
      one('v2', [[11], [0.9375]], [[13], [3]]),
    ]);
    const q = { text: '', vector: { indices: [11], values: [1] }, terms: { indices: [11], counts: [1], length: 1 } };
    assert.deepStrictEqual((await small.search(q, { k: 1, scoring: 'hybrid', feedback: null })).map((h) => h.id), ['p']);
    assert.deepStrictEqual((await small.search(q, { k: 2, scoring: 'hybrid', feedback: null })).map((h) => h.id), ['t1', 'p']);
    await small.close();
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
