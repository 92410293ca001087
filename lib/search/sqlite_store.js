'use strict';
// The SQLite store of an index (better-sqlite3): one file, no server.
//
// Tables (all named vesk_*, so the file may hold other tables too):
//   vesk_meta         format version, the number of documents, the sum of their lengths, the next
//                     document number and segment number, the number of dead documents, and a
//                     generation that every write moves on
//   vesk_documents    doc (a number never used twice), id, length in kept words, and the
//                     document's entries (int32 terms, float32 weights, varint counts)
//   vesk_postings     (term, segment) -> the postings an add wrote for the term: the weights
//                     (float32, 0 where the vector lacks the term), then per posting the document
//                     number (ascending, as the gap to the previous one), the count (0 where
//                     absent) and the document's length, as varints
//   vesk_dead         the numbers of replaced and removed documents whose postings remain
//   vesk_frequencies  term -> df, the number of live documents holding the term
//   vesk_texts        doc -> the text kept with the document, for those added with one
// A document's terms are the union of its vector's indices and its counted terms. Every
// upsert or remove is one transaction that keeps N, df and the total length exact.
//
// Segments: each add writes one posting row per term it holds; postings are never changed in
// place. A term's rows are merged as they accumulate (the newest four when they are of about one
// size, so a term has O(log N) rows and each posting is rewritten O(log N) times),
// dropping dead documents; once the dead outnumber a quarter of the live, every term is merged
// and the dead list emptied, the live documents numbered again from 0. Searches skip dead documents.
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
const { DEFAULT_SCORING, DEFAULT_K, BM25_K1, BM25_B, HYBRID_LAMBDA, idf, queryWords, compareHits } = require('./modes');
const { feedbackQuery } = require('./feedback');
const fs = require('node:fs');

const FORMAT = 4;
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
    entries BLOB NOT NULL
  );
  CREATE TABLE IF NOT EXISTS vesk_postings (
    term INTEGER NOT NULL,
    segment INTEGER NOT NULL,
    postings BLOB NOT NULL,
    PRIMARY KEY (term, segment)
  ) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS vesk_dead (doc INTEGER PRIMARY KEY);
  CREATE TABLE IF NOT EXISTS vesk_frequencies (term INTEGER PRIMARY KEY, df INTEGER NOT NULL);
  CREATE TABLE IF NOT EXISTS vesk_texts (doc INTEGER PRIMARY KEY, text TEXT NOT NULL);
`;

// How many rows of about one size a term's postings merge at once.
const MERGE_FACTOR = 4;
// The fewest dead documents that make an add or remove merge everything.
const MIN_DEAD_FOR_COMPACTION = 4096;

class SqliteStore {
  #db;
  #path;
  #readOnly;
  #checked = false;
  #dead = null;
  #deadGeneration = -1;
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
      findDoc: p('SELECT doc, length, entries FROM vesk_documents WHERE id = ?'),
      docRow: p('SELECT length, entries FROM vesk_documents WHERE doc = ?'),
      setText: p('INSERT INTO vesk_texts (doc, text) VALUES (?, ?) ON CONFLICT (doc) DO UPDATE SET text = excluded.text'),
      deleteText: p('DELETE FROM vesk_texts WHERE doc = ?'),
      texts: p('SELECT doc, text FROM vesk_texts WHERE doc IN (SELECT value FROM json_each(?))').raw(),
      insertDoc: p('INSERT INTO vesk_documents (doc, id, length, entries) VALUES (?, ?, ?, ?)'),
      deleteDoc: p('DELETE FROM vesk_documents WHERE doc = ?'),
      insertDead: p('INSERT OR IGNORE INTO vesk_dead (doc) VALUES (?)'),
      dead: p('SELECT doc FROM vesk_dead').pluck(),
      clearDead: p('DELETE FROM vesk_dead'),
      insertPostings: p('INSERT INTO vesk_postings (term, segment, postings) VALUES (?, ?, ?)'),
      deletePostings: p('DELETE FROM vesk_postings WHERE term = ? AND segment = ?'),
      rowSizes: p('SELECT segment, length(postings) FROM vesk_postings WHERE term = ? ORDER BY segment').raw(),
      postingsOf: p('SELECT postings FROM vesk_postings WHERE term = ? AND segment = ?').pluck(),
      termPostings: p('SELECT postings FROM vesk_postings WHERE term = ? ORDER BY segment').pluck(),
      allTerms: p('SELECT DISTINCT term FROM vesk_postings').pluck(),
      liveDocs: p('SELECT doc FROM vesk_documents ORDER BY doc').pluck(),
      // Only ever to a smaller number, in ascending order, so no two rows meet.
      moveDoc: p('UPDATE vesk_documents SET doc = ? WHERE doc = ?'),
      moveText: p('UPDATE vesk_texts SET doc = ? WHERE doc = ?'),
      addDf: p(`INSERT INTO vesk_frequencies (term, df) VALUES (?, ?)
        ON CONFLICT (term) DO UPDATE SET df = df + excluded.df RETURNING df`).pluck(),
      deleteDf: p('DELETE FROM vesk_frequencies WHERE term = ?'),
      df: p('SELECT df FROM vesk_frequencies WHERE term = ?').pluck(),
      ids: p('SELECT doc, id FROM vesk_documents WHERE doc IN (SELECT value FROM json_each(?))').raw(),
      present: p('SELECT id FROM vesk_documents WHERE id IN (SELECT value FROM json_each(?))').pluck(),
    };
    this.#upsert = db.transaction((docs) => {
      const change = this.#change();
      const lists = new Map();
      for (const doc of docs) {
        const old = this.#sql.findDoc.get(doc.id);
        if (old) this.#kill(old, change);
        const row = change.nextDoc++;
        const { terms, weights, counts } = termEntries(doc);
        const length = doc.terms.length;
        this.#sql.insertDoc.run(row, doc.id, length, encodeEntries(terms, weights, counts));
        change.n += 1;
        change.total += length;
        if (typeof doc.text === 'string') this.#sql.setText.run(row, doc.text);
        for (let j = 0; j < terms.length; j++) {
          let list = lists.get(terms[j]);
          if (!list) lists.set(terms[j], (list = { docs: [], weights: [], counts: [], lengths: [] }));
          list.docs.push(row);
          list.weights.push(weights[j]);
          list.counts.push(counts[j]);
          list.lengths.push(length);
          change.df.set(terms[j], (change.df.get(terms[j]) ?? 0) + 1);
        }
      }
      const segment = this.#meta('segments');
      this.#sql.setMeta.run('segments', segment + 1);
      for (const [term, list] of lists) {
        this.#sql.insertPostings.run(term, segment, encodePostings(list.docs, list.weights, list.counts, list.lengths));
        this.#mergeNewest(term, change.isDead);
      }
      this.#finish(change);
    });
    // One read transaction, so that a writer in another process cannot change N or df midway.
    this.#rank = db.transaction((...args) => this.#rankNow(...args));
    this.#remove = db.transaction((ids) => {
      const change = this.#change();
      let removed = 0;
      for (const id of new Set(ids)) {
        const old = this.#sql.findDoc.get(id);
        if (!old) continue;
        this.#kill(old, change);
        removed += 1;
      }
      this.#finish(change);
      return removed;
    });
  }

  #meta(key) {
    return this.#sql.meta.get(key) ?? 0;
  }

  // What one write changes, gathered until #finish stores it.
  #change() {
    const dead = this.#deadSet();
    const killed = new Set();
    return {
      n: this.#meta('documents'),
      total: this.#meta('length'),
      nextDoc: this.#meta('next_doc'),
      deadCount: this.#meta('dead'),
      df: new Map(),
      killed,
      isDead: (doc) => (doc < dead.length && dead[doc] === 1) || killed.has(doc),
    };
  }

  // A replaced or removed document: its row and text go, its postings stay until merged away.
  #kill(old, change) {
    for (const term of decodeEntries(old.entries).terms) change.df.set(term, (change.df.get(term) ?? 0) - 1);
    this.#sql.deleteDoc.run(old.doc);
    this.#sql.deleteText.run(old.doc);
    this.#sql.insertDead.run(old.doc);
    change.killed.add(old.doc);
    change.deadCount += 1;
    change.n -= 1;
    change.total -= old.length;
  }

  #finish(change) {
    for (const [term, delta] of change.df) {
      if (delta !== 0 && this.#sql.addDf.get(term, delta) === 0) this.#sql.deleteDf.run(term);
    }
    if (change.deadCount > Math.max(MIN_DEAD_FOR_COMPACTION, change.n / 4)) {
      // The live documents are numbered again from 0 in their order, so that a search's arrays
      // stay as large as the index, however many documents were replaced.
      const renumber = new Int32Array(change.nextDoc).fill(-1);
      const live = this.#sql.liveDocs.all();
      live.forEach((doc, j) => { renumber[doc] = j; });
      for (const term of this.#sql.allTerms.all()) this.#mergeAll(term, change.isDead, renumber);
      for (const doc of live) {
        if (renumber[doc] === doc) continue;
        this.#sql.moveDoc.run(renumber[doc], doc);
        this.#sql.moveText.run(renumber[doc], doc);
      }
      this.#sql.clearDead.run();
      change.deadCount = 0;
      change.nextDoc = live.length;
    }
    this.#sql.setMeta.run('documents', change.n);
    this.#sql.setMeta.run('length', change.total);
    this.#sql.setMeta.run('next_doc', change.nextDoc);
    this.#sql.setMeta.run('dead', change.deadCount);
    this.#sql.setMeta.run('generation', this.#meta('generation') + 1);
  }

  // Merges the term's newest MERGE_FACTOR rows into one while the oldest of them is less than
  // MERGE_FACTOR times the newest (rows of about one size), so that rows grow by a factor with
  // each merge and a term keeps O(MERGE_FACTOR · log N) rows.
  #mergeNewest(term, isDead) {
    const rows = this.#sql.rowSizes.all(term);
    while (rows.length >= MERGE_FACTOR && rows[rows.length - MERGE_FACTOR][1] < MERGE_FACTOR * rows[rows.length - 1][1]) {
      const group = rows.splice(rows.length - MERGE_FACTOR, MERGE_FACTOR);
      const merged = mergePostings(group.map(([segment]) => this.#sql.postingsOf.get(term, segment)), isDead);
      for (const [segment] of group) this.#sql.deletePostings.run(term, segment);
      if (merged !== null) {
        this.#sql.insertPostings.run(term, group[0][0], merged);
        rows.push([group[0][0], merged.byteLength]);
      }
    }
  }

  // Merges all the term's rows into one without dead documents.
  #mergeAll(term, isDead, renumber) {
    const rows = this.#sql.rowSizes.all(term);
    const merged = mergePostings(this.#sql.termPostings.all(term), isDead, renumber);
    for (const [segment] of rows) this.#sql.deletePostings.run(term, segment);
    if (merged !== null) this.#sql.insertPostings.run(term, rows[0][0], merged);
  }

  // The dead documents as a byte per document number (1 for dead), read again only when the
  // index changed since.
  #deadSet() {
    const generation = this.#meta('generation');
    if (this.#dead === null || this.#deadGeneration !== generation) {
      const dead = new Uint8Array(this.#meta('next_doc'));
      for (const doc of this.#sql.dead.all()) if (doc < dead.length) dead[doc] = 1;
      this.#dead = dead;
      this.#deadGeneration = generation;
    }
    return this.#dead;
  }

  async upsert(docs) {
    this.#write('add', () => this.#upsert.immediate(docs));
  }

  async remove(ids) {
    return this.#write('remove', () => this.#remove.immediate(ids));
  }

  async has(ids) {
    return this.#read('has', () => new Set(ids.length === 0 ? [] : this.#sql.present.all(JSON.stringify(ids))));
  }

  async count() {
    return this.#read('count', () => this.#meta('documents'));
  }

  // options.feedback: the settings of lib/search/feedback.js, or null for none.
  async search(query, { k = DEFAULT_K, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA, feedback = null, withText = false, explain = false }) {
    return this.#read('search', () => this.#rank(query, k, scoring, lambda, feedback, withText, explain));
  }

  #read(what, work) {
    try {
      return work();
    } catch (error) {
      throw this.#explainFailure(error, what);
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
      throw Object.assign(new Error(problems.join('; ').replace(/\s+/g, ' ')), { code: 'SQLITE_CORRUPT' });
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
    const dead = this.#deadSet();
    const size = dead.length;
    const read = new Map();
    const postings = (t) => read.get(t) ?? read.set(t, this.#sql.termPostings.all(t).map(decodePostings)).get(t);
    const ranking = { scoring, lambda, n, average: this.#meta('length') / n, vesk: null, bm25: null, words: [] };
    let final;
    if (scoring === 'vesk') {
      ranking.vesk = this.#vesk(query.vector, n, size, postings, dead);
      final = ranking.vesk;
    } else {
      const words = queryWords(query.terms);
      if (scoring === 'hybrid') ranking.vesk = this.#vesk(query.vector, n, size, postings, dead);
      const fuse = (bm25) => (scoring === 'hybrid' ? hybrid(ranking.vesk, bm25, lambda) : bm25);
      ranking.words = words;
      ranking.bm25 = this.#bm25(words, n, size, postings, dead, ranking.average);
      final = fuse(ranking.bm25);
      if (feedback) {
        ranking.words = this.#feedbackWords(query.terms, final, feedback);
        ranking.bm25 = this.#bm25(ranking.words, n, size, postings, dead, ranking.average);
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

  // The document's entries: term -> { weight, count }, in stored order, and its length.
  #entries(doc) {
    const { length, entries } = this.#sql.docRow.get(doc);
    const { terms, weights, counts } = decodeEntries(entries);
    const byTerm = new Map();
    for (let j = 0; j < terms.length; j++) byTerm.set(terms[j], { weight: weights[j], count: counts[j] });
    return { length, byTerm };
  }

  // The weighted words of the BM25 part expanded from the best documents of the first ranking.
  #feedbackWords(terms, first, settings) {
    const best = this.#top(first, settings.documents).map(({ doc, score }) => {
      const { length, byTerm } = this.#entries(doc);
      return { score, counts: [...byTerm].map(([term, e]) => [term, e.count]), length };
    });
    return feedbackQuery(queryWords(terms), best, settings);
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
    const { length, byTerm } = this.#entries(doc);
    const explained = [];
    for (const [term, w] of words) {
      const entry = byTerm.get(term);
      if (!entry) continue;
      let v = 0;
      if (entry.weight !== 0) for (const q of w.vesk) v += q * entry.weight;
      let b = 0;
      if (w.bm25 !== null && entry.count > 0) {
        b = w.bm25 * bm25Term(idf(n, this.#sql.df.get(term)), entry.count, length, average);
      }
      explained.push({
        index: term >>> 0,
        weight: entry.weight,
        count: entry.count,
        vesk: scoring === 'bm25' ? 0 : scale(v, vMax, lambda),
        bm25: scoring === 'vesk' ? 0 : scale(b, bMax, 1),
      });
    }
    return { vesk: veskPart, bm25: bm25Part, words: explained };
  }

  // Σ over the query's entries, in their order, of idf(t) · q_t · d_t over the live documents.
  #vesk(vector, n, size, postings, dead) {
    const part = new Scores(size);
    for (let j = 0; j < vector.indices.length; j++) {
      const term = vector.indices[j];
      const df = this.#sql.df.get(term);
      if (df === undefined) continue;
      const w = idf(n, df) * vector.values[j];
      for (const p of postings(term)) {
        for (let i = 0; i < p.docs.length; i++) {
          if (p.weights[i] !== 0 && dead[p.docs[i]] !== 1) part.add(p.docs[i], w * p.weights[i]);
        }
      }
    }
    return part;
  }

  // Okapi BM25 over the stored counts and lengths of weighted terms [[term, weight], ...], in
  // their order, each contribution times its weight, over the live documents.
  #bm25(weighted, n, size, postings, dead, average) {
    const part = new Scores(size);
    for (const [term, weight] of weighted) {
      const df = this.#sql.df.get(term);
      if (df === undefined) continue;
      const w = idf(n, df);
      for (const p of postings(term)) {
        for (let i = 0; i < p.docs.length; i++) {
          if (p.counts[i] !== 0 && dead[p.docs[i]] !== 1) part.add(p.docs[i], weight * bm25Term(w, p.counts[i], p.lengths[i], average));
        }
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

// The document's entries over the union of its vector's indices and its counted terms, in that
// order: terms, weights (0 where the vector lacks the term), counts (0 where not counted).
function termEntries(doc) {
  const at = new Map();
  const terms = [];
  const weights = [];
  const counts = [];
  const { indices, values } = doc.vector;
  for (let j = 0; j < indices.length; j++) {
    at.set(indices[j], terms.length);
    terms.push(indices[j]);
    weights.push(values[j]);
    counts.push(0);
  }
  const { indices: counted, counts: given } = doc.terms;
  for (let j = 0; j < counted.length; j++) {
    const e = at.get(counted[j]);
    if (e !== undefined) {
      counts[e] = given[j];
    } else {
      terms.push(counted[j]);
      weights.push(0);
      counts.push(given[j]);
    }
  }
  return { terms, weights, counts };
}

// Unsigned LEB128 varints (values below 2^32).
function varintBytes(x) {
  let n = 1;
  while (x >= 0x80) {
    x = Math.floor(x / 128);
    n += 1;
  }
  return n;
}

function putVarint(bytes, at, x) {
  while (x >= 0x80) {
    bytes[at++] = (x & 0x7f) | 0x80;
    x = Math.floor(x / 128);
  }
  bytes[at++] = x;
  return at;
}

// A blob of a uint32 count, `fixed` 4-byte columns, then `varying` columns as varints, row by row.
function encodeRows(fixed, varying) {
  const rows = (fixed[0] ?? varying[0])[1].length;
  let size = 4 + 4 * rows * fixed.length;
  for (let r = 0; r < rows; r++) for (const values of varying) size += varintBytes(values[r]);
  const buffer = new ArrayBuffer(size);
  new Uint32Array(buffer, 0, 1)[0] = rows;
  fixed.forEach(([Type, values], c) => new Type(buffer, 4 + c * 4 * rows, rows).set(values));
  const bytes = new Uint8Array(buffer);
  let at = 4 + 4 * rows * fixed.length;
  for (let r = 0; r < rows; r++) for (const values of varying) at = putVarint(bytes, at, values[r]);
  return Buffer.from(buffer);
}

function decodeRows(blob, fixedTypes, varyingCount) {
  const bytes = blob.byteOffset % 4 === 0 ? blob : Buffer.from(Uint8Array.from(blob).buffer);
  const rows = bytes.readUInt32LE(0);
  const fixed = fixedTypes.map((Type, c) => new Type(bytes.buffer, bytes.byteOffset + 4 + c * 4 * rows, rows));
  const varying = Array.from({ length: varyingCount }, () => new Int32Array(rows));
  let at = 4 + 4 * rows * fixedTypes.length;
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < varyingCount; c++) {
      // Values below 2^28 in shifts (the usual one or two bytes first); a fifth byte by product.
      let byte = bytes[at++];
      let x = byte & 0x7f;
      for (let shift = 7; byte & 0x80; shift += 7) {
        byte = bytes[at++];
        x = shift < 28 ? x | ((byte & 0x7f) << shift) : x + (byte & 0x7f) * 2 ** shift;
      }
      varying[c][r] = x;
    }
  }
  return [...fixed, ...varying];
}

// A document's entries: int32 terms and float32 weights, then the counts as varints.
function encodeEntries(terms, weights, counts) {
  return encodeRows([[Int32Array, terms], [Float32Array, weights]], [counts]);
}

function decodeEntries(blob) {
  const [terms, weights, counts] = decodeRows(blob, [Int32Array, Float32Array], 1);
  return { terms, weights, counts };
}

// A row of postings: float32 weights, then per posting the gap to the previous document number
// (the first number itself), the count and the document's length, as varints.
function encodePostings(docs, weights, counts, lengths) {
  const gaps = docs.map((doc, i) => (i === 0 ? doc : doc - docs[i - 1]));
  return encodeRows([[Float32Array, weights]], [gaps, counts, lengths]);
}

function decodePostings(blob) {
  const [weights, docs, counts, lengths] = decodeRows(blob, [Float32Array], 3);
  for (let i = 1; i < docs.length; i++) docs[i] += docs[i - 1];
  return { docs, weights, counts, lengths };
}

// One row of postings from rows in ascending document order, without the dead documents; null
// when none is left.
// `renumber`, when given, maps each live document's number to its new one.
function mergePostings(blobs, isDead, renumber = null) {
  const out = { docs: [], weights: [], counts: [], lengths: [] };
  for (const blob of blobs) {
    const p = decodePostings(blob);
    for (let i = 0; i < p.docs.length; i++) {
      if (isDead(p.docs[i])) continue;
      out.docs.push(renumber ? renumber[p.docs[i]] : p.docs[i]);
      out.weights.push(p.weights[i]);
      out.counts.push(p.counts[i]);
      out.lengths.push(p.lengths[i]);
    }
  }
  return out.docs.length === 0 ? null : encodePostings(out.docs, out.weights, out.counts, out.lengths);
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
