'use strict';
// The SQLite store of an index (better-sqlite3): one file, no server.
//
// Tables (all named vesk_*, so the file may hold other tables too):
//   vesk_meta         format version, the number of documents and the sum of their lengths
//   vesk_documents    doc (row id), id, length in kept words, the doc's terms (int32 array)
//   vesk_postings     (term, doc) -> the vector's weight, the term's count (0 where absent) and
//                     the document's length (kept here so that BM25 reads one table)
//   vesk_frequencies  term -> df, the number of documents holding the term
//   vesk_texts        doc -> the text kept with the document, for those added with one
// A document's terms are the union of its vector's indices and its counted terms. Every
// upsert or remove is one transaction that keeps the counts exact.
//
// Concurrency and damage:
// - The file is in WAL mode: a search reads one consistent state and never waits for a writer.
// - A write takes the write lock first (BEGIN IMMEDIATE) and waits up to `busyTimeout` ms for it;
//   if it is still held the error names the process holding it where the system shows that.
// - Opening an existing index writes nothing (a read-only file or folder can be searched);
//   `readOnly` opens the file read-only.
// - The first write of an open store runs SQLite's quick check (b-tree pages, record formats,
//   free list) on files of up to QUICK_CHECK_BYTES and refuses a damaged file; a write or a
//   search that meets a damaged page anywhere reports the file as damaged.
const { DEFAULT_SCORING, DEFAULT_K, BM25_K1, BM25_B, HYBRID_LAMBDA, idf, compareHits } = require('./modes');
const { feedbackQuery } = require('./feedback');
const fs = require('node:fs');

const FORMAT = 3;
// How long a write waits for another connection's write lock, in milliseconds.
const BUSY_TIMEOUT = 60000;
// The largest file the first write checks whole (about a second's reading).
const QUICK_CHECK_BYTES = 256 * 1024 * 1024;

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
  CREATE TABLE IF NOT EXISTS vesk_texts (doc INTEGER PRIMARY KEY, text TEXT NOT NULL);
`;

class SqliteStore {
  #db;
  #path;
  #readOnly;
  #checked = false;
  #sql;
  #upsert;
  #remove;
  #rank;

  constructor(db, path, readOnly) {
    this.#db = db;
    this.#path = path;
    this.#readOnly = readOnly;
    const p = (text) => db.prepare(text);
    this.#sql = {
      meta: p('SELECT value FROM vesk_meta WHERE key = ?').pluck(),
      setMeta: p('INSERT INTO vesk_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value'),
      findDoc: p('SELECT doc, length, terms FROM vesk_documents WHERE id = ?'),
      docRow: p('SELECT length, terms FROM vesk_documents WHERE doc = ?'),
      count: p('SELECT count FROM vesk_postings WHERE term = ? AND doc = ?').pluck(),
      posting: p('SELECT weight, count, length FROM vesk_postings WHERE term = ? AND doc = ?'),
      setText: p('INSERT INTO vesk_texts (doc, text) VALUES (?, ?) ON CONFLICT (doc) DO UPDATE SET text = excluded.text'),
      deleteText: p('DELETE FROM vesk_texts WHERE doc = ?'),
      texts: p('SELECT doc, text FROM vesk_texts WHERE doc IN (SELECT value FROM json_each(?))').raw(),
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
        if (typeof doc.text === 'string') this.#sql.setText.run(row, doc.text);
        else if (old) this.#sql.deleteText.run(row);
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
    this.#rank = db.transaction((...args) => this.#rankNow(...args));
    this.#remove = db.transaction((ids) => {
      let removed = 0;
      let total = this.#meta('length');
      const dfChanges = new Map();
      for (const id of new Set(ids)) {
        const old = this.#sql.findDoc.get(id);
        if (!old) continue;
        this.#dropPostings(old.doc, old.terms, dfChanges);
        this.#sql.deleteDoc.run(old.doc);
        this.#sql.deleteText.run(old.doc);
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
    this.#write('add', () => this.#upsert.immediate(docs));
  }

  async remove(ids) {
    return this.#write('remove', () => this.#remove.immediate(ids));
  }

  async has(ids) {
    return this.#read(() => new Set(ids.length === 0 ? [] : this.#sql.present.all(JSON.stringify(ids))));
  }

  async count() {
    return this.#read(() => this.#meta('documents'));
  }

  // options.feedback: the settings of lib/search/feedback.js, or null for none.
  async search(query, { k = DEFAULT_K, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA, feedback = null, withText = false, explain = false }) {
    return this.#read(() => this.#rank(query, k, scoring, lambda, feedback, withText, explain));
  }

  #read(work) {
    try {
      return work();
    } catch (error) {
      throw this.#explainFailure(error, 'search');
    }
  }

  #write(what, work) {
    if (this.#readOnly) throw new Error(`${what}: the SQLite index ${this.#path} is open read-only`);
    try {
      if (!this.#checked) {
        this.#quickCheck();
        this.#checked = true;
      }
      return work();
    } catch (error) {
      throw this.#explainFailure(error, what);
    }
  }

  // Refuses a damaged file before the first write, where reading it whole is cheap.
  #quickCheck() {
    const pages = this.#db.pragma('page_count', { simple: true });
    const size = this.#db.pragma('page_size', { simple: true });
    if (pages * size > QUICK_CHECK_BYTES) return;
    const problems = this.#db.pragma('quick_check(5)', { simple: false }).map((row) => Object.values(row)[0]);
    if (problems.length !== 1 || problems[0] !== 'ok') {
      throw Object.assign(new Error(problems.join('; ')), { code: 'SQLITE_CORRUPT' });
    }
  }

  // The driver's error in terms of this index: who holds the lock, or that the file is damaged.
  #explainFailure(error, what) {
    const code = String(error?.code ?? '');
    if (code.startsWith('SQLITE_BUSY') || code.startsWith('SQLITE_LOCKED')) {
      const holder = lockHolder(this.#path);
      return new Error(`${what}: the SQLite index ${this.#path} is locked: ${holder}, and it was not released ` +
        `within ${this.#db.pragma('busy_timeout', { simple: true }) / 1000} s`, { cause: error });
    }
    if (code.startsWith('SQLITE_CORRUPT') || code.startsWith('SQLITE_NOTADB')) {
      return new Error(`${what}: the SQLite index ${this.#path} is damaged (${error.message}); nothing was changed. ` +
        'Index the documents again into a new file', { cause: error });
    }
    return error;
  }

  #rankNow(query, k, scoring, lambda, feedback, withText, explain) {
    const n = this.#meta('documents');
    if (n === 0) return [];
    const size = this.#sql.maxDoc.get() + 1;
    const ranking = { scoring, lambda, n, average: this.#meta('length') / n, vesk: null, bm25: null, words: [] };
    let final;
    if (scoring === 'vesk') {
      ranking.vesk = this.#vesk(query.vector, n, size, (t) => this.#sql.weights.all(t));
      final = ranking.vesk;
    } else {
      const words = [...new Set(query.terms.indices)].map((t) => [t, 1]);
      // In the hybrid the vesk part reads the query's postings; the BM25 part reuses them (the
      // query's words are its vector's indices), and SQLite scores the words that feedback adds.
      const read = new Map();
      const rows = scoring === 'bm25' ? () => undefined : (t) => read.get(t);
      if (scoring === 'hybrid') {
        ranking.vesk = this.#vesk(query.vector, n, size, (t) => read.get(t) ?? read.set(t, this.#sql.postings.all(t)).get(t));
      }
      const fuse = (bm25) => (scoring === 'hybrid' ? hybrid(ranking.vesk, bm25, lambda) : bm25);
      ranking.words = words;
      ranking.bm25 = this.#bm25(words, n, size, rows);
      final = fuse(ranking.bm25);
      if (feedback) {
        ranking.words = this.#feedbackWords(query.terms, final, feedback);
        ranking.bm25 = this.#bm25(ranking.words, n, size, rows);
        final = fuse(ranking.bm25);
      }
    }
    const hits = this.#top(final, k);
    const texts = withText ? new Map(this.#sql.texts.all(JSON.stringify(hits.map((h) => h.doc)))) : null;
    return hits.map(({ doc, id, score }) => {
      const hit = { id, score };
      if (texts?.has(doc)) hit.text = texts.get(doc);
      if (explain) hit.explain = this.#explain(doc, score, query.vector, ranking);
      return hit;
    });
  }

  // The weighted words of the BM25 part expanded from the best documents of the first ranking.
  #feedbackWords(terms, first, settings) {
    const best = this.#top(first, settings.documents).map(({ doc, score }) => {
      const { length, terms: blob } = this.#sql.docRow.get(doc);
      const counts = [];
      for (const term of blobTerms(blob)) counts.push([term, this.#sql.count.get(term, doc)]);
      return { score, counts, length };
    });
    return feedbackQuery(terms.indices, best, settings);
  }

  // What each part and each word gave the score of `doc`, with the same operations as the ranking.
  #explain(doc, score, vector, ranking) {
    const { scoring, lambda, n, average } = ranking;
    const vMax = scoring === 'hybrid' ? ranking.vesk.max() : 1;
    const bMax = scoring === 'hybrid' ? ranking.bm25.max() : 1;
    const scale = (x, max, weight) => (scoring === 'hybrid' ? (weight * x) / max : x);
    let veskPart = 0;
    let bm25Part = 0;
    if (scoring === 'vesk') veskPart = score;
    else if (scoring === 'bm25') bm25Part = score;
    else {
      const v = ranking.vesk.scores[doc];
      const b = ranking.bm25.scores[doc];
      if (v > 0) veskPart = (lambda * v) / vMax;
      if (b > 0) bm25Part = b / bMax;
    }
    // Each word once: the vector's words with their query weights, then the BM25 part's words.
    const words = new Map();
    if (ranking.vesk) {
      for (let j = 0; j < vector.indices.length; j++) {
        const df = this.#sql.df.get(vector.indices[j]);
        if (df === undefined) continue;
        const w = words.get(vector.indices[j]) ?? { vesk: [], bm25: null };
        w.vesk.push(idf(n, df) * vector.values[j]);
        words.set(vector.indices[j], w);
      }
    }
    for (const [term, weight] of ranking.words) {
      const w = words.get(term) ?? { vesk: [], bm25: null };
      w.bm25 = weight;
      words.set(term, w);
    }
    const explained = [];
    for (const [term, w] of words) {
      const posting = this.#sql.posting.get(term, doc);
      if (!posting) continue;
      let v = 0;
      if (posting.weight !== 0) for (const q of w.vesk) v += q * posting.weight;
      let b = 0;
      if (w.bm25 !== null && posting.count > 0) {
        b = w.bm25 * bm25Term(idf(n, this.#sql.df.get(term)), posting.count, posting.length, average);
      }
      explained.push({
        index: term >>> 0,
        weight: posting.weight,
        count: posting.count,
        vesk: scoring === 'bm25' ? 0 : scale(v, vMax, lambda),
        bm25: scoring === 'vesk' ? 0 : scale(b, bMax, 1),
      });
    }
    return { vesk: veskPart, bm25: bm25Part, words: explained };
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
        if (count !== 0) part.add(doc, weight * bm25Term(w, count, length, average));
      }
    }
    return part;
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

// One word's Okapi BM25 term for a document holding it `count` times, of `length` words.
function bm25Term(wordIdf, count, length, average) {
  const norm = average > 0 ? length / average : 0;
  return (wordIdf * count * (BM25_K1 + 1)) / (count + BM25_K1 * (1 - BM25_B + BM25_B * norm));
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

// Which process holds the write lock of the WAL-mode file `path`, as far as the system says
// (Linux lists POSIX locks in /proc/locks; the writer's is the byte at 120 of the -shm file).
function lockHolder(path) {
  const unknown = 'another connection is writing to it';
  try {
    const inode = fs.statSync(`${path}-shm`).ino;
    for (const line of fs.readFileSync('/proc/locks', 'utf8').split('\n')) {
      const f = line.trim().split(/\s+/);
      // "1: POSIX ADVISORY WRITE PID MAJ:MIN:INODE START END"
      if (f[1] !== 'POSIX' || f[3] !== 'WRITE' || f[6] !== '120' || !f[5]?.endsWith(`:${inode}`)) continue;
      const pid = Number(f[4]);
      if (pid === process.pid) return 'another connection of this process holds a write transaction on it';
      let command = '';
      try {
        command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ')
          .replace(/[\s\p{Cc}]+/gu, ' ').trim();
      } catch {
        // The process may be gone already, or not ours to read.
      }
      return `process ${pid}${command ? ` (${command.slice(0, 200)})` : ''} holds a write transaction on it`;
    }
  } catch {
    // No -shm file or no /proc/locks: nothing more to say.
  }
  return unknown;
}

// Opens the index in the SQLite file `path` (":memory:" for one held in memory), creating it when
// missing unless `readOnly`. Opening an existing index writes nothing.
async function openStore({ path, readOnly = false, busyTimeout = BUSY_TIMEOUT }) {
  const Database = loadDriver();
  let db;
  try {
    if (readOnly && path === ':memory:') throw new Error('an index held in memory cannot be opened read-only');
    db = new Database(path, { readonly: readOnly, fileMustExist: readOnly, timeout: busyTimeout });
    const hasMeta = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'vesk_meta'").get();
    if (!hasMeta) {
      if (readOnly) throw new Error('it holds no index');
      // A new index: WAL, so that searches never wait for a writer; the tables in one transaction.
      db.pragma('journal_mode = WAL');
      db.transaction(() => {
        db.exec(SCHEMA);
        db.prepare("INSERT OR IGNORE INTO vesk_meta (key, value) VALUES ('format', ?)").run(FORMAT);
      }).immediate();
    }
    const format = db.prepare("SELECT value FROM vesk_meta WHERE key = 'format'").pluck().get();
    if (format !== FORMAT) {
      throw new Error(`it holds an index of format ${format}; this version reads format ${FORMAT} ` +
        '(index the documents again into a new file)');
    }
    // 64 MiB of page cache: postings arrive in term order per document, scattered over the table.
    db.pragma('cache_size = -65536');
    return new SqliteStore(db, path, readOnly);
  } catch (error) {
    if (db && db.open) db.close();
    throw new Error(`Cannot open the SQLite index ${path}: ${error.message}`, { cause: error });
  }
}

module.exports = { openStore };
