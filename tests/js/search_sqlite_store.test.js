'use strict';
// The SQLite store on its own, fed with made-up vectors: rankings equal to a brute-force scan
// after every add, replace and remove; reopening; atomic calls; bad input; a missing driver.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { openStore } = require('../../lib/search/sqlite_store');
const { BruteForceIndex } = require('./helpers/brute_force');
const { SCORINGS } = require('../../lib/search/modes');
const { feedbackSettings } = require('../../lib/search/feedback');
const { makeTempDir } = require('./helpers/model_cache');

// A small deterministic pseudo-random source.
function random(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Indices as the module gives them: any int32, the extremes included.
const VOCABULARY = [0, 1, 7, -1, 2147483647, -2147483648, 123456789, -987654321, ...Array.from({ length: 32 }, (_, j) => 1000 + j * 7919)];

// Documents whose terms are drawn with a skew (a few common, many rare), values as 32-bit floats.
function makeDocs(count, rand, prefix = 'd') {
  return Array.from({ length: count }, (_, n) => {
    const size = 1 + Math.floor(rand() * 10);
    const terms = new Map();
    for (let j = 0; j < size; j++) {
      const t = VOCABULARY[Math.floor(rand() ** 2 * VOCABULARY.length)];
      terms.set(t, (terms.get(t) || 0) + 1);
    }
    const indices = [...terms.keys()];
    // Now and then a counted word without a vector entry, or the reverse, as truncation can give.
    const counted = rand() < 0.15 ? [...indices, VOCABULARY[Math.floor(rand() * VOCABULARY.length)]] : indices;
    const weighted = rand() < 0.1 && indices.length > 1 ? indices.slice(1) : indices;
    const uniqueCounted = [...new Set(counted)];
    return {
      id: `${prefix}${n}`,
      vector: { indices: weighted, values: weighted.map(() => Math.fround(0.05 + rand())) },
      terms: { indices: uniqueCounted, counts: uniqueCounted.map((t) => terms.get(t) ?? 1), length: size + 1 + Math.floor(rand() * 3) },
    };
  });
}

function makeQueries(count, rand) {
  return Array.from({ length: count }, () => {
    const indices = [...new Set(Array.from({ length: 1 + Math.floor(rand() * 5) }, () => VOCABULARY[Math.floor(rand() * VOCABULARY.length)]))];
    const counts = indices.map(() => 1 + Math.floor(rand() * 2));
    return { text: '', vector: { indices, values: indices.map(() => 1) }, terms: { indices, counts, length: counts.reduce((a, c) => a + c, 0) } };
  });
}

// Every query in every scoring mode, with and without feedback, at several k against the
// brute-force ranking of `docs`. The store takes the feedback settings the index front reads
// from a search's options; the scan takes the options themselves.
async function assertRanksLikeScan(store, docs, queries, label) {
  const reference = new BruteForceIndex(docs);
  assert.equal(await store.count(), docs.length, `${label}: count`);
  const modes = [
    ...SCORINGS.map((scoring) => ({ scoring })),
    { scoring: 'hybrid', lambda: 0.3 },
    { scoring: 'hybrid', lambda: 2.5, feedback: { documents: 2, terms: 3, weight: 0.2 } },
    { scoring: 'hybrid', feedback: false },
    { scoring: 'bm25', feedback: true },
    { scoring: 'bm25', feedback: { documents: 50, terms: 1, weight: 0.9 } },
  ];
  for (const mode of modes) {
    const feedback = feedbackSettings(mode.feedback, mode.scoring);
    for (const [n, query] of queries.entries()) {
      for (const k of [1, 3, 10, 1000]) {
        const options = { k, ...mode };
        assert.deepEqual(await store.search(query, { ...options, feedback }), reference.search(query, options),
          `${label}: ${JSON.stringify(options)}, query ${n}`);
      }
    }
  }
}

test('rankings equal a brute-force scan after every add, replace and remove, and after reopening', async () => {
  const rand = random(7);
  const file = path.join(makeTempDir('vesk-sqlite-'), 'index.db');
  const queries = makeQueries(25, rand);
  let store = await openStore({ path: file });
  const live = new Map();
  const apply = (docs) => docs.forEach((d) => live.set(d.id, d));

  const first = makeDocs(60, rand);
  await store.upsert(first);
  apply(first);
  await assertRanksLikeScan(store, [...live.values()], queries, 'after the first add');

  // Replace a third of the documents with new vectors and add new ones in the same call.
  const replaced = makeDocs(20, rand).map((d, n) => ({ ...d, id: `d${n * 3}` }));
  const added = makeDocs(15, rand, 'e');
  await store.upsert([...replaced, ...added]);
  apply([...replaced, ...added]);
  await assertRanksLikeScan(store, [...live.values()], queries, 'after replacing');

  const gone = ['d1', 'd4', 'e0', 'e14', 'd59', 'missing', 'd1'];
  assert.equal(await store.remove(gone), 5, 'present ids counted once');
  gone.forEach((id) => live.delete(id));
  await assertRanksLikeScan(store, [...live.values()], queries, 'after removing');
  assert.deepEqual(await store.has(['d0', 'd1', 'e1', 'nothing']), new Set(['d0', 'e1']));

  await store.close();
  store = await openStore({ path: file });
  await assertRanksLikeScan(store, [...live.values()], queries, 'after reopening');

  // Removing everything leaves an empty index that ranks nothing, then fills again.
  assert.equal(await store.remove([...live.keys()]), live.size);
  assert.equal(await store.count(), 0);
  assert.deepEqual(await store.search(queries[0], { k: 10, scoring: 'vesk' }), []);
  const again = makeDocs(10, rand);
  await store.upsert(again);
  await assertRanksLikeScan(store, again, queries, 'after emptying and refilling');
  await store.close();
});

test('segments: many adds, replaces and removes rank like the scan while rows merge and the dead are dropped', async () => {
  const rand = random(33);
  const file = path.join(makeTempDir('vesk-sqlite-segments-'), 'index.db');
  const store = await openStore({ path: file });
  const queries = makeQueries(6, rand);
  const live = new Map();
  for (let call = 0; call < 50; call++) {
    // The documents of call 34 (neither replaced nor removed below) keep their ids as texts.
    const docs = makeDocs(100, rand, `c${call}-`).map((d) => (call === 34 ? { ...d, text: d.id } : d));
    await store.upsert(docs);
    docs.forEach((d) => live.set(d.id, d));
  }
  const ids = [...live.keys()];
  const inspect = () => {
    const db = new (require('better-sqlite3'))(file, { readonly: true });
    const dead = db.prepare('SELECT count(*) FROM vesk_dead').pluck().get();
    // Rows merge four of about one size at a time: at most 4 + 3 · log4(postings) rows a term
    // (a posting takes at least 7 bytes).
    const rows = db.prepare('SELECT count(*), sum(length(postings)) / 7 FROM vesk_postings GROUP BY term').raw().all()
      .filter(([count, postings]) => count > 4 + 3 * Math.log(postings) / Math.log(4)).length;
    db.close();
    return { dead, rows };
  };
  assert.equal(inspect().rows, 0, 'terms with too many rows');
  await assertRanksLikeScan(store, [...live.values()], queries, 'after 50 adds');
  for (let call = 0; call < 30; call++) {
    const docs = makeDocs(100, rand).map((d, j) => ({ ...d, id: ids[call * 100 + j] }));
    await store.upsert(docs);
    docs.forEach((d) => live.set(d.id, d));
  }
  assert.equal(inspect().dead, 3000);
  await assertRanksLikeScan(store, [...live.values()], queries, 'after replacing 3,000');
  // 1,500 more dead pass the threshold: every term is merged and the dead list emptied.
  const gone = ids.slice(3500);
  assert.equal(await store.remove(gone), 1500);
  gone.forEach((id) => live.delete(id));
  assert.equal(inspect().dead, 0);
  await assertRanksLikeScan(store, [...live.values()], queries, 'after the compaction');
  // The documents were numbered again: the next add follows the 3,500 live ones.
  const db = new (require('better-sqlite3'))(file, { readonly: true });
  assert.deepEqual(db.prepare("SELECT min(doc), max(doc), (SELECT value FROM vesk_meta WHERE key = 'next_doc') FROM vesk_documents").raw().get(), [0, 3499, 3500]);
  db.close();
  const more = makeDocs(50, rand, 'after-');
  await store.upsert(more);
  more.forEach((d) => live.set(d.id, d));
  await assertRanksLikeScan(store, [...live.values()], queries, 'after adding to the compacted index');
  const everyWord = { text: '', vector: { indices: VOCABULARY, values: VOCABULARY.map(() => 1) }, terms: { indices: VOCABULARY, counts: VOCABULARY.map(() => 1), length: 1 } };
  const hits = await store.search(everyWord, { k: 10000, scoring: 'vesk', withText: true });
  assert.equal(hits.filter((h) => h.id.startsWith('c34-')).length, 100);
  for (const h of hits) assert.equal(h.text, h.id.startsWith('c34-') ? h.id : undefined, `${h.id}'s text after renumbering`);
  await store.close();
});

test('equal scores come in ascending id order, also where k cuts through them', async () => {
  const store = await openStore({ path: ':memory:' });
  const vector = { indices: [5, 9], values: [0.5, 0.25] };
  const terms = { indices: [5, 9], counts: [1, 1], length: 2 };
  const ids = ['m', 'b', 'z', 'a', 'ab', 'B'];
  await store.upsert(ids.map((id) => ({ id, vector, terms })));
  await store.upsert([{ id: 'top', vector: { indices: [5], values: [3] }, terms: { indices: [5], counts: [1], length: 1 } }]);
  const query = { text: '', vector: { indices: [5], values: [1] }, terms: { indices: [5], counts: [1], length: 1 } };
  const hits = await store.search(query, { k: 4, scoring: 'vesk' });
  assert.deepEqual(hits.map((h) => h.id), ['top', 'B', 'a', 'ab']);
  assert.equal(hits[1].score, hits[3].score);
  await store.close();
});

test('a document listed twice in one call is stored once, as its last version', async () => {
  const store = await openStore({ path: ':memory:' });
  const [a, b] = makeDocs(2, random(3));
  await store.upsert([a, { ...b, id: a.id }]);
  assert.equal(await store.count(), 1);
  const query = { text: '', vector: { indices: b.vector.indices, values: b.vector.indices.map(() => 1) }, terms: b.terms };
  assert.deepEqual(await store.search(query, { k: 5, scoring: 'vesk' }), new BruteForceIndex([{ ...b, id: a.id }]).search(query, { k: 5, scoring: 'vesk' }));
  await store.close();
});

test('documents without query terms, zero weights and empty documents score nothing; empty queries find nothing', async () => {
  const store = await openStore({ path: ':memory:' });
  const none = { indices: [], counts: [], length: 0 };
  await store.upsert([
    { id: 'zero', vector: { indices: [1], values: [0] }, terms: { indices: [1], counts: [1], length: 1 } },
    { id: 'empty', vector: { indices: [], values: [] }, terms: none },
    { id: 'other', vector: { indices: [2], values: [0.5] }, terms: { indices: [2], counts: [1], length: 1 } },
  ]);
  assert.equal(await store.count(), 3);
  const q = (indices) => ({ text: '', vector: { indices, values: indices.map(() => 1) }, terms: { indices, counts: indices.map(() => 1), length: indices.length } });
  assert.deepEqual(await store.search(q([1]), { k: 10, scoring: 'vesk' }), []);
  assert.deepEqual(await store.search(q([]), { k: 10, scoring: 'vesk' }), []);
  assert.deepEqual((await store.search(q([1, 2, 3]), { k: 10, scoring: 'vesk' })).map((h) => h.id), ['other']);
  await store.close();
});

test('a failure inside the transaction rolls back the whole call', async () => {
  const store = await openStore({ path: ':memory:' });
  const docs = makeDocs(5, random(5));
  await store.upsert(docs.slice(0, 2));
  const query = { text: '', vector: { indices: VOCABULARY, values: VOCABULARY.map(() => 1) }, terms: { indices: [], counts: [], length: 0 } };
  const before = await store.search(query, { k: 100, scoring: 'vesk' });
  // An id that throws once the call's first document is written.
  let reads = 0;
  const late = { ...docs[3], get id() { reads += 1; if (reads > 1) throw new Error('late boom'); return 'late'; } };
  await assert.rejects(store.upsert([docs[2], late]), /late boom/);
  assert.equal(await store.count(), 2);
  assert.deepEqual(await store.search(query, { k: 100, scoring: 'vesk' }), before);
  await store.close();
});

test('files that are not an index of this format are refused with the path in the message', async () => {
  const dir = makeTempDir('vesk-sqlite-bad-');
  const text = path.join(dir, 'notes.db');
  fs.writeFileSync(text, 'this is not a database, just some text that is long enough to look like a header\n'.repeat(20));
  await assert.rejects(openStore({ path: text }), (e) => e instanceof Error && e.message.includes(text) && /not a database/.test(e.message));

  const future = path.join(dir, 'future.db');
  const store = await openStore({ path: future });
  await store.close();
  const Database = require('better-sqlite3');
  const db = new Database(future);
  db.prepare("UPDATE vesk_meta SET value = 99 WHERE key = 'format'").run();
  db.close();
  await assert.rejects(openStore({ path: future }), /future\.db: it holds an index of format 99/);

  await assert.rejects(openStore({ path: path.join(dir, 'no', 'such', 'dir', 'x.db') }), /Cannot open the SQLite index/);
});

test('a missing better-sqlite3 is named in the error', () => {
  // In a fresh process, where the package cannot be resolved.
  const script = `
    const Module = require('node:module');
    const resolve = Module._resolveFilename;
    Module._resolveFilename = function (request, ...rest) {
      if (request === 'better-sqlite3') throw Object.assign(new Error('Cannot find module ' + request), { code: 'MODULE_NOT_FOUND' });
      return resolve.call(this, request, ...rest);
    };
    require(process.argv[1]).openStore({ path: ':memory:' }).then(
      () => console.log('opened'), (e) => console.log(e instanceof Error ? e.message : 'not an Error'));`;
  const out = execFileSync(process.execPath, ['-e', script, path.join(__dirname, '..', '..', 'lib', 'search', 'sqlite_store.js')], { encoding: 'utf8' });
  assert.equal(out.trim(), 'The SQLite store needs the npm package better-sqlite3 (version 12): npm install better-sqlite3@12');
});

test('two connections to one file see each other\'s changes at once', async () => {
  const rand = random(21);
  const file = path.join(makeTempDir('vesk-sqlite-two-'), 'shared.db');
  const writer = await openStore({ path: file });
  const reader = await openStore({ path: file });
  const queries = makeQueries(8, rand);
  const docs = makeDocs(30, rand);
  await writer.upsert(docs);
  await assertRanksLikeScan(reader, docs, queries, 'after the writer added');
  await writer.remove(docs.slice(0, 10).map((d) => d.id));
  await assertRanksLikeScan(reader, docs.slice(10), queries, 'after the writer removed');
  await writer.close();
  await reader.close();
});
