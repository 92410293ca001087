'use strict';
// The SQLite store of an index (better-sqlite3): one file, no server.
//
// Tables (all named vesk_*, so the file may hold other tables too):
//   vesk_meta         format version, the number of documents and the sum of their lengths
//   vesk_documents    doc (row id), id, length in kept words, the doc's terms (int32 array)
//   vesk_postings     (term, doc) -> the vector's weight, the term's count (0 where absent) and
//                     the document's length (kept here so that BM25 reads one table)
//   vesk_frequencies  term -> df, the number of documents holding the term
// A document's terms are the union of its vector's indices and its counted terms. Every
// upsert or remove is one transaction that keeps the counts exact.
const { SCORINGS, BM25_K1, BM25_B, HYBRID_LAMBDA, idf, compareHits } = require('./modes');
const { feedbackQuery } = require('./feedback');

const FORMAT = 2;

let driverLoads = false;

function loadDriver() {
  let Database;
  try {
    Database = require('better-sqlite3');
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND') {
      throw new Error('The SQLite store needs the npm package better-sqlite3 (version 12): npm install better-sqlite3@12',
        { cause: error });
    }
    throw new Error(`The npm package better-sqlite3 could not be loaded: ${error.message}`, { cause: error });
  }
  // Its native part loads at the first database: one that was installed without its build step (or
  // for another Node.js) fails here, and rebuilding it is the remedy.
  if (!driverLoads) {
    try {
      new Database(':memory:').close();
    } catch (error) {
      throw new Error('The npm package better-sqlite3 is installed but its native part does not load ' +
        `(${String(error.message).split('\n')[0]}): npm rebuild better-sqlite3`, { cause: error });
    }
    driverLoads = true;
  }
  return Database;
}

const SCHEMA = `
  CREATE TABLE IF NOT EXISTS vesk_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS vesk_documents (
    doc INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    length INTEGER NOT NULL,
    terms BLOB NOT NULL
  );
  CREATE TABLE IF NOT EXISTS vesk_postings (
    term INTEGER NOT NULL,
    doc INTEGER NOT NULL,
    weight REAL NOT NULL,
    count INTEGER NOT NULL,
    length INTEGER NOT NULL,
    PRIMARY KEY (term, doc)
  ) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS vesk_frequencies (term INTEGER PRIMARY KEY, df INTEGER NOT NULL);
`;

class SqliteStore {
  #db;
  #sql;
  #upsert;
  #remove;
  #rank;

  constructor(db) {
    this.#db = db;
    const p = (text) => db.prepare(text);
    this.#sql = {
      meta: p('SELECT value FROM vesk_meta WHERE key = ?').pluck(),
      setMeta: p('INSERT INTO vesk_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value'),
      findDoc: p('SELECT doc, length, terms FROM vesk_documents WHERE id = ?'),
      docRow: p('SELECT length, terms FROM vesk_documents WHERE doc = ?'),
      count: p('SELECT count FROM vesk_postings WHERE term = ? AND doc = ?').pluck(),
      insertDoc: p('INSERT INTO vesk_documents (id, length, terms) VALUES (?, ?, ?)'),
      updateDoc: p('UPDATE vesk_documents SET length = ?, terms = ? WHERE doc = ?'),
      deleteDoc: p('DELETE FROM vesk_documents WHERE doc = ?'),
      insertPosting: p('INSERT INTO vesk_postings (term, doc, weight, count, length) VALUES (?, ?, ?, ?, ?)'),
      deletePosting: p('DELETE FROM vesk_postings WHERE term = ? AND doc = ?'),
      addDf: p(`INSERT INTO vesk_frequencies (term, df) VALUES (?, ?)
        ON CONFLICT (term) DO UPDATE SET df = df + excluded.df RETURNING df`).pluck(),
      deleteDf: p('DELETE FROM vesk_frequencies WHERE term = ?'),
      df: p('SELECT df FROM vesk_frequencies WHERE term = ?').pluck(),
      weights: p('SELECT doc, weight FROM vesk_postings WHERE term = ?').raw(),
      postings: p('SELECT doc, weight, count, length FROM vesk_postings WHERE term = ?').raw(),
      // One term's weighted BM25 contributions, computed as #bm25 computes them from the postings
      // (the same operations in the same order, in 64-bit floats), for terms not read already.
      bm25Term: p(`SELECT doc, $weight * (($idf * count * $k1plus1) / (count + $k1 * ($oneMinusB + $b * (CAST(length AS REAL) / $average))))
        FROM vesk_postings WHERE term = $term AND count > 0`).raw(),
      maxDoc: p('SELECT max(doc) FROM vesk_documents').pluck(),
      ids: p('SELECT doc, id FROM vesk_documents WHERE doc IN (SELECT value FROM json_each(?))').raw(),
      present: p('SELECT id FROM vesk_documents WHERE id IN (SELECT value FROM json_each(?))').pluck(),
    };
    this.#upsert = db.transaction((docs) => {
      let n = this.#meta('documents');
      let total = this.#meta('length');
      const dfChanges = new Map();
      for (const doc of docs) {
        const old = this.#sql.findDoc.get(doc.id);
        const entries = termEntries(doc);
        const terms = Buffer.from(Int32Array.from(entries.keys()).buffer);
        let row;
        if (old) {
          this.#dropPostings(old.doc, old.terms, dfChanges);
          this.#sql.updateDoc.run(doc.terms.length, terms, old.doc);
          total += doc.terms.length - old.length;
          row = old.doc;
        } else {
          row = this.#sql.insertDoc.run(doc.id, doc.terms.length, terms).lastInsertRowid;
          total += doc.terms.length;
          n += 1;
        }
        for (const [term, e] of entries) {
          this.#sql.insertPosting.run(term, row, e.weight, e.count, doc.terms.length);
          dfChanges.set(term, (dfChanges.get(term) ?? 0) + 1);
        }
      }
      this.#applyDf(dfChanges);
      this.#sql.setMeta.run('documents', n);
      this.#sql.setMeta.run('length', total);
    });
    // One read transaction, so that a writer in another process cannot change N or df midway.
    this.#rank = db.transaction((query, k, scoring, lambda, feedback) => this.#rankNow(query, k, scoring, lambda, feedback));
    this.#remove = db.transaction((ids) => {
      let removed = 0;
      let total = this.#meta('length');
      const dfChanges = new Map();
      for (const id of new Set(ids)) {
        const old = this.#sql.findDoc.get(id);
        if (!old) continue;
        this.#dropPostings(old.doc, old.terms, dfChanges);
        this.#sql.deleteDoc.run(old.doc);
        total -= old.length;
        removed += 1;
      }
      this.#applyDf(dfChanges);
      this.#sql.setMeta.run('documents', this.#meta('documents') - removed);
      this.#sql.setMeta.run('length', total);
      return removed;
    });
  }

  #meta(key) {
    return this.#sql.meta.get(key) ?? 0;
  }

  #dropPostings(doc, blob, dfChanges) {
    for (const term of blobTerms(blob)) {
      this.#sql.deletePosting.run(term, doc);
      dfChanges.set(term, (dfChanges.get(term) ?? 0) - 1);
    }
  }

  #applyDf(dfChanges) {
    for (const [term, change] of dfChanges) {
      if (change !== 0 && this.#sql.addDf.get(term, change) === 0) this.#sql.deleteDf.run(term);
    }
  }

  async upsert(docs) {
    docs.forEach(checkDoc);
    this.#upsert(docs);
  }

  async remove(ids) {
    return this.#remove(ids);
  }

  async has(ids) {
    return new Set(ids.length === 0 ? [] : this.#sql.present.all(JSON.stringify(ids)));
  }

  async count() {
    return this.#meta('documents');
  }

  // options.feedback: the settings of lib/search/feedback.js, or null for none.
  async search(query, { k, scoring, lambda = HYBRID_LAMBDA, feedback = null }) {
    if (!SCORINGS.includes(scoring)) throw new Error(`search: the SQLite store has no scoring ${JSON.stringify(scoring)}`);
    return this.#rank(query, k, scoring, lambda, feedback);
  }

  #rankNow(query, k, scoring, lambda, feedback) {
    const n = this.#meta('documents');
    if (n === 0) return [];
    const size = this.#sql.maxDoc.get() + 1;
    if (scoring === 'vesk') return this.#best(this.#vesk(query.vector, n, size, (t) => this.#sql.weights.all(t)), k);
    const words = [...new Set(query.terms.indices)].map((t) => [t, 1]);
    if (scoring === 'bm25') {
      const plain = this.#bm25(words, n, size, () => undefined);
      return this.#best(feedback ? this.#feedback(query.terms, plain, feedback, n, size, () => undefined) : plain, k);
    }
    // The vesk part reads the query's postings; the BM25 part reuses them (the query's words are
    // its vector's indices), and SQLite scores the words that feedback adds.
    const read = new Map();
    const vesk = this.#vesk(query.vector, n, size, (t) => read.get(t) ?? read.set(t, this.#sql.postings.all(t)).get(t));
    const first = hybrid(vesk, this.#bm25(words, n, size, (t) => read.get(t)), lambda);
    if (!feedback) return this.#best(first, k);
    return this.#best(hybrid(vesk, this.#feedback(query.terms, first, feedback, n, size, (t) => read.get(t)), lambda), k);
  }

  // The BM25 part of the query expanded from the best documents of the first ranking.
  #feedback(terms, first, settings, n, size, rows) {
    const best = this.#top(first, settings.documents).map(({ doc, score }) => {
      const { length, terms: blob } = this.#sql.docRow.get(doc);
      const counts = [];
      for (const term of blobTerms(blob)) counts.push([term, this.#sql.count.get(term, doc)]);
      return { score, counts, length };
    });
    return this.#bm25(feedbackQuery(terms.indices, best, settings), n, size, rows);
  }

  // Σ over the query's entries, in their order, of idf(t) · q_t · d_t; rows(t) gives [doc, weight, ...].
  #vesk(vector, n, size, rows) {
    const part = new Scores(size);
    for (let j = 0; j < vector.indices.length; j++) {
      const term = vector.indices[j];
      const df = this.#sql.df.get(term);
      if (df === undefined) continue;
      const w = idf(n, df) * vector.values[j];
      for (const [doc, weight] of rows(term)) {
        if (weight !== 0) part.add(doc, w * weight);
      }
    }
    return part;
  }

  // Okapi BM25 over the stored counts and lengths of weighted terms [[term, weight], ...], in
  // their order, each contribution times its weight. read(t) gives the postings [doc, weight,
  // count, length] already read for term t, if any; the others are computed by SQLite.
  #bm25(weighted, n, size, read) {
    const part = new Scores(size);
    const average = this.#meta('length') / n;
    for (const [term, weight] of weighted) {
      const df = this.#sql.df.get(term);
      if (df === undefined) continue;
      const w = idf(n, df);
      const rows = read(term);
      if (rows === undefined) {
        // No document has a count where the mean length is 0, so the query finds no row then.
        const values = { weight, idf: w, k1plus1: BM25_K1 + 1, k1: BM25_K1, oneMinusB: 1 - BM25_B, b: BM25_B, average, term };
        for (const [doc, x] of this.#sql.bm25Term.all(values)) part.add(doc, x);
        continue;
      }
      for (const [doc, , count, length] of rows) {
        if (count === 0) continue;
        const norm = average > 0 ? length / average : 0;
        part.add(doc, weight * ((w * count * (BM25_K1 + 1)) / (count + BM25_K1 * (1 - BM25_B + BM25_B * norm))));
      }
    }
    return part;
  }

  // The k best documents with a positive score, as [{ id, score }].
  #best(part, k) {
    return this.#top(part, k).map(({ id, score }) => ({ id, score }));
  }

  // The k best documents with a positive score, best first, ties by id: [{ doc, id, score }].
  #top({ scores, touched }, k) {
    const positive = touched.filter((doc) => scores[doc] > 0);
    let threshold = -Infinity;
    if (positive.length > k) {
      const heap = new MinHeap(k);
      for (const doc of positive) heap.offer(scores[doc]);
      threshold = heap.min();
    }
    // Every document scoring at least the k-th best score, ties included, then ordered by id.
    const candidates = positive.filter((doc) => scores[doc] >= threshold);
    const ids = new Map(this.#sql.ids.all(JSON.stringify(candidates)));
    return candidates
      .map((doc) => ({ doc, id: ids.get(doc), score: scores[doc] }))
      .sort(compareHits)
      .slice(0, k);
  }

  async close() {
    if (this.#db.open) this.#db.close();
  }
}

// Scores by document row id, and the rows that got one.
class Scores {
  constructor(size) {
    this.scores = new Float64Array(size);
    this.seen = new Uint8Array(size);
    this.touched = [];
  }

  add(doc, x) {
    if (!this.seen[doc]) {
      this.seen[doc] = 1;
      this.touched.push(doc);
    }
    this.scores[doc] += x;
  }

  // The best score, 0 when there is none above 0.
  max() {
    let best = 0;
    for (const doc of this.touched) if (this.scores[doc] > best) best = this.scores[doc];
    return best;
  }
}

// lambda · vesk / (the best vesk score) + bm25 / (the best bm25 score), over the documents with
// a positive score of either kind.
function hybrid(vesk, bm25, lambda) {
  const out = new Scores(vesk.scores.length);
  const vMax = vesk.max();
  const bMax = bm25.max();
  for (const doc of vesk.touched) if (vesk.scores[doc] > 0) out.add(doc, (lambda * vesk.scores[doc]) / vMax);
  for (const doc of bm25.touched) if (bm25.scores[doc] > 0) out.add(doc, bm25.scores[doc] / bMax);
  return out;
}

// A bounded min-heap of numbers: keeps the `size` largest offered.
class MinHeap {
  constructor(size) {
    this.size = size;
    this.items = [];
  }

  offer(x) {
    const a = this.items;
    if (a.length < this.size) {
      a.push(x);
      let i = a.length - 1;
      while (i > 0) {
        const parent = (i - 1) >> 1;
        if (a[parent] <= a[i]) break;
        [a[parent], a[i]] = [a[i], a[parent]];
        i = parent;
      }
    } else if (x > a[0]) {
      a[0] = x;
      let i = 0;
      for (;;) {
        const l = 2 * i + 1;
        const r = l + 1;
        let m = i;
        if (l < a.length && a[l] < a[m]) m = l;
        if (r < a.length && a[r] < a[m]) m = r;
        if (m === i) break;
        [a[m], a[i]] = [a[i], a[m]];
        i = m;
      }
    }
  }

  min() {
    return this.items[0];
  }
}

const isInt32 = (x) => Number.isInteger(x) && x >= -0x80000000 && x <= 0x7fffffff;

// What the module gives: int32 indices, finite values, whole counts, each list pairing entry by entry.
function checkDoc(doc, n) {
  const bad = (what) => new Error(`upsert: document ${n} (id ${JSON.stringify(doc.id)}): ${what}`);
  if (typeof doc.id !== 'string') throw new Error(`upsert: document ${n}: id must be a string`);
  const v = doc.vector;
  const t = doc.terms;
  if (!v || !Array.isArray(v.indices) || !Array.isArray(v.values) || v.indices.length !== v.values.length) {
    throw bad('vector must be { indices, values } of equal length');
  }
  if (!t || !Array.isArray(t.indices) || !Array.isArray(t.counts) || t.indices.length !== t.counts.length) {
    throw bad('terms must be { indices, counts, length } with as many counts as indices');
  }
  if (!v.indices.every(isInt32) || !t.indices.every(isInt32)) throw bad('indices must be 32-bit integers');
  if (!v.values.every(Number.isFinite)) throw bad('values must be finite numbers');
  if (!t.counts.every((c) => Number.isSafeInteger(c) && c >= 0)) throw bad('counts must be whole numbers');
  if (!Number.isSafeInteger(t.length) || t.length < 0) throw bad('length must be a whole number');
}

// term -> { weight, count } over the union of the vector's indices and the counted terms.
function termEntries(doc) {
  const entries = new Map();
  const { indices, values } = doc.vector;
  for (let j = 0; j < indices.length; j++) entries.set(indices[j], { weight: values[j], count: 0 });
  const { indices: terms, counts } = doc.terms;
  for (let j = 0; j < terms.length; j++) {
    const e = entries.get(terms[j]);
    if (e) e.count = counts[j];
    else entries.set(terms[j], { weight: 0, count: counts[j] });
  }
  return entries;
}

function blobTerms(blob) {
  return new Int32Array(blob.buffer, blob.byteOffset, blob.byteLength / 4);
}

// Opens the index in the SQLite file `path` (":memory:" for one held in memory), creating it when missing.
async function openStore({ path }) {
  const Database = loadDriver();
  let db;
  try {
    db = new Database(path);
    db.pragma('journal_mode = WAL');
    // 64 MiB of page cache: postings arrive in term order per document, scattered over the table.
    db.pragma('cache_size = -65536');
    const format = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'vesk_meta'").get() &&
      db.prepare("SELECT value FROM vesk_meta WHERE key = 'format'").pluck().get();
    if (format !== undefined && format !== FORMAT) {
      throw new Error(`it holds an index of format ${format}; this version reads format ${FORMAT} ` +
        '(index the documents again into a new file)');
    }
    db.exec(SCHEMA);
    db.prepare("INSERT OR IGNORE INTO vesk_meta (key, value) VALUES ('format', ?)").run(FORMAT);
    return new SqliteStore(db);
  } catch (error) {
    if (db && db.open) db.close();
    throw new Error(`Cannot open the SQLite index ${path}: ${error.message}`, { cause: error });
  }
}

module.exports = { openStore };
