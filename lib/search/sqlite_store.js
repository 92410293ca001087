'use strict';
// The SQLite store of an index (better-sqlite3): one file, no server.
//
// Tables (all named vesk_*, so the file may hold other tables too):
//   vesk_meta         format version, the number of documents, the sum of their lengths, the next
//                     document number and segment number, the number of dead documents, and a
//                     generation that every write moves on
//   vesk_documents    doc (a number never used twice), id, length in kept words, and the
//                     document's entries: its terms as their numbers in vesk_terms (ascending,
//                     as gaps) with their counts (0 where only the vector holds the term),
//                     Rice-coded (src/search/document_entries.h)
//   vesk_postings     (term, segment) -> the postings an add wrote for the term, in blocks of
//                     128 documents, each block's header bounding what it can add to a score:
//                     per posting the document number (as the gap to the previous one), the
//                     count and the document's length (packed in the block's widths) and the
//                     vector's weight (float32, absent where the vector lacks the term)
//                     (src/search/posting_row.h); a row
//                     longer than CHUNK_BYTES is kept as its directory (the blocks' headers) with
//                     its bodies in vesk_chunks from `chunk` on, so that a search reads only the
//                     chunks of the blocks it needs; `size` is the whole row's length
//   vesk_chunks       id -> a chunk of a split row's bodies (whole blocks), numbered in the order
//                     written, so that a row's chunks are consecutive and new ones go at the end
//   vesk_fresh        (segment, term) -> the rows of the newest adds (FRESH_SEGMENTS at most), in
//                     the same form, until they move to vesk_postings together
//   vesk_dead         the numbers of replaced and removed documents whose postings remain
//   vesk_terms        term -> its number (given in the order the index first met the terms, so
//                     that common terms get small numbers, and kept for the file's life) and df,
//                     the number of live documents holding the term (0 once none does)
//   vesk_texts        doc -> the text kept with the document, for those added with one
// A document's terms are the union of its vector's indices and its counted terms. Every
// upsert or remove is one transaction that keeps N, df and the total length exact.
//
// Segments: each add writes one posting row per term it holds, first into the fresh segments
// (appended at the end of their table, so that an add does not rewrite pages all over the
// terms' rows), which move every FRESH_SEGMENTS adds into vesk_postings, one row a term;
// postings are never changed in place. A term's rows are merged as they accumulate (the newest four when they are of about one
// size, so a term has O(log N) rows and each posting is rewritten O(log N) times),
// dropping dead documents; once the dead outnumber a quarter of the live, every term is merged
// and the dead list emptied, the live documents numbered again from 0. Searches skip dead documents.
//
// Ranking, the rows' encoding and their merging are the native search core's (src/search/): a
// search reads a term's rows, a document's entries and the ids of its hits through callbacks the
// core calls while it runs, all within one read transaction of this connection.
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
const { DEFAULT_SCORING, DEFAULT_K, HYBRID_LAMBDA } = require('./modes');
const { loadNative } = require('../native/load.js');
const fs = require('node:fs');

const FORMAT = 7;
// How long a write waits for another connection's write lock, in milliseconds.
const BUSY_TIMEOUT = 60000;
// The largest file the first write checks whole (about a second's reading).
const QUICK_CHECK_BYTES = 256 * 1024 * 1024;
// A new file's page size in bytes (SQLite's largest); a file keeps the size it was made with.
const PAGE_SIZE = 65536;
// The page cache of a connection that writes, and of one opened read-only, in KiB.
const WRITER_CACHE_KIB = 65536;
const READER_CACHE_KIB = 16384;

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
    chunk INTEGER,
    size INTEGER NOT NULL,
    PRIMARY KEY (term, segment)
  ) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS vesk_fresh (
    segment INTEGER NOT NULL,
    term INTEGER NOT NULL,
    postings BLOB NOT NULL,
    PRIMARY KEY (segment, term)
  ) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS vesk_dead (doc INTEGER PRIMARY KEY);
  CREATE TABLE IF NOT EXISTS vesk_terms (term INTEGER PRIMARY KEY, number INTEGER NOT NULL UNIQUE, df INTEGER NOT NULL);
  CREATE TABLE IF NOT EXISTS vesk_texts (doc INTEGER PRIMARY KEY, text TEXT NOT NULL);
  CREATE TABLE IF NOT EXISTS vesk_chunks (id INTEGER PRIMARY KEY, body BLOB NOT NULL);
`;

// How many rows of about one size a term's postings merge at once.
const MERGE_FACTOR = 4;
// How many adds keep their rows in the fresh segments before they move to the terms' rows: an add
// then writes at the end of a table instead of next to every term's rows.
const FRESH_SEGMENTS = 8;
// The most bytes of fresh rows a connection keeps in memory so as not to read them back.
const FRESH_CACHE_BYTES = 64 * 1024 * 1024;
// How many posting rows or chunks one INSERT statement writes.
const INSERT_ROWS = 64;
// Rows longer than this are split into chunks of whole blocks of at most this many bytes: many
// fit one page, and a search reads a few blocks of a long row without reading all of it.
const CHUNK_BYTES = 4000;
// The fewest dead documents that make an add or remove merge everything.
const MIN_DEAD_FOR_COMPACTION = 4096;
// How many terms' numbers a connection keeps in memory: the first it meets, mostly the common ones.
const KNOWN_NUMBERS = 1 << 18;

class SqliteStore {
  #db;
  #path;
  #readOnly;
  #checked = false;
  #dead = null;
  #deadGeneration = -1;
  #sql;
  // term -> [[segment, bytes], ...] of its rows, as of #rowsGeneration (kept in step by this
  // connection's own writes, dropped when another connection wrote or a write failed).
  #rowCache = new Map();
  #rowsGeneration = -1;
  // The rows this connection wrote to vesk_fresh since it last emptied it, as of #rowsGeneration:
  // { adds: [{ segment, terms, rows, rowOffsets }, ...] as encodeBatch gave them, bytes }, or null
  // when it may not know them all (another connection wrote, a write failed, too many bytes).
  #fresh = null;
  // Terms' numbers both ways, as this connection read or gave them. A kept number never changes,
  // so they stay true until a write fails (the numbers it gave were then not kept).
  #numberOf = new Map();
  #termOf = new Map();
  #upsert;
  #remove;
  #optimize;
  #rank;

  constructor(db, path, readOnly) {
    this.#db = db;
    this.#path = path;
    this.#readOnly = readOnly;
    const p = (text) => db.prepare(text);
    const utf8 = db.pragma('encoding', { simple: true }) === 'UTF-8';
    this.#sql = {
      meta: p('SELECT value FROM vesk_meta WHERE key = ?').pluck(),
      setMeta: p('INSERT INTO vesk_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value'),
      findDoc: p('SELECT doc, length, entries FROM vesk_documents WHERE id = ?'),
      // Ids bound as values (not JSON), so that any string matches as it was stored; nulls pad.
      findDocs: p(`SELECT id, doc, length, entries FROM vesk_documents WHERE id IN (${Array(INSERT_ROWS).fill('?').join(', ')})`),
      docRow: p('SELECT length, entries FROM vesk_documents WHERE doc = ?'),
      setText: p('INSERT INTO vesk_texts (doc, text) VALUES (?, ?) ON CONFLICT (doc) DO UPDATE SET text = excluded.text'),
      deleteText: p('DELETE FROM vesk_texts WHERE doc = ?'),
      texts: p('SELECT doc, text FROM vesk_texts WHERE doc IN (SELECT value FROM json_each(?))').raw(),
      insertDoc: p('INSERT INTO vesk_documents (doc, id, length, entries) VALUES (?, ?, ?, ?)'),
      insertManyDocs: p(`INSERT INTO vesk_documents (doc, id, length, entries) VALUES ${Array(INSERT_ROWS).fill('(?, ?, ?, ?)').join(', ')}`),
      deleteDoc: p('DELETE FROM vesk_documents WHERE doc = ?'),
      insertDead: p('INSERT OR IGNORE INTO vesk_dead (doc) VALUES (?)'),
      dead: p('SELECT doc FROM vesk_dead').pluck(),
      clearDead: p('DELETE FROM vesk_dead'),
      insertPostings: p('INSERT INTO vesk_postings (term, segment, postings, chunk, size) VALUES (?, ?, ?, ?, ?)'),
      insertManyPostings: p(`INSERT INTO vesk_postings (term, segment, postings, chunk, size) VALUES ${Array(INSERT_ROWS).fill('(?, ?, ?, ?, ?)').join(', ')}`),
      insertChunk: p('INSERT INTO vesk_chunks (id, body) VALUES (?, ?)'),
      insertManyChunks: p(`INSERT INTO vesk_chunks (id, body) VALUES ${Array(INSERT_ROWS).fill('(?, ?)').join(', ')}`),
      nextChunk: p('SELECT coalesce(max(id) + 1, 0) FROM vesk_chunks').pluck(),
      chunks: p('SELECT body FROM vesk_chunks WHERE id >= ? AND id < ? ORDER BY id').pluck(),
      chunk: p('SELECT body FROM vesk_chunks WHERE id = ?').pluck(),
      // A run of chunks as one value, their sizes ("3998,3971,...") and how many there were: one
      // Buffer for the run instead of one a chunk, each body copied once. A rowid range is
      // scanned in ascending order; the text operators keep a blob's bytes as they are only in a
      // UTF-8 file. A body that is not a blob (damage) is given as its bytes, which the row's
      // directory refuses.
      chunkRun: utf8 ? p(`SELECT CAST(group_concat(CAST(body AS BLOB), x'') AS BLOB), group_concat(length(CAST(body AS BLOB))),
        count(*) FROM vesk_chunks WHERE id >= ? AND id < ?`).raw() : null,
      deleteChunks: p('DELETE FROM vesk_chunks WHERE id >= ? AND id < ?'),
      insertFresh: p('INSERT INTO vesk_fresh (segment, term, postings) VALUES (?, ?, ?)'),
      insertManyFresh: p(`INSERT INTO vesk_fresh (segment, term, postings) VALUES ${Array(INSERT_ROWS).fill('(?, ?, ?)').join(', ')}`),
      allFresh: p('SELECT term, segment, postings FROM vesk_fresh ORDER BY term, segment').raw(),
      clearFresh: p('DELETE FROM vesk_fresh'),
      freshPostings: p('SELECT postings FROM vesk_fresh WHERE segment IN (SELECT value FROM json_each(?)) AND term = ? ORDER BY segment').pluck(),
      newestPostings: p('SELECT postings, chunk FROM vesk_postings WHERE term = ? AND segment >= ? ORDER BY segment').raw(),
      deleteNewest: p('DELETE FROM vesk_postings WHERE term = ? AND segment >= ?'),
      deleteTermPostings: p('DELETE FROM vesk_postings WHERE term = ?'),
      rowSizes: p('SELECT segment, size FROM vesk_postings WHERE term = ? ORDER BY segment').raw(),
      termPostings: p('SELECT postings, chunk FROM vesk_postings WHERE term = ? ORDER BY segment').raw(),
      allTerms: p('SELECT DISTINCT term FROM vesk_postings').pluck(),
      liveDocs: p('SELECT doc FROM vesk_documents ORDER BY doc').pluck(),
      liveEntries: p('SELECT doc, entries FROM vesk_documents ORDER BY doc').raw(),
      // Every term's change of df in one statement: [[term, number, delta], ...] as JSON; a term
      // the index did not hold yet is added with its number.
      addDfs: p(`INSERT INTO vesk_terms (term, number, df) SELECT value ->> 0, value ->> 1, value ->> 2 FROM json_each(?) WHERE true
        ON CONFLICT (term) DO UPDATE SET df = df + excluded.df`),
      df: p('SELECT df FROM vesk_terms WHERE term = ?').pluck(),
      // Terms and their numbers, both ways, for lists given as JSON.
      numbersOf: p('SELECT term, number FROM vesk_terms WHERE term IN (SELECT value FROM json_each(?))').raw(),
      termsOf: p('SELECT number, term FROM vesk_terms WHERE number IN (SELECT value FROM json_each(?))').raw(),
      nextNumber: p('SELECT coalesce(max(number) + 1, 0) FROM vesk_terms').pluck(),
      ids: p('SELECT doc, id FROM vesk_documents WHERE doc IN (SELECT value FROM json_each(?))').raw(),
      present: p('SELECT id FROM vesk_documents WHERE id IN (SELECT value FROM json_each(?))').pluck(),
    };
    this.#upsert = db.transaction((given) => {
      // An id given twice: the later document replaces the earlier, as two adds would.
      const last = new Map(given.map((doc, j) => [doc.id, j]));
      const docs = last.size === given.length ? given : given.filter((doc, j) => last.get(doc.id) === j);
      const change = this.#change();
      const numbers = new Uint32Array(docs.length);
      // The documents these replace, INSERT_ROWS ids a statement. An id with a lone surrogate
      // does not read back as it was given, so it is looked up alone.
      const olds = new Map();
      const wellFormed = docs.map((doc) => doc.id).filter((id) => id.isWellFormed());
      for (let i = 0; i < wellFormed.length; i += INSERT_ROWS) {
        const ids = wellFormed.slice(i, i + INSERT_ROWS);
        while (ids.length < INSERT_ROWS) ids.push(null);
        for (const row of this.#sql.findDocs.all(ids)) olds.set(row.id, row);
      }
      docs.forEach((doc, j) => {
        const old = doc.id.isWellFormed() ? olds.get(doc.id) : this.#sql.findDoc.get(doc.id);
        if (old) this.#kill(old, change);
        numbers[j] = change.nextDoc++;
      });
      let termNumbers = null;
      const encoded = core().encodeBatch(batchOf(docs, numbers), (terms) => (termNumbers = this.#numbersOf(terms, change)));
      const { entries, entryOffsets, terms, postings, rows, rowOffsets, dfRises } = encoded;
      // Each term's df rises by its postings: the documents of the add holding it.
      change.added = { terms, numbers: termNumbers, postings, rises: dfRises };
      const documents = inserter(this.#sql.insertManyDocs, this.#sql.insertDoc, 4);
      docs.forEach((doc, j) => {
        const length = doc.terms.length;
        documents.put(numbers[j], doc.id, length, entries.subarray(entryOffsets[j], entryOffsets[j + 1]));
        change.n += 1;
        change.total += length;
      });
      documents.end();
      docs.forEach((doc, j) => {
        if (typeof doc.text === 'string') this.#sql.setText.run(numbers[j], doc.text);
      });
      const segment = this.#meta('segments');
      this.#sql.setMeta.run('segments', segment + 1);
      // The add's rows go to the fresh segments, at the end of their table.
      const freshRows = inserter(this.#sql.insertManyFresh, this.#sql.insertFresh, 3);
      for (let t = 0; t < terms.length; t++) freshRows.put(segment, terms[t], rows.subarray(rowOffsets[t], rowOffsets[t + 1]));
      freshRows.end();
      if (this.#fresh !== null) {
        this.#fresh.adds.push({ segment, terms, rows, rowOffsets });
        this.#fresh.bytes += rows.length;
        if (this.#fresh.bytes > FRESH_CACHE_BYTES) this.#fresh = null;
      }
      if (segment + 1 - this.#meta('fresh_from') >= FRESH_SEGMENTS) this.#flushFresh(change, segment + 1);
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
    this.#optimize = db.transaction(() => {
      const change = this.#change();
      this.#flushFresh(change, this.#meta('segments'));
      // The live documents numbered again from 0 with those sharing terms next to each other:
      // a term's blocks then hold documents alike, and their bounds skip more of them.
      const live = this.#sql.liveEntries.all();
      const order = core().similarityOrder(live.map(([, entries]) => entries));
      const renumber = new Int32Array(change.nextDoc).fill(-1);
      order.forEach((j, i) => { renumber[live[j][0]] = i; });
      const dead = change.deadMask();
      for (const term of this.#sql.allTerms.all()) this.#mergeAll(term, dead, renumber, change, true);
      this.#moveDocuments(renumber);
      this.#sql.clearDead.run();
      change.deadCount = 0;
      change.nextDoc = live.length;
      this.#finish(change);
    });
  }

  #meta(key) {
    return this.#sql.meta.get(key) ?? 0;
  }

  // What one write changes, gathered until #finish stores it.
  #change() {
    if (this.#meta('generation') !== this.#rowsGeneration) {
      this.#rowCache.clear();
      this.#fresh = null;
    }
    const dead = this.#deadSet();
    const killed = [];
    let mask = null;
    return {
      n: this.#meta('documents'),
      total: this.#meta('length'),
      nextDoc: this.#meta('next_doc'),
      nextChunk: this.#sql.nextChunk.get(),
      nextNumber: null,
      deadCount: this.#meta('dead'),
      // term -> change of df; term -> its number; number -> documents killed holding it.
      // The terms of an add's documents: { terms, numbers, postings } (parallel lists) and rises
      // (those lists as the JSON addDfs reads), or null.
      added: null,
      df: new Map(),
      numbers: new Map(),
      killedNumbers: new Map(),
      killed,
      // A byte per document number, 1 for the dead ones, those this write killed included.
      deadMask: () => {
        if (mask === null || mask.killed !== killed.length) {
          let size = dead.length;
          for (const doc of killed) size = Math.max(size, doc + 1);
          mask = { bytes: new Uint8Array(size), killed: killed.length };
          mask.bytes.set(dead);
          for (const doc of killed) mask.bytes[doc] = 1;
        }
        return mask.bytes;
      },
    };
  }

  // The numbers of `terms` (an Int32Array), new terms numbered on from the largest (the index's
  // terms get them in #finish); one statement for those this connection does not know.
  #numbersOf(terms, change) {
    const out = new Uint32Array(terms.length);
    const missing = [];
    terms.forEach((term, j) => {
      const number = this.#numberOf.get(term);
      if (number === undefined) missing.push(j);
      else out[j] = number;
    });
    if (missing.length > 0) {
      const found = new Map(this.#sql.numbersOf.all(JSON.stringify(missing.map((j) => terms[j]))));
      change.nextNumber ??= this.#sql.nextNumber.get();
      for (const j of missing) {
        out[j] = found.get(terms[j]) ?? change.nextNumber++;
        this.#know(terms[j], out[j]);
      }
    }
    return out;
  }

  // number -> term for `numbers` (distinct); one statement for those this connection does not
  // know. A number no term has is damage.
  #termsOf(numbers) {
    const out = new Map();
    const missing = [];
    for (const number of numbers) {
      const term = this.#termOf.get(number);
      if (term === undefined) missing.push(number);
      else out.set(number, term);
    }
    if (missing.length > 0) {
      const found = this.#sql.termsOf.all(JSON.stringify(missing));
      if (found.length !== missing.length) throw damaged('a document holds a term number the index lacks');
      for (const [number, term] of found) {
        out.set(number, term);
        this.#know(term, number);
      }
    }
    return out;
  }

  #know(term, number) {
    if (this.#numberOf.size >= KNOWN_NUMBERS) return;
    this.#numberOf.set(term, number);
    this.#termOf.set(number, term);
  }

  // A replaced or removed document: its row and text go, its postings stay until merged away.
  #kill(old, change) {
    const killed = change.killedNumbers;
    for (const number of core().decodeEntries(old.entries).terms) killed.set(number, (killed.get(number) ?? 0) + 1);
    this.#sql.deleteDoc.run(old.doc);
    this.#sql.deleteText.run(old.doc);
    this.#sql.insertDead.run(old.doc);
    change.killed.push(old.doc);
    change.deadCount += 1;
    change.n -= 1;
    change.total -= old.length;
  }

  #finish(change) {
    const { added } = change;
    if (change.killedNumbers.size === 0) {
      // Only new documents: every change is a rise, as the encoder listed them.
      this.#sql.addDfs.run(added?.rises ?? '[]');
    } else {
      for (let t = 0; t < (added?.terms.length ?? 0); t++) {
        change.df.set(added.terms[t], (change.df.get(added.terms[t]) ?? 0) + added.postings[t]);
        change.numbers.set(added.terms[t], added.numbers[t]);
      }
      for (const [number, term] of this.#termsOf(change.killedNumbers.keys())) {
        change.df.set(term, (change.df.get(term) ?? 0) - change.killedNumbers.get(number));
        change.numbers.set(term, number);
      }
      const deltas = [...change.df].filter(([, delta]) => delta !== 0).map(([term, delta]) => [term, change.numbers.get(term), delta]);
      this.#sql.addDfs.run(JSON.stringify(deltas));
    }
    if (change.deadCount > Math.max(MIN_DEAD_FOR_COMPACTION, change.n / 4)) {
      // The live documents are numbered again from 0 in their order, so that a search's arrays
      // stay as large as the index, however many documents were replaced.
      this.#flushFresh(change, this.#meta('segments'));
      const renumber = new Int32Array(change.nextDoc).fill(-1);
      const live = this.#sql.liveDocs.all();
      live.forEach((doc, j) => { renumber[doc] = j; });
      const dead = change.deadMask();
      for (const term of this.#sql.allTerms.all()) this.#mergeAll(term, dead, renumber, change);
      this.#moveDocuments(renumber);
      this.#sql.clearDead.run();
      change.deadCount = 0;
      change.nextDoc = live.length;
    }
    this.#sql.setMeta.run('documents', change.n);
    this.#sql.setMeta.run('length', change.total);
    this.#sql.setMeta.run('next_doc', change.nextDoc);
    this.#sql.setMeta.run('dead', change.deadCount);
    const generation = this.#meta('generation') + 1;
    this.#sql.setMeta.run('generation', generation);
    this.#rowsGeneration = generation;
  }

  // Moves the fresh segments' rows into the terms' rows: one row a term (without the dead), then
  // the term's newest rows merge as they would after any add. `segments` is the next segment.
  #flushFresh(change, segments) {
    const { terms, firsts, rows: merged, offsets } = this.#mergedFresh(change);
    const rows = this.#rowWriter(change);
    for (let g = 0; g < terms.length; g++) {
      const row = merged.subarray(offsets[g], offsets[g + 1]);
      if (row.length > 0) this.#settle(terms[g], firsts[g], row, change, rows);
    }
    rows.end();
    this.#sql.clearFresh.run();
    this.#fresh = { adds: [], bytes: 0 };
    this.#sql.setMeta.run('fresh_from', segments);
  }

  // Each term's fresh rows as one row without the dead, all in one call: { terms, firsts (the
  // first segment holding the term), rows, offsets (term g's row is rows[offsets[g] ..
  // offsets[g + 1]), empty when none of it is live) }. From the adds this connection wrote when it
  // knows them all (terms in the order they first came), else read (in term order).
  #mergedFresh(change) {
    const merge = (work) => {
      try {
        return work();
      } catch (error) {
        throw Object.assign(damaged(`a fresh posting row: ${error.message}`), { cause: error });
      }
    };
    if (this.#fresh !== null) {
      const { adds } = this.#fresh;
      const merged = merge(() => core().mergeAdds(adds, change.deadMask()));
      return { ...merged, firsts: Array.from(merged.firsts, (a) => adds[a].segment) };
    }
    const byTerm = new Map();
    for (const [term, segment, row] of this.#sql.allFresh.all()) {
      const held = byTerm.get(term);
      if (held === undefined) byTerm.set(term, [segment, [row]]);
      else held[1].push(row);
    }
    const terms = [];
    const firsts = [];
    const blobs = [];
    const ends = new Uint32Array(byTerm.size);
    for (const [term, [first, held]] of byTerm) {
      ends[terms.length] = blobs.push(...held);
      terms.push(term);
      firsts.push(first);
    }
    const { rows, offsets } = merge(() => core().mergeGroups(blobs, ends, change.deadMask()));
    return { terms, firsts, rows, offsets };
  }

  // The term's rows as the cache holds them, read when it holds none.
  #rowsOf(term) {
    let rows = this.#rowCache.get(term);
    if (rows === undefined) this.#rowCache.set(term, (rows = this.#sql.rowSizes.all(term)));
    return rows;
  }

  // Adds `row` as the term's newest row, from `segment` on, then merges the term's newest
  // MERGE_FACTOR rows into one while the oldest of them is less than MERGE_FACTOR times the newest
  // (rows of about one size), so that rows grow by a factor with each merge and a term keeps
  // O(MERGE_FACTOR · log N) rows. Only the last row is written (through `writer`): the rows it
  // merged never reach the file.
  #settle(term, segment, row, change, writer) {
    const rows = this.#rowsOf(term);
    rows.push([segment, row.length]);
    let newest = row;
    while (rows.length >= MERGE_FACTOR && rows[rows.length - MERGE_FACTOR][1] < MERGE_FACTOR * rows[rows.length - 1][1]) {
      const group = rows.splice(rows.length - MERGE_FACTOR, MERGE_FACTOR);
      // The group is the term's newest rows: those stored from its first segment on, and the
      // newest one unless a merge left none.
      const stored = this.#sql.newestPostings.all(term, group[0][0]);
      const whole = this.#wholeRows(stored);
      if (newest !== null) whole.push(newest);
      newest = core().mergeRows(whole, change.deadMask());
      this.#deleteChunks(stored);
      this.#sql.deleteNewest.run(term, group[0][0]);
      if (newest !== null) rows.push([group[0][0], newest.byteLength]);
    }
    if (newest !== null) writer.put(term, rows[rows.length - 1][0], newest);
  }

  // Numbers the documents' and texts' rows again, document d as renumber[d] (those numbered -1
  // are gone already): written again in their new order through a table of the connection's
  // own, so that each goes in at the end of its table and no two rows meet on the way.
  #moveDocuments(renumber) {
    this.#db.exec('CREATE TEMP TABLE IF NOT EXISTS vesk_renumber (doc INTEGER PRIMARY KEY, new INTEGER NOT NULL)');
    this.#db.exec('DELETE FROM temp.vesk_renumber');
    this.#db.prepare('INSERT INTO temp.vesk_renumber (doc, new) SELECT key, value FROM json_each(?) WHERE value >= 0')
      .run(JSON.stringify(Array.from(renumber)));
    for (const [table, columns] of [['vesk_documents', 'id, length, entries'], ['vesk_texts', 'text']]) {
      this.#db.exec(`CREATE TEMP TABLE vesk_moved AS SELECT r.new AS doc, ${columns} FROM main.${table} t
        JOIN temp.vesk_renumber r ON r.doc = t.doc;
        DELETE FROM main.${table};
        INSERT INTO main.${table} (doc, ${columns}) SELECT doc, ${columns} FROM temp.vesk_moved ORDER BY doc;
        DROP TABLE temp.vesk_moved;`);
    }
    this.#db.exec('DELETE FROM temp.vesk_renumber');
  }

  // Merges all the term's rows into one without dead documents.
  #mergeAll(term, dead, renumber, change, reorder = false) {
    const rows = this.#sql.rowSizes.all(term);
    this.#rowCache.delete(term);
    const stored = this.#sql.termPostings.all(term);
    const merged = core().mergeRows(this.#wholeRows(stored), dead, renumber, reorder);
    this.#deleteChunks(stored);
    this.#sql.deleteTermPostings.run(term);
    if (merged !== null) {
      const writer = this.#rowWriter(change);
      writer.put(term, rows[0][0], merged);
      writer.end();
    }
  }

  // Writes posting rows, many to a statement, splitting the long ones into chunks numbered on
  // from change.nextChunk: put(term, segment, row) for each, then end().
  #rowWriter(change) {
    const rows = inserter(this.#sql.insertManyPostings, this.#sql.insertPostings, 5);
    const chunks = inserter(this.#sql.insertManyChunks, this.#sql.insertChunk, 2);
    return {
      put(term, segment, row) {
        if (row.length <= CHUNK_BYTES) {
          rows.put(term, segment, row, null, row.length);
        } else {
          const [directory, ...parts] = core().splitRow(row, CHUNK_BYTES);
          rows.put(term, segment, directory, change.nextChunk, row.length);
          for (const part of parts) chunks.put(change.nextChunk++, part);
        }
      },
      end() {
        chunks.end();
        rows.end();
      },
    };
  }

  // Stored rows ([postings, chunk] as read) as whole rows, a split one joined with its chunks.
  #wholeRows(stored) {
    return stored.map(([postings, chunk]) => {
      if (chunk === null) return postings;
      const count = chunksOf(postings);
      const parts = this.#sql.chunks.all(chunk, chunk + count);
      if (parts.length !== count) throw damaged('a posting row has lost chunks');
      return Buffer.concat([postings.subarray(0, ROW_FRAME + 20 * postings.readUInt32LE(4)), ...parts]);
    });
  }

  // Deletes the chunks of the split ones of stored rows.
  #deleteChunks(stored) {
    for (const [postings, chunk] of stored) {
      if (chunk !== null) this.#sql.deleteChunks.run(chunk, chunk + chunksOf(postings));
    }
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

  // Merges every term's rows into one, without the removed documents, the documents numbered
  // again so that those alike sit together (search/document_order.h), then compacts the file;
  // the rankings stay the same.
  async optimize() {
    this.#write('optimize', () => {
      this.#optimize.immediate();
      // The pages the old rows took go back to the file system (a transaction of its own, as
      // atomic as any; a failure here leaves the optimized index as it was committed).
      this.#db.exec('VACUUM');
    });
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
      this.#rowCache.clear();
      this.#fresh = null;
      this.#rowsGeneration = -1;
      this.#numberOf.clear();
      this.#termOf.clear();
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
    const sql = this.#sql;
    const fresh = [];
    for (let s = this.#meta('fresh_from'), end = this.#meta('segments'); s < end; s++) fresh.push(s);
    const freshList = JSON.stringify(fresh);
    const hits = core().search({
      vectorTerms: Int32Array.from(query.vector.indices),
      vectorValues: Float64Array.from(query.vector.values),
      countTerms: Int32Array.from(query.terms.indices),
      counts: Float64Array.from(query.terms.counts),
      scoring, k, lambda, feedback, explain,
      documents: n,
      totalLength: this.#meta('length'),
      dead: this.#deadSet(),
    }, {
      term(t) {
        const df = sql.df.get(t);
        if (!df) return null;
        const rows = [df];
        for (const [postings, chunk] of sql.termPostings.all(t)) rows.push(chunk === null ? postings : [postings, chunk]);
        return fresh.length === 0 ? rows : [...rows, ...sql.freshPostings.all(freshList, t)];
      },
      chunks(first, count) {
        if (count === 1) {
          const body = sql.chunk.get(first);
          if (body === undefined) throw damaged('a posting row has lost chunks');
          // A body that is not a blob (damage) is given as its text's bytes, which the row refuses.
          return [Buffer.isBuffer(body) ? body : Buffer.from(String(body))];
        }
        if (sql.chunkRun !== null) {
          const [run, sizes, found] = sql.chunkRun.get(first, first + count);
          if (found !== count) throw damaged('a posting row has lost chunks');
          return [run, sizes];
        }
        const parts = sql.chunks.all(first, first + count);
        if (parts.length !== count) throw damaged('a posting row has lost chunks');
        return parts;
      },
      document(doc) {
        const row = sql.docRow.get(doc);
        return [row.entries, row.length];
      },
      terms: (numbers) => {
        const found = this.#termsOf(numbers);
        return Int32Array.from(numbers, (number) => found.get(number));
      },
      ids(docs) {
        const found = new Map(sql.ids.all(JSON.stringify(Array.from(docs))));
        return Array.from(docs, (doc) => found.get(doc));
      },
    });
    const texts = withText ? new Map(sql.texts.all(JSON.stringify(hits.map((h) => h.doc)))) : null;
    return hits.map(({ doc, id, score, explain: explained }) => {
      const hit = { id, score };
      if (texts?.has(doc)) hit.text = texts.get(doc);
      if (explain) hit.explain = explained;
      return hit;
    });
  }

  async close() {
    if (this.#db.open) this.#db.close();
  }
}

const core = () => loadNative().searchCore;

// The bytes of a posting row's frame (postings, blocks, first document), before its 20-byte
// block headers (src/search/posting_row.h).
const ROW_FRAME = 12;

// The number of chunks of a split row, from its directory (src/search/posting_row.h).
function chunksOf(directory) {
  if (directory.length < ROW_FRAME) throw damaged('a posting row is damaged');
  const at = ROW_FRAME + 20 * directory.readUInt32LE(4);
  if (at + 4 > directory.length) throw damaged('a posting row is damaged');
  return directory.readUInt32LE(at);
}

// Inserts rows of `width` values, INSERT_ROWS to a statement (`many`) and the rest one by one
// (`one`): put(...values) for each row, then end().
function inserter(many, one, width) {
  const values = [];
  return {
    put(...row) {
      values.push(...row);
      if (values.length === width * INSERT_ROWS) {
        many.run(values);
        values.length = 0;
      }
    },
    end() {
      for (let i = 0; i < values.length; i += width) one.run(...values.slice(i, i + width));
      values.length = 0;
    },
  };
}

// An error that reports the file as damaged.
function damaged(message) {
  return Object.assign(new Error(message), { code: 'SQLITE_CORRUPT' });
}

// The documents of an add as the flat lists the native encoder reads.
function batchOf(docs, numbers) {
  let vectorSize = 0;
  let countSize = 0;
  for (const doc of docs) {
    vectorSize += doc.vector.indices.length;
    countSize += doc.terms.indices.length;
  }
  const batch = {
    docs: numbers,
    vectorOffsets: new Uint32Array(docs.length + 1),
    vectorTerms: new Int32Array(vectorSize),
    vectorValues: new Float32Array(vectorSize),
    countOffsets: new Uint32Array(docs.length + 1),
    countTerms: new Int32Array(countSize),
    counts: new Uint32Array(countSize),
    lengths: new Uint32Array(docs.length),
  };
  let v = 0;
  let c = 0;
  docs.forEach((doc, j) => {
    batch.vectorTerms.set(doc.vector.indices, v);
    batch.vectorValues.set(doc.vector.values, v);
    v += doc.vector.indices.length;
    batch.vectorOffsets[j + 1] = v;
    batch.countTerms.set(doc.terms.indices, c);
    batch.counts.set(doc.terms.counts, c);
    c += doc.terms.indices.length;
    batch.countOffsets[j + 1] = c;
    batch.lengths[j] = doc.terms.length;
  });
  return batch;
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
      // A new index: 64 KiB pages, so that a common word's long rows are read in few steps; WAL,
      // so that searches never wait for a writer; the tables in one transaction.
      db.pragma(`page_size = ${PAGE_SIZE}`);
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
    // A writer's page cache is large: postings arrive in term order per document, scattered over
    // the table. A reader's is small: a search reads each row once, and keeps it while it ranks.
    db.pragma(`cache_size = ${readOnly ? -READER_CACHE_KIB : -WRITER_CACHE_KIB}`);
    return new SqliteStore(db, path, readOnly);
  } catch (error) {
    if (db && db.open) db.close();
    throw new Error(`Cannot open the SQLite index ${path}: ${error.message}`, { cause: error });
  }
}

module.exports = { openStore };
