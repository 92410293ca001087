'use strict';
// The SQLite store on its own, fed with made-up vectors: the search cases every store must match,
// to the bit; rankings equal to the scan while segments merge, the dead are dropped and the index
// is optimized; two connections; atomic calls; files that are not an index; a missing driver.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { openStore } = require('../../lib/search/sqlite_store');
const { runStoreCases, assertRanksLikeScan, randomDocs, randomQueries, VOCABULARY } = require('./helpers/store_cases');
const { random } = require('./helpers/search_fixture');
const { makeTempDir } = require('./helpers/model_cache');

// The shared table of search cases (tests/js/helpers/store_cases.js), each state matched to the
// bit against the exhaustive scan.
test('the search cases every store must match, scores to the bit', async (t) => {
  const dir = makeTempDir('vesk-sqlite-cases-');
  const files = new Map();
  const open = async (file) => {
    const store = await openStore({ path: file });
    files.set(store, file);
    return store;
  };
  await runStoreCases(t, {
    open: () => open(path.join(dir, `case-${files.size}.db`)),
    reopen: (store) => open(files.get(store)),
  });
});

test('segments: many adds, replaces, removes and an optimize rank like the scan while rows merge and the dead are dropped', async () => {
  const rand = random(33);
  const file = path.join(makeTempDir('vesk-sqlite-segments-'), 'index.db');
  const store = await openStore({ path: file });
  const queries = randomQueries(rand);
  const live = new Map();
  for (let call = 0; call < 50; call++) {
    // The documents of call 34 (neither replaced nor removed below) keep their ids as texts.
    const docs = randomDocs(100, rand, `c${call}-`).map((d) => (call === 34 ? { ...d, text: d.id } : d));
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
    const docs = randomDocs(100, rand, 'r').map((d, j) => ({ ...d, id: ids[call * 100 + j] }));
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
  const more = randomDocs(50, rand, 'after-');
  await store.upsert(more);
  more.forEach((d) => live.set(d.id, d));
  await assertRanksLikeScan(store, [...live.values()], queries, 'after adding to the compacted index');
  // Replaced documents left dead, then an optimize: one row a term, no dead, the live documents
  // numbered 0..n-1 in a new order, the same rankings; adds go on after them.
  const again = randomDocs(40, rand, 'r').map((d, j) => ({ ...d, id: ids[j] }));
  await store.upsert(again);
  again.forEach((d) => live.set(d.id, d));
  const numbersBefore = docNumbers(file);
  await store.optimize();
  const numbers = docNumbers(file);
  const reader = new (require('better-sqlite3'))(file, { readonly: true });
  assert.deepEqual(reader.prepare("SELECT count(*), max(c) FROM (SELECT count(*) AS c FROM vesk_postings GROUP BY term)").raw().get().slice(1), [1]);
  assert.deepEqual(reader.prepare("SELECT (SELECT count(*) FROM vesk_dead), (SELECT count(*) FROM vesk_fresh), (SELECT value FROM vesk_meta WHERE key = 'next_doc')").raw().get(), [0, 0, live.size]);
  reader.close();
  assert.deepEqual([...numbers.values()].sort((a, b) => a - b), [...live.keys()].map((_, j) => j));
  assert.ok([...live.keys()].filter((id) => numbers.get(id) !== numbersBefore.get(id)).length > live.size / 2, 'the documents were numbered in a new order');
  await assertRanksLikeScan(store, [...live.values()], queries, 'after optimizing');
  const late = randomDocs(30, rand, 'late-');
  await store.upsert(late);
  late.forEach((d) => live.set(d.id, d));
  await store.remove(['late-0', ids[1]]);
  live.delete('late-0');
  live.delete(ids[1]);
  await assertRanksLikeScan(store, [...live.values()], queries, 'after adding to and removing from the optimized index');
  const everyWord = { text: '', vector: { indices: VOCABULARY, values: VOCABULARY.map(() => 1) }, terms: { indices: VOCABULARY, counts: VOCABULARY.map(() => 1), length: 1 } };
  const hits = await store.search(everyWord, { k: 10000, scoring: 'bm25', withText: true });
  assert.equal(hits.filter((h) => h.id.startsWith('c34-')).length, 100);
  for (const h of hits) assert.equal(h.text, h.id.startsWith('c34-') ? h.id : undefined, `${h.id}'s text after renumbering`);
  await store.close();
  const readOnly = await openStore({ path: file, readOnly: true });
  await assert.rejects(readOnly.optimize(), /optimize: the SQLite index .* is open read-only/);
  await readOnly.close();
});

// id -> document number, as the file holds them.
function docNumbers(file) {
  const db = new (require('better-sqlite3'))(file, { readonly: true });
  const numbers = new Map(db.prepare('SELECT id, doc FROM vesk_documents').raw().all());
  db.close();
  return numbers;
}

test('a failure inside the transaction rolls back the whole call', async () => {
  const store = await openStore({ path: ':memory:' });
  const docs = randomDocs(5, random(5), 'd');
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
  const queries = randomQueries(rand);
  const docs = randomDocs(30, rand, 'd');
  await writer.upsert(docs);
  await assertRanksLikeScan(reader, docs, queries, 'after the writer added');
  await writer.remove(docs.slice(0, 10).map((d) => d.id));
  await assertRanksLikeScan(reader, docs.slice(10), queries, 'after the writer removed');
  await writer.close();
  await reader.close();
});
