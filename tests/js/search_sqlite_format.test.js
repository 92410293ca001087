'use strict';
// The SQLite store's stored form. Split rows (long rows kept as a directory with their bodies in
// chunks): every chunk belongs to exactly one row through adds, merges and the compaction,
// rankings stay those of the scan, a damaged or missing chunk is reported as damage. Replaced
// documents, looked up many ids a statement, are found whatever their ids hold. Terms get their
// numbers (what documents' entries hold) once, in the add that first holds them, and keep them.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const Database = require('better-sqlite3');

const { openStore } = require('../../lib/search/sqlite_store');
const { BruteForceIndex } = require('./helpers/brute_force');
const { makeTempDir } = require('./helpers/model_cache');
const { makeDocs, random } = require('./helpers/search_fixture');
const { feedbackSettings } = require('../../lib/search/feedback');
const { loadNative } = require('../../lib/native/load.js');

const core = loadNative().searchCore;

// A few words in most documents, so that their rows are long enough to be split.
function commonDocs(count, seed, prefix) {
  const rand = random(seed);
  return makeDocs(count, seed, prefix).map((d) => {
    const extra = [3, 5, 11].filter(() => rand() < 0.8);
    const indices = [...d.vector.indices, ...extra];
    const values = [...d.vector.values, ...extra.map(() => Math.fround(0.01 + rand() * 3))];
    const counts = [...d.terms.counts, ...extra.map(() => 1 + Math.floor(rand() * 4))];
    return { id: d.id, vector: { indices, values }, terms: { indices, counts, length: counts.reduce((a, c) => a + c, 0) } };
  });
}

const query = (words) => ({ text: '', vector: { indices: words, values: words.map(() => 1) }, terms: { indices: words, counts: words.map(() => 1), length: words.length } });
const QUERIES = [[3], [3, 5, 11], [5, 0, 42], [11, -1]].map(query);
const MODES = [{ scoring: 'vesk' }, { scoring: 'bm25' }, { scoring: 'hybrid' }, { scoring: 'hybrid', feedback: { documents: 5, terms: 4, weight: 0.3 } }];

async function assertRanksLikeScan(store, docs, label, queries = QUERIES) {
  const reference = new BruteForceIndex(docs);
  for (const mode of MODES) {
    // The store takes the feedback settings the index front reads from a search's options.
    const feedback = feedbackSettings(mode.feedback, mode.scoring);
    for (const [n, q] of queries.entries()) {
      for (const k of [1, 10, 5000]) {
        assert.deepEqual(await store.search(q, { k, ...mode, feedback }), reference.search(q, { k, ...mode }), `${label}: ${JSON.stringify(mode)} k ${k} query ${n}`);
      }
    }
  }
}

// Each split row's chunks, from its directory: u32 postings, u32 blocks, u32 first document, 20
// bytes a block, u32 chunks.
function chunkOwners(file) {
  const db = new Database(file, { readonly: true });
  const rows = db.prepare('SELECT postings, chunk FROM vesk_postings WHERE chunk IS NOT NULL').raw().all();
  const ids = db.prepare('SELECT id FROM vesk_chunks ORDER BY id').pluck().all();
  db.close();
  const owners = new Map();
  for (const [directory, first] of rows) {
    const count = directory.readUInt32LE(12 + 20 * directory.readUInt32LE(4));
    for (let c = first; c < first + count; c++) owners.set(c, (owners.get(c) ?? 0) + 1);
  }
  return { rows: rows.length, ids, owners };
}

function assertChunksOwned(file, label) {
  const { rows, ids, owners } = chunkOwners(file);
  assert.ok(rows > 0, `${label}: no row was split`);
  assert.deepEqual(ids, [...owners.keys()].sort((a, b) => a - b), `${label}: chunks without a row, or rows without their chunks`);
  assert.ok([...owners.values()].every((n) => n === 1), `${label}: a chunk shared by two rows`);
}

test('split rows: chunks stay owned by one row each through adds, merges, replaces and the compaction', async () => {
  const file = path.join(makeTempDir('vesk-chunks-'), 'index.db');
  const store = await openStore({ path: file });
  const live = new Map();
  for (let call = 0; call < 40; call++) {
    const docs = commonDocs(150, call + 1, `c${call}-`);
    await store.upsert(docs);
    docs.forEach((d) => live.set(d.id, d));
  }
  assertChunksOwned(file, 'after 40 adds');
  await assertRanksLikeScan(store, [...live.values()], 'after 40 adds');
  // Replacing documents, then removing enough that every term is merged and renumbered.
  const ids = [...live.keys()];
  const replaced = commonDocs(1500, 99, 'r').map((d, j) => ({ ...d, id: ids[j * 2] }));
  await store.upsert(replaced);
  replaced.forEach((d) => live.set(d.id, d));
  const gone = ids.slice(3000);
  assert.equal(await store.remove(gone), gone.length);
  gone.forEach((id) => live.delete(id));
  assertChunksOwned(file, 'after the compaction');
  await assertRanksLikeScan(store, [...live.values()], 'after the compaction');
  await store.close();
  const reopened = await openStore({ path: file, readOnly: true });
  await assertRanksLikeScan(reopened, [...live.values()], 'reopened');
  await reopened.close();
});

test('a file whose text is UTF-16 reads its split rows as a UTF-8 one does', async () => {
  // The index shares the file with a table made before it, which set the file's encoding.
  const file = path.join(makeTempDir('vesk-chunks-utf16-'), 'index.db');
  const db = new Database(file);
  db.pragma("encoding = 'UTF-16le'");
  db.exec('CREATE TABLE other (x TEXT)');
  db.close();
  const store = await openStore({ path: file });
  const docs = [];
  for (let call = 0; call < 40; call++) {
    const batch = commonDocs(150, call + 1, `u${call}-\u00e9\u{1F600}`);
    await store.upsert(batch);
    docs.push(...batch);
  }
  await store.close();
  const check = new Database(file, { readonly: true });
  assert.equal(check.pragma('encoding', { simple: true }), 'UTF-16le');
  check.close();
  assertChunksOwned(file, 'UTF-16');
  const reopened = await openStore({ path: file, readOnly: true });
  await assertRanksLikeScan(reopened, docs, 'UTF-16');
  await reopened.close();
});

test('a damaged or missing chunk fails the search; words without one still rank', async () => {
  const file = path.join(makeTempDir('vesk-chunks-damage-'), 'index.db');
  const store = await openStore({ path: file });
  for (let call = 0; call < 8; call++) await store.upsert(commonDocs(300, call + 1, `c${call}-`));
  const rare = await store.search(query([42]), { k: 10, scoring: 'bm25' });
  assert.ok(rare.length > 0);
  await store.close();
  // The second chunk of word 3's first split row.
  const target = (db) => db.prepare('SELECT chunk + 1 FROM vesk_postings WHERE term = 3 AND chunk IS NOT NULL ORDER BY segment').pluck().get();
  const damages = [
    ['a changed chunk', (db) => db.prepare('UPDATE vesk_chunks SET body = zeroblob(length(body)) WHERE id = ?').run(target(db))],
    ['a shorter chunk', (db) => db.prepare('UPDATE vesk_chunks SET body = substr(body, 2) WHERE id = ?').run(target(db))],
    ['a missing chunk', (db) => db.prepare('DELETE FROM vesk_chunks WHERE id = ?').run(target(db))],
    ['a chunk turned into a number', (db) => db.prepare('UPDATE vesk_chunks SET body = 7 WHERE id = ?').run(target(db))],
  ];
  for (const [what, damage] of damages) {
    const copy = path.join(makeTempDir('vesk-chunks-copy-'), 'index.db');
    const source = new Database(file, { readonly: true });
    await source.backup(copy);
    source.close();
    const db = new Database(copy);
    damage(db);
    db.close();
    const damaged = await openStore({ path: copy });
    // Every common word's row read whole.
    for (const scoring of ['vesk', 'bm25', 'hybrid']) {
      await assert.rejects(damaged.search(query([3, 5, 11]), { k: 100000, scoring }), /search: the SQLite index .* is damaged|posting block is damaged/, `${what}, ${scoring}`);
    }
    assert.deepEqual(await damaged.search(query([42]), { k: 10, scoring: 'bm25' }), rare, what);
    await damaged.close();
  }
});

test('an add replaces the documents of its ids, lone surrogates and look-alikes included', async () => {
  const store = await openStore({ path: ':memory:' });
  const doc = (id, weight) => ({ id, vector: { indices: [1], values: [weight] }, terms: { indices: [1], counts: [1], length: 1 } });
  // More ids than one lookup statement takes; a lone surrogate and the text it reads back as.
  const ids = [...Array.from({ length: 150 }, (_, j) => `d${j}`), 'a\ud800', 'a\ufffd\ufffd\ufffd', '\udc00', ''];
  await store.upsert(ids.map((id) => doc(id, 1)));
  await store.upsert(ids.filter((_, j) => j % 2 === 0).map((id) => doc(id, 2)));
  assert.equal(await store.count(), ids.length);
  const hits = await store.search(query([1]), { k: 1000, scoring: 'vesk' });
  assert.equal(hits.length, ids.length);
  const replaced = new Set(ids.filter((_, j) => j % 2 === 0));
  // Every replaced id (and only those) ranks with the new weight: none was stored twice or left
  // as it was.
  const high = hits.slice(0, replaced.size);
  assert.ok(high.every((h) => h.score === high[0].score) && hits[replaced.size].score < high[0].score);
  await store.close();
});

// The file's terms: term -> [number, df], and each document's entries as terms -> counts.
function storedTerms(file) {
  const db = new Database(file, { readonly: true });
  const terms = new Map(db.prepare('SELECT term, number, df FROM vesk_terms').raw().all().map(([t, n, df]) => [t, [n, df]]));
  const byNumber = new Map([...terms].map(([t, [n]]) => [n, t]));
  const entries = new Map(db.prepare('SELECT id, entries FROM vesk_documents').raw().all().map(([id, bytes]) => {
    const { terms: numbers, counts } = core.decodeEntries(bytes);
    return [id, new Map(Array.from(numbers, (n, j) => [byNumber.get(n), counts[j]]))];
  }));
  db.close();
  return { terms, entries };
}

test('term numbers: one per term from the add that first holds it, kept through replaces and removes, df exact', async () => {
  const file = path.join(makeTempDir('vesk-numbers-'), 'index.db');
  const store = await openStore({ path: file });
  // Words 3 and 5 in most documents; each document counts its vector's words and one more.
  const doc = (id, words) => ({
    id,
    vector: { indices: words, values: words.map((w, j) => Math.fround(0.25 + Math.abs(w * 7 + j) % 13 / 8)) },
    terms: { indices: [...words, 1000 + words[0]], counts: [...words.map((w) => 1 + Math.abs(w % 3)), 2], length: 3 * words.length },
  });
  const live = new Map();
  const known = new Map();
  // After each step: numbers 0.. without gaps, none changed, df that of the live documents, each
  // document's entries its own terms and counts, rankings those of the scan.
  const check = async (label, words) => {
    const { terms, entries } = storedTerms(file);
    assert.deepEqual([...terms.values()].map(([n]) => n).sort((a, b) => a - b), [...terms.keys()].map((_, j) => j), label);
    for (const [t, n] of known) assert.equal(terms.get(t)?.[0], n, `${label}: term ${t} kept its number`);
    for (const [t, [n]] of terms) known.set(t, n);
    for (const [t, [, df]] of terms) {
      const holders = [...live.values()].filter((d) => d.terms.indices.includes(t)).length;
      assert.equal(df, holders, `${label}: df of ${t}`);
    }
    assert.deepEqual(entries, new Map([...live.values()].map((d) => [d.id, new Map(d.terms.indices.map((t, j) => [t, d.terms.counts[j]]))])), label);
    await assertRanksLikeScan(store, [...live.values()], label, words.map(query));
  };
  const add = async (docs) => {
    await store.upsert(docs);
    docs.forEach((d) => live.set(d.id, d));
  };
  const words = [[3], [3, 5], [5, 40], [41, 3], [1041], [-7, 3]];
  await add(Array.from({ length: 30 }, (_, j) => doc(`a${j}`, j % 4 === 0 ? [3, 5, 40 + (j % 3)] : [3, 5])));
  await check('first add', words);
  // New words first met in replaces (41 is new in a${0}'s replacement, -7 in b0), with new documents.
  await add([doc('a0', [3, 41]), doc('a1', [-7, 5]), doc('b0', [-7, 3, 5])]);
  await check('replaces', words);
  // Every document holding 40 goes (its df 0, its number kept), then 40 comes back.
  const holders40 = [...live.values()].filter((d) => d.vector.indices.includes(40)).map((d) => d.id);
  assert.equal(await store.remove(holders40), holders40.length);
  holders40.forEach((id) => live.delete(id));
  await check('40 removed', words);
  assert.equal(storedTerms(file).terms.get(40)[1], 0);
  assert.deepEqual(await store.search(query([40]), { k: 10, scoring: 'bm25' }), []);
  await add([doc('c0', [40, 3])]);
  await check('40 again', words);
  // An add that fails after its words were numbered leaves no number behind.
  const db = new Database(file);
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON vesk_documents WHEN NEW.id = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  db.close();
  await assert.rejects(store.upsert([doc('d0', [77, 3]), doc('refused', [78])]), /refused/);
  assert.equal(storedTerms(file).terms.has(77), false);
  await add([doc('d1', [78, 77])]);
  await check('after a failed add', [...words, [77], [78, 3]]);
  await store.close();
  const reopened = await openStore({ path: file, readOnly: true });
  await assertRanksLikeScan(reopened, [...live.values()], 'reopened', [...words, [77]].map(query));
  await reopened.close();
});

test('two connections adding new words in turn give each word one number, and each reads the other\'s', async () => {
  const file = path.join(makeTempDir('vesk-numbers-two-'), 'index.db');
  const stores = [await openStore({ path: file }), await openStore({ path: file })];
  const doc = (id, words) => ({
    id,
    vector: { indices: words, values: words.map((w) => Math.fround(0.5 + (w % 5) / 4)) },
    terms: { indices: words, counts: words.map((w) => 1 + (w % 2)), length: 2 * words.length },
  });
  const live = new Map();
  for (let call = 0; call < 6; call++) {
    // Each add: a word of its own, the word of the add before (met by the other connection) and a common one.
    const docs = [doc(`${call}a`, [1, 100 + call, 99 + call]), doc(`${call}b`, [1, 100 + call]), doc(`${call % 2}a`, [1, 200 + call])];
    await stores[call % 2].upsert(docs);
    docs.forEach((d) => live.set(d.id, d));
  }
  const { terms, entries } = storedTerms(file);
  assert.deepEqual([...terms.values()].map(([n]) => n).sort((a, b) => a - b), [...terms.keys()].map((_, j) => j));
  assert.deepEqual(entries, new Map([...live.values()].map((d) => [d.id, new Map(d.terms.indices.map((t, j) => [t, d.terms.counts[j]]))])));
  for (const [n, store] of stores.entries()) {
    await assertRanksLikeScan(store, [...live.values()], `connection ${n}`, [[1], [100, 101], [105, 1], [203]].map(query));
    await store.close();
  }
});
