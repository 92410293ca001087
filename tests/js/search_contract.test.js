'use strict';
// What the search page relies on, through openIndex on both stores: texts kept by add's keepText
// (cut, replaced, dropped, removed, reopened) and returned by withText; explain's parts and words,
// which add up to the scores, leave the scores as they are, and agree between the stores.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { openIndex } = require('../../lib/search/open_index');
const { makeTempDir } = require('./helpers/model_cache');
const { makeDocs, QUERIES, close, stored } = require('./helpers/search_fixture');

// A stand-in for Vesk that gives each registered text the vector and counts it was registered with.
function tableVesk() {
  const table = new Map();
  const look = (text) => {
    const entry = table.get(text);
    if (!entry) throw new Error(`no entry for ${JSON.stringify(text)}`);
    return entry;
  };
  return {
    register(text, { vector, terms }) { table.set(text, { vector, terms }); },
    embedWholeWithTermsAsync: async (texts) => texts.map((t) => ({ vector: look(t).vector, terms: look(t).terms })),
    embedWithTermsAsync: async (texts) => texts.map((t) => ({ vector: look(t).vector, terms: look(t).terms })),
    termCounts: (texts) => texts.map((t) => look(t).terms),
  };
}

// The fixture's documents with the weights the OpenSearch engine keeps, so that both stores
// compute with the same numbers; each registered under the text `text of ID`.
function collection(vesk, count, seed) {
  const docs = makeDocs(count, seed).map((d) => ({ ...d, vector: { indices: d.vector.indices, values: d.vector.values.map(stored) } }));
  for (const d of docs) vesk.register(`text of ${d.id}`, d);
  QUERIES.forEach((q, n) => vesk.register(`query ${n}`, q));
  return docs;
}

const MODES = [
  { scoring: 'vesk' },
  { scoring: 'bm25' },
  { scoring: 'bm25', feedback: true },
  { scoring: 'hybrid' },
  { scoring: 'hybrid', feedback: false, lambda: 0.4 },
];

const sum = (xs) => xs.reduce((a, x) => a + x, 0);

// Every hit's explain adds up to its score, and its words are the document's own entries.
function checkExplained(hits, plain, docs, query, mode, label, exactSum) {
  assert.deepEqual(hits.map((h) => [h.id, h.score]), plain.map((h) => [h.id, h.score]), `${label}: explain leaves the ranking as it is`);
  const byId = new Map(docs.map((d) => [d.id, d]));
  const queryWords = new Set(query.vector.indices.map((t) => t >>> 0));
  for (const hit of hits) {
    const { vesk, bm25, words } = hit.explain;
    if (exactSum) assert.equal(vesk + bm25, hit.score, `${label}: ${hit.id}'s parts add up to its score`);
    else assert.ok(close(vesk + bm25, hit.score), `${label}: ${hit.id}'s parts ${vesk} + ${bm25} vs ${hit.score}`);
    assert.ok(close(sum(words.map((w) => w.vesk)), vesk), `${label}: ${hit.id}'s words add up to its vesk part`);
    assert.ok(close(sum(words.map((w) => w.bm25)), bm25), `${label}: ${hit.id}'s words add up to its bm25 part`);
    const doc = byId.get(hit.id);
    const weight = new Map(doc.vector.indices.map((t, j) => [t >>> 0, doc.vector.values[j]]));
    const count = new Map(doc.terms.indices.map((t, j) => [t >>> 0, doc.terms.counts[j]]));
    for (const w of words) {
      assert.ok(weight.has(w.index) || count.has(w.index), `${label}: ${hit.id} holds word ${w.index}`);
      assert.equal(w.weight, weight.get(w.index) ?? 0, `${label}: ${hit.id} word ${w.index} weight`);
      assert.equal(w.count, count.get(w.index) ?? 0, `${label}: ${hit.id} word ${w.index} count`);
    }
    // Without feedback the words are the query's own, each it holds listed.
    const feedback = mode.feedback ?? mode.scoring === 'hybrid';
    if (!feedback) {
      const held = [...queryWords].filter((t) => weight.has(t) || count.has(t));
      assert.deepEqual(words.map((w) => w.index).sort(), held.sort(), `${label}: ${hit.id}'s words`);
    }
  }
}

async function checkStore(open, { exactSum }) {
  const vesk = tableVesk();
  const docs = collection(vesk, 60, 5);
  let index = await open(vesk);
  const text = (d) => `text of ${d.id}`;
  await index.add(docs.slice(0, 30).map((d) => ({ id: d.id, text: text(d) })), { keepText: true });
  await index.add(docs.slice(30, 50).map((d) => ({ id: d.id, text: text(d) })), { keepText: 6 });
  await index.add(docs.slice(50).map((d) => ({ id: d.id, text: text(d) })));

  const results = [];
  for (const mode of MODES) {
    for (const [n, query] of QUERIES.entries()) {
      const label = `${JSON.stringify(mode)} query ${n}`;
      const plain = await index.search(`query ${n}`, { k: 100, ...mode });
      assert.ok(plain.every((h) => !('text' in h) && !('explain' in h)), `${label}: nothing added unasked`);
      const hits = await index.search(`query ${n}`, { k: 100, ...mode, withText: true, explain: true });
      checkExplained(hits, plain, docs, query, mode, label, exactSum);
      for (const hit of hits) {
        const at = Number(hit.id.slice(1));
        const want = at < 30 ? `text of ${hit.id}` : at < 50 ? 'text o' : undefined;
        assert.equal(hit.text, want, `${label}: ${hit.id}'s kept text`);
      }
      results.push(hits);
    }
  }

  // Replacing without keepText drops the kept text; removing drops it with the document.
  const d0 = docs[0];
  await index.add([{ id: d0.id, text: text(d0) }]);
  await index.remove([docs[1].id]);
  const withText = async () => new Map((await index.search('query 4', { k: 100, withText: true })).map((h) => [h.id, h.text]));
  let texts = await withText();
  assert.equal(texts.has(d0.id) && texts.get(d0.id), undefined);
  assert.equal(texts.has(docs[1].id), false);
  await index.add([{ id: d0.id, text: text(d0) }], { keepText: 3 });
  texts = await withText();
  if (texts.has(d0.id)) assert.equal(texts.get(d0.id), 'tex');
  if (open.reopen) {
    await index.close();
    index = await open(vesk);
    const again = await withText();
    assert.deepEqual(again, texts, 'texts kept after reopening');
  }
  await index.close();
  return results;
}

test('add keepText: what is kept, and bad values that store nothing', async () => {
  const vesk = tableVesk();
  const [doc] = makeDocs(1, 3);
  // A surrogate pair counts as one character and is never split.
  const long = `a\u{1F600}b${'x'.repeat(70000)}`;
  for (const t of [long, 'short']) vesk.register(t, doc);
  vesk.register('q', doc);
  const index = await openIndex({ vesk, store: ':memory:' });
  const kept = async () => (await index.search('q', { withText: true }))[0].text;
  await index.add([{ id: 'a', text: long }], { keepText: 2 });
  assert.equal(await kept(), 'a\u{1F600}');
  await index.add([{ id: 'a', text: long }], { keepText: true });
  assert.equal((await kept()).length, 65536 + 1);
  await index.add([{ id: 'a', text: 'short' }], { keepText: 1048576 });
  assert.equal(await kept(), 'short');
  for (const bad of [0, -1, 1.5, 1048577, '10', {}]) {
    await assert.rejects(index.add([{ id: 'b', text: 'short' }], { keepText: bad }),
      /add: keepText must be true, false or a whole number from 1 to 1048576/, String(bad));
  }
  await assert.rejects(index.add([{ id: 'b', text: 'short' }], 5), /add: options must be an object \{ keepText, wholeText, onProgress \}/);
  for (const name of ['withText', 'explain']) {
    await assert.rejects(index.search('q', { [name]: 1 }), new RegExp(`search: ${name} must be true or false, got 1`));
  }
  assert.equal(await index.count(), 1);
  await index.close();
});

test('kept texts and explain in both stores, and the stores agree', { timeout: 300000 }, async (t) => {
  const file = path.join(makeTempDir('vesk-contract-'), 'index.db');
  const sqliteOpen = (vesk) => openIndex({ vesk, store: `sqlite:${file}` });
  sqliteOpen.reopen = true;
  const sqlite = await checkStore(sqliteOpen, { exactSum: true });

  const url = process.env.VESK_OPENSEARCH_URL;
  if (!url) {
    t.diagnostic('VESK_OPENSEARCH_URL is not set: the OpenSearch half is skipped');
    return;
  }
  const { Client } = require('@opensearch-project/opensearch');
  const { uniqueIndex } = require('./helpers/opensearch');
  const name = uniqueIndex('vesk-contract');
  const admin = new Client({ node: url });
  t.after(async () => {
    await admin.indices.delete({ index: name }).catch(() => {});
    await admin.close();
  });
  const remote = await checkStore((vesk) => openIndex({ vesk, store: `opensearch:${url}/${name}` }), { exactSum: false });
  sqlite.forEach((hits, n) => {
    assert.equal(remote[n].length, hits.length, `search ${n}: as many hits`);
    hits.forEach((hit, r) => {
      const other = remote[n][r];
      assert.equal(other.id, hit.id, `search ${n} rank ${r}`);
      assert.ok(close(other.explain.vesk, hit.explain.vesk) && close(other.explain.bm25, hit.explain.bm25), `search ${n} ${hit.id} parts`);
      assert.deepEqual(other.explain.words.map((w) => [w.index, w.weight, w.count]), hit.explain.words.map((w) => [w.index, w.weight, w.count]));
      other.explain.words.forEach((w, j) => {
        assert.ok(close(w.vesk, hit.explain.words[j].vesk, 1e-4) && close(w.bm25, hit.explain.words[j].bm25, 1e-4), `search ${n} ${hit.id} word ${w.index}`);
      });
    });
  });
});
