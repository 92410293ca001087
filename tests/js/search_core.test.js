'use strict';
// The native search core as JavaScript calls it: its formulas agree bit for bit with the same
// expressions in JavaScript (the independent scan of tests/js/helpers/brute_force.js relies on
// that), a source that throws or answers nonsense fails the search with that error, and damaged
// rows fail a search instead of ranking.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');
const { loadNative } = require('../../lib/native/load.js');
const { openStore } = require('../../lib/search/sqlite_store');

const core = loadNative().searchCore;

function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a * 1664525 + 1013904223) >>> 0;
    return a / 4294967296;
  };
}

test('idf, the query-word weight and the BM25 term equal their JavaScript expressions bit for bit', () => {
  const rnd = random(3);
  const cases = [[1, 1], [2, 1], [4, 4], [1e6, 1], [1e6, 999999], [2 ** 31, 7], [3, 2]];
  for (let i = 0; i < 200000; i++) {
    const n = 1 + Math.floor(rnd() ** 3 * 5e6);
    cases.push([n, 1 + Math.floor(rnd() * n)]);
  }
  let differ = 0;
  for (const [n, df] of cases) {
    if (!Object.is(core.idf(n, df), Math.log((n - df + 0.5) / (df + 0.5) + 1))) differ += 1;
  }
  assert.equal(differ, 0, `${differ} of ${cases.length} idf values differ from Math.log`);
  for (const c of [1, 2, 3, 7.5, 1000]) assert.equal(core.queryWordWeight(c), (c * 9) / (c + 8));
  for (let i = 0; i < 1000; i++) {
    const [w, tf, len, avg] = [rnd() * 10, 1 + Math.floor(rnd() * 20), Math.floor(rnd() * 500), rnd() < 0.1 ? 0 : rnd() * 300];
    const norm = avg > 0 ? len / avg : 0;
    assert.equal(core.bm25Term(w, tf, len, avg), (w * tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * norm)));
  }
});

test('fuse and orderHits rank as the exhaustive scan fuses and orders', () => {
  const rnd = random(11);
  // Ids that JavaScript orders by UTF-16 code units: an astral letter before U+FFFD, case, a prefix.
  const names = ['b', 'B', 'a', 'ab', '\u{1D400}', '\uFFFD', 'z', 'a\u0000'];
  for (let round = 0; round < 200; round++) {
    const n = 1 + Math.floor(rnd() * 8);
    const ids = names.slice(0, n).map((x, i) => (rnd() < 0.5 ? x : `${x}${i}`));
    const pick = () => (rnd() < 0.3 ? 0 : [0.3, 0.7, 1.1][Math.floor(rnd() * 3)] * (1 + Math.floor(rnd() * 3)));
    const vesk = Float64Array.from(ids, pick);
    const bm25 = Float64Array.from(ids, pick);
    const vMax = Math.max(0, ...vesk);
    const bMax = Math.max(0, ...bm25);
    const lambda = [0, 0.3, 1, 2.5][round % 4];
    const expected = ids
      .map((id, i) => ({ id, score: (vesk[i] > 0 ? (lambda * vesk[i]) / vMax : 0) + (bm25[i] > 0 ? bm25[i] / bMax : 0) }))
      .filter((h) => h.score > 0)
      .sort((a, b) => (a.score !== b.score ? b.score - a.score : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    const f = core.fuse(ids, vesk, bm25, vMax, bMax, lambda);
    const got = Array.from(f.order, (i, j) => {
      assert.equal(f.vesk[j] + f.bm25[j], f.score[j]);
      return { id: ids[i], score: f.score[j] };
    });
    assert.deepEqual(got, expected, `round ${round}`);
    const scores = Float64Array.from(ids, () => Math.floor(rnd() * 3));
    const order = Array.from(core.orderHits(ids, scores), (i) => ({ id: ids[i], score: scores[i] }));
    const sorted = ids.map((id, i) => ({ id, score: scores[i] }))
      .sort((a, b) => (a.score !== b.score ? b.score - a.score : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    assert.deepEqual(order, sorted);
  }
  for (const [call, message] of [
    [() => core.fuse(['a'], new Float64Array(2), new Float64Array(1), 1, 1, 1), /as many scores as ids/],
    [() => core.fuse('a', new Float64Array(1), new Float64Array(1), 1, 1, 1), /ids must be an array of strings/],
    [() => core.fuse([1], new Float64Array(1), new Float64Array(1), 1, 1, 1), /ids/],
    [() => core.fuse(['a'], new Float64Array(1), new Float64Array(1), 1, 1, 'x'), /lambda/],
    [() => core.orderHits(['a', 'b'], new Float64Array(1)), /as many scores as ids/],
  ]) assert.throws(call, message);
});

async function smallIndex(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-core-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'index.db');
  const store = await openStore({ path: file });
  const docs = Array.from({ length: 300 }, (_, n) => ({
    id: `d${n}`,
    vector: { indices: [1, 2 + (n % 5)], values: [Math.fround(0.5 + (n % 7) / 10), 1] },
    terms: { indices: [1, 2 + (n % 5)], counts: [1 + (n % 3), 1], length: 2 + (n % 3) },
  }));
  await store.upsert(docs);
  return { store, file };
}

const QUERY = { vector: { indices: [1, 3], values: [1, 0.5] }, terms: { indices: [1, 3], counts: [1, 1] } };

test('a source that throws or gives what is not asked fails the search with that error', () => {
  const request = {
    vectorTerms: Int32Array.of(1), vectorValues: Float64Array.of(1), countTerms: Int32Array.of(1), counts: Float64Array.of(1),
    scoring: 'hybrid', k: 5, lambda: 0.7, feedback: { documents: 2, terms: 3, weight: 0.2 }, explain: false,
    documents: 2, totalLength: 4, dead: new Uint8Array(0),
  };
  const row = core.encodeBatch({
    docs: Uint32Array.of(0, 1), vectorOffsets: Uint32Array.of(0, 1, 2), vectorTerms: Int32Array.of(1, 1),
    vectorValues: Float32Array.of(1, 2), countOffsets: Uint32Array.of(0, 1, 2), countTerms: Int32Array.of(1, 1),
    counts: Uint32Array.of(1, 2), lengths: Uint32Array.of(2, 2),
  }, (terms) => Uint32Array.from(terms, (_, j) => j + 7));
  const entries = row.entries.subarray(row.entryOffsets[0], row.entryOffsets[1]);
  const good = {
    term: () => [2, row.rows], document: () => [entries, 2], ids: (docs) => Array.from(docs, (d) => `d${d}`),
    terms: (numbers) => Int32Array.from(numbers, (n) => n - 6),
  };
  assert.deepEqual(core.search(request, good).map((h) => h.id), ['d1', 'd0']);
  const thrown = new RangeError('the disk went away');
  const cases = [
    [{ ...good, term: () => { throw thrown; } }, (e) => e === thrown],
    [{ ...good, document: () => { throw thrown; } }, (e) => e === thrown],
    [{ ...good, ids: () => { throw thrown; } }, (e) => e === thrown],
    [{ ...good, terms: () => { throw thrown; } }, (e) => e === thrown],
    [{ ...good, terms: () => new Int32Array(2) }, /one term per number/],
    [{ ...good, term: () => 'rows' }, /term\(\) must give null or \[df, \.\.\.rows\]/],
    [{ ...good, term: () => [2, 'not a row'] }, /posting row must be a Buffer/],
    [{ ...good, term: () => [2, Buffer.from('short')] }, /posting row/],
    [{ ...good, ids: () => ['only one'] }, /one id per document/],
    [{ ...good, ids: () => [1, 2] }, /an id must be a string/],
    [{ ...good, document: () => [Buffer.from([200]), 2] }, /entries are damaged/],
    [{ ...good, ids: undefined }, /ids must be a function/],
  ];
  for (const [source, expected] of cases) assert.throws(() => core.search(request, source), expected);
});

test("an add's rises of df list each distinct term with the number given and its postings", () => {
  // Terms with the high bit set (negative as Int32), numbers past 2^31, a term in one document's
  // vector and another's counts, and one in both lists of one document (one posting).
  const top = -0x7ffffff0;
  const encoded = core.encodeBatch({
    docs: Uint32Array.of(3, 9), vectorOffsets: Uint32Array.of(0, 2, 3), vectorTerms: Int32Array.of(5, top, 5),
    vectorValues: Float32Array.of(1, 2, 3), countOffsets: Uint32Array.of(0, 2, 3), countTerms: Int32Array.of(5, -1, 8),
    counts: Uint32Array.of(2, 1, 4), lengths: Uint32Array.of(3, 4),
  }, (terms) => Uint32Array.from(terms, (_, j) => 0xfffffff0 - j));
  const terms = Array.from(encoded.terms);
  assert.deepEqual(terms, [5, 8, top, -1]);
  assert.deepEqual(JSON.parse(encoded.dfRises), terms.map((term, j) => [term, 0xfffffff0 - j, encoded.postings[j]]));
  assert.deepEqual(Array.from(encoded.postings), [2, 1, 1, 1]);
});

// The chunks as one run: [the chunks one after another, their sizes joined by commas].
function run(parts) {
  return [Buffer.concat(parts), parts.map((part) => part.length).join(',')];
}

test('chunks given as one run rank as chunks given one by one; a run that is not the chunks asked for fails', () => {
  const n = 1000;
  const docs = Uint32Array.from({ length: n }, (_, d) => d);
  const row = core.encodeBatch({
    docs, vectorOffsets: Uint32Array.from({ length: n + 1 }, (_, j) => j), vectorTerms: new Int32Array(n).fill(1),
    vectorValues: Float32Array.from(docs, (d) => 0.1 + ((d * 37) % 101) / 10), countOffsets: new Uint32Array(n + 1),
    countTerms: new Int32Array(0), counts: new Uint32Array(0), lengths: new Uint32Array(n).fill(1),
  }, (terms) => Uint32Array.from(terms, (_, j) => j)).rows;
  const [directory, ...parts] = core.splitRow(row, 300);
  assert.ok(parts.length >= 4);
  const request = {
    vectorTerms: Int32Array.of(1), vectorValues: Float64Array.of(1), countTerms: new Int32Array(0), counts: new Float64Array(0),
    scoring: 'vesk', k: n, lambda: 0.7, feedback: null, explain: false, documents: n, totalLength: n, dead: new Uint8Array(0),
  };
  const source = (give) => ({
    term: () => [n, [directory, 0]],
    chunks: (first, count) => give(parts.slice(first, first + count), count),
    document: () => { throw new Error('not asked for'); },
    ids: (list) => Array.from(list, (d) => `d${d}`),
  });
  const counts = [];
  const expected = core.search(request, source((chunks, count) => { counts.push(count); return chunks; }));
  assert.equal(expected.length, n);
  assert.ok(counts.some((c) => c > 1), 'no run of several chunks was asked for');
  assert.deepEqual(core.search(request, source(run)), expected);
  // The last two chunks' boundary moved by a byte: runs that parse, chunks that do not fit the row.
  const moved = (chunks) => (chunks.length < 2 ? chunks : [...chunks.slice(0, -2), chunks.at(-2).subarray(0, -1),
    Buffer.concat([chunks.at(-2).subarray(-1), chunks.at(-1)])]);
  const sized = (chunks, sizes) => [Buffer.concat(chunks), sizes];
  const sizes = (chunks) => chunks.map((c) => c.length);
  const cases = [
    [(chunks) => [Buffer.concat(chunks).subarray(0, -1), run(chunks)[1]], /chunks\(\) must give the chunks asked for/],
    [(chunks) => [Buffer.concat([...chunks, Buffer.of(0)]), run(chunks)[1]], /chunks\(\) must give the chunks asked for/],
    [(chunks) => run(chunks.slice(1)), /chunks\(\) must give the chunks asked for/],
    [(chunks) => sized(chunks, `${sizes(chunks).join(',')},0`), /chunks\(\) must give the chunks asked for/],
    [(chunks) => sized(chunks, sizes(chunks).join(';')), /chunks\(\) must give the chunks asked for/],
    [(chunks) => sized(chunks, `${sizes(chunks).join(',')},`), /chunks\(\) must give the chunks asked for/],
    [(chunks) => sized(chunks, ` ${sizes(chunks).join(',')}`), /chunks\(\) must give the chunks asked for/],
    [(chunks) => sized(chunks, `0${'0'.repeat(10)}${sizes(chunks).join(',')}`), /chunks\(\) must give the chunks asked for/],
    [(chunks) => sized(chunks, sizes(chunks).map((s, i) => (i === 0 ? s + 2 ** 32 : s)).join(',')), /chunks\(\) must give the chunks asked for/],
    [(chunks) => [...chunks, chunks[0]], /chunks\(\) must give the chunks asked for/],
    [(chunks) => Buffer.concat(chunks), /chunks\(\) must give the chunks asked for/],
    [(chunks) => [run(chunks)[0].toString('latin1'), run(chunks)[1]], /a run of chunks must be a Buffer/],
    [(chunks) => run(moved(chunks)), /damaged/],
  ];
  for (const [give, message] of cases) assert.throws(() => core.search(request, source(give)), message, String(give));
});

test('a damaged posting row fails the search; the others still rank', async (t) => {
  const { store: first, file } = await smallIndex(t);
  assert.equal((await first.search(QUERY, { k: 5, scoring: 'vesk' })).length, 5);
  await first.close();
  const Database = require('better-sqlite3');
  const db = new Database(file);
  // The rows of the newest adds and the older ones are read alike: both tables are damaged.
  const tables = ['vesk_postings', 'vesk_fresh'];
  const blob = db.prepare(`SELECT postings FROM ${tables[0]} WHERE term = 3 UNION ALL SELECT postings FROM ${tables[1]} WHERE term = 3`).pluck().get();
  const damaged = Buffer.from(blob);
  damaged[damaged.length - 3] ^= 0xff;
  damaged[40] ^= 0x7f;
  for (const table of tables) {
    db.prepare(`UPDATE ${table} SET postings = ? WHERE term = 3`).run(damaged);
    db.prepare(`UPDATE ${table} SET postings = ? WHERE term = 4`).run(blob.subarray(0, 9));
  }
  db.close();
  const store = await openStore({ path: file, readOnly: true });
  for (const scoring of ['vesk', 'bm25', 'hybrid']) {
    await assert.rejects(store.search(QUERY, { k: 5, scoring }), /posting (row|block)/);
    await assert.rejects(store.search({ ...QUERY, vector: { indices: [4], values: [1] }, terms: { indices: [4], counts: [1] } },
      { k: 5, scoring }), /posting row/);
  }
  const other = { vector: { indices: [1, 2], values: [1, 1] }, terms: { indices: [1, 2], counts: [1, 1] } };
  assert.equal((await store.search(other, { k: 3, scoring: 'hybrid' })).length, 3);
  await store.close();
});
