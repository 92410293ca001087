'use strict';
// A searchable index of texts over one store. This front checks every input, turns texts into
// vectors and term counts (embedWholeWithTermsAsync, or embedWithTermsAsync for the first window
// only, in chunks bounded by their size), and hands them to the
// store, which keeps them and ranks them (lib/search/sqlite_store.js, lib/search/opensearch_store.js).
//
// A store is an object with these methods, all returning promises:
//   upsert(docs)            docs [{ id, vector: {indices, values}, terms: {indices, counts, length}, text }];
//                           an id already present is replaced; `text` (a string, or undefined
//                           for none) is kept as given and replaces or drops a kept one
//   remove(ids)             -> the number of ids that were present
//   has(ids)                -> Set of the ids present
//   count()                 -> the number of documents
//   search(query, options)  query { text, vector, terms }, options { k, scoring, lambda, feedback,
//                           withText, explain } (feedback: the settings of lib/search/feedback.js,
//                           or null; withText, explain: booleans)
//                           -> [{ id, score }], best first, ties by id ascending; with withText a
//                           hit with a kept text has `text`; with explain each hit has
//                           `explain: { vesk, bm25, words }`: the part of the score each mode
//                           gave (for "hybrid" the weighted, normalised parts that add up to the
//                           score; otherwise the mode's part, the other 0) and, for each word the
//                           ranking used that the document holds (the query's words, then those
//                           feedback added), { index (unsigned), weight (the document's vector
//                           value, 0 if none), count, vesk, bm25 (its share of each part) }
//
// The front checks every argument; a store trusts what the front hands it.
//   close()
const { SCORINGS, DEFAULT_SCORING, DEFAULT_K, HYBRID_LAMBDA } = require('./modes');
const { feedbackSettings } = require('./feedback');

const DEFAULT_STORE = 'sqlite:vesk-index.db';
// Text characters per embedding call: the native side plans its own model runs over a
// call's texts; a chunk only bounds the copy of the texts and the results held at once.
const CHUNK_CHARS = 16 * 1024 * 1024;

// How much of a document's text add({ keepText: true }) keeps, and the most a number may ask for.
const KEPT_TEXT_CHARACTERS = 65536;
const MAX_KEPT_TEXT_CHARACTERS = 1048576;

const STORE_FORMS = '"sqlite:PATH", ":memory:" or "opensearch:http://HOST:PORT/INDEX"';

const STORE_MODULES = { sqlite: './sqlite_store', opensearch: './opensearch_store' };

// Reads a store string into the kind of store and the settings its openStore takes.
function parseStore(store, client) {
  if (store === undefined || store === null) {
    if (client !== undefined && client !== null) {
      throw new Error('openIndex: a client is given but no store; use store "opensearch:INDEX" with a client');
    }
    store = DEFAULT_STORE;
  }
  if (typeof store !== 'string') throw new Error(`openIndex: store must be a string: ${STORE_FORMS}`);
  const hasClient = client !== undefined && client !== null;
  if (store === ':memory:' || store.startsWith('sqlite:')) {
    if (hasClient) throw new Error('openIndex: a client is only used by an OpenSearch store');
    const path = store === ':memory:' ? ':memory:' : store.slice('sqlite:'.length);
    if (path === '') throw new Error(`openIndex: the store "${store}" names no file`);
    return { kind: 'sqlite', spec: { path } };
  }
  if (store.startsWith('opensearch:')) {
    const rest = store.slice('opensearch:'.length);
    if (/^https?:\/\//i.test(rest)) {
      let url;
      try {
        url = new URL(rest);
      } catch {
        throw new Error(`openIndex: the store "${store}" holds no valid URL`);
      }
      const index = url.pathname.replace(/^\/+|\/+$/g, '');
      if (index === '' || index.includes('/') || url.search !== '' || url.hash !== '') {
        throw new Error(`openIndex: the store "${store}" must end in one index name: opensearch:http://HOST:PORT/INDEX`);
      }
      url.pathname = '/';
      const spec = { url: url.href.replace(/\/$/, ''), index: decodeURIComponent(index), client: hasClient ? client : undefined };
      return { kind: 'opensearch', spec };
    }
    if (!hasClient) {
      throw new Error(`openIndex: the store "${store}" needs a URL (opensearch:http://HOST:PORT/INDEX) or a client`);
    }
    if (rest === '' || rest.includes('/')) {
      throw new Error(`openIndex: the store "${store}" must name one index: opensearch:INDEX`);
    }
    return { kind: 'opensearch', spec: { url: undefined, index: rest, client } };
  }
  throw new Error(`openIndex: unknown store "${store}"; expected ${STORE_FORMS}`);
}

function checkVesk(vesk) {
  const ok = vesk !== null && typeof vesk === 'object' &&
    ['embedWholeWithTermsAsync', 'embedWithTermsAsync', 'termCounts'].every((m) => typeof vesk[m] === 'function');
  if (!ok) {
    throw new Error('openIndex: vesk must be a Vesk object (with embedWholeWithTermsAsync, embedWithTermsAsync and termCounts)');
  }
}

// onProgress of add over all its chunks: { done, total } at most every 100 ms, and once with
// done === total at the end.
function progressReporter(onProgress, total) {
  let last = -Infinity;
  return (done) => {
    const now = Date.now();
    if (done < total && now - last < 100) return;
    last = now;
    onProgress({ done, total });
  };
}

// A query's vector from its term counts: each distinct term, in order, with weight 1, as
// queryEmbed gives it.
function queryVector(terms) {
  return { indices: terms.indices, values: terms.indices.map(() => 1) };
}

function checkId(id, where) {
  if (typeof id !== 'string') throw new Error(`${where}: id must be a string, got ${describe(id)}`);
  // A lone surrogate would be stored as U+FFFD, so two distinct ids could become one.
  if (!id.isWellFormed()) throw new Error(`${where}: id ${JSON.stringify(id)} is not well-formed Unicode (lone surrogate)`);
}

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return typeof value;
}

function checkIds(ids, method) {
  if (!Array.isArray(ids)) throw new Error(`${method}: ids must be an array of strings, got ${describe(ids)}`);
  for (let n = 0; n < ids.length; n++) checkId(ids[n], `${method}: ids[${n}]`);
}

// The number of characters add() keeps of each text, or 0 for none, from its keepText option.
function keptCharacters(options) {
  if (options !== undefined && options !== null && typeof options !== 'object') {
    throw new Error(`add: options must be an object { keepText, wholeText, onProgress }, got ${describe(options)}`);
  }
  const keep = options?.keepText;
  if (keep === undefined || keep === false) return 0;
  if (keep === true) return KEPT_TEXT_CHARACTERS;
  if (!Number.isSafeInteger(keep) || keep < 1 || keep > MAX_KEPT_TEXT_CHARACTERS) {
    throw new Error(`add: keepText must be true, false or a whole number from 1 to ${MAX_KEPT_TEXT_CHARACTERS}, got ${String(keep)}`);
  }
  return keep;
}

// The first `limit` characters (code points) of `text`; a pair of surrogates is never split.
function firstCharacters(text, limit) {
  if (text.length <= limit) return text;
  let end = 0;
  for (let kept = 0; kept < limit && end < text.length; kept++) {
    const unit = text.charCodeAt(end);
    const pair = unit >= 0xd800 && unit <= 0xdbff && end + 1 < text.length &&
      (text.charCodeAt(end + 1) & 0xfc00) === 0xdc00;
    end += pair ? 2 : 1;
  }
  return text.slice(0, end);
}

const isInt32 = (x) => Number.isInteger(x) && x >= -0x80000000 && x <= 0x7fffffff;
const listLike = (x) => Array.isArray(x) || (ArrayBuffer.isView(x) && !(x instanceof DataView));

// A copy of a document's given vector and term counts, checked entry by entry: distinct 32-bit
// indices, values that are non-negative 32-bit floats (as embed gives them, so stores keep them
// exactly), whole counts of at least 1 and a whole length, both below 2^31.
function precomputed(doc, where) {
  const { vector, terms } = doc;
  if (vector === null || typeof vector !== 'object' || !listLike(vector.indices) || !listLike(vector.values) ||
      vector.indices.length !== vector.values.length) {
    throw new Error(`${where}: vector must be { indices, values } of equal length, as embed gives it`);
  }
  if (terms === null || typeof terms !== 'object' || !listLike(terms.indices) || !listLike(terms.counts) ||
      terms.indices.length !== terms.counts.length) {
    throw new Error(`${where}: terms must be { indices, counts, length } with as many counts as indices, as termCounts gives it`);
  }
  const copy = (list) => Array.from(list);
  const out = {
    vector: { indices: copy(vector.indices), values: copy(vector.values) },
    terms: { indices: copy(terms.indices), counts: copy(terms.counts), length: terms.length },
  };
  for (const [name, indices] of [['vector', out.vector.indices], ['terms', out.terms.indices]]) {
    const seen = new Set();
    for (const t of indices) {
      if (!isInt32(t)) throw new Error(`${where}: ${name} index ${String(t)} is not a 32-bit integer`);
      if (seen.has(t)) throw new Error(`${where}: ${name} index ${t} is given twice`);
      seen.add(t);
    }
  }
  for (const v of out.vector.values) {
    if (typeof v !== 'number' || !(v >= 0) || !Number.isFinite(v) || Math.fround(v) !== v) {
      throw new Error(`${where}: vector value ${String(v)} is not a finite non-negative 32-bit float`);
    }
  }
  for (const c of out.terms.counts) {
    if (!isInt32(c) || c < 1) throw new Error(`${where}: term count ${String(c)} is not a whole number from 1 to 2147483647`);
  }
  const { length } = out.terms;
  if (!isInt32(length) || length < 0) throw new Error(`${where}: terms.length ${String(length)} is not a whole number from 0 to 2147483647`);
  return out;
}

// Typed arrays carved out of a few shared buffers: the copies of many documents' lists then cost a
// few allocations, not four each.
class ListArena {
  #pools = new Map();

  // A new zeroed `Type` array of n elements.
  take(Type, n) {
    let pool = this.#pools.get(Type);
    if (pool === undefined || pool.used + n > pool.array.length) {
      pool = { array: new Type(Math.max(ARENA_ELEMENTS, n)), used: 0 };
      this.#pools.set(Type, pool);
    }
    return pool.array.subarray(pool.used, (pool.used += n));
  }
}
const ARENA_ELEMENTS = 65536;

// A set of 32-bit integers that empties in O(1): a slot holds a member while its stamp is the
// current one (open addressing, at most a quarter full).
let memberBits = 10;
let members = new Int32Array(1 << memberBits);
let stamps = new Uint32Array(1 << memberBits);
let stamp = 0;

// Whether the 32-bit integers hold one twice.
function hasRepeat(indices) {
  const n = indices.length;
  let ascending = true;
  for (let j = 1; j < n && ascending; j++) ascending = indices[j] > indices[j - 1];
  if (ascending) return false;
  if (4 * n > members.length) {
    while (4 * n > 1 << memberBits) memberBits++;
    members = new Int32Array(1 << memberBits);
    stamps = new Uint32Array(1 << memberBits);
    stamp = 0;
  }
  if (++stamp === 0xffffffff) {
    stamps.fill(0);
    stamp = 1;
  }
  const mask = members.length - 1;
  for (let j = 0; j < n; j++) {
    const t = indices[j];
    let slot = Math.imul(t, 0x9e3779b1) >>> (32 - memberBits);
    while (stamps[slot] === stamp) {
      if (members[slot] === t) return true;
      slot = (slot + 1) & mask;
    }
    stamps[slot] = stamp;
    members[slot] = t;
  }
  return false;
}

// What precomputed() gives for a document it accepts, as typed arrays from `arena`; null for a
// document it refuses (precomputed() then names the fault). One pass over each list, no sets.
function validCopy(doc, arena) {
  const { vector, terms } = doc;
  if (vector === null || typeof vector !== 'object' || terms === null || typeof terms !== 'object') return null;
  const { indices: vi, values: vv } = vector;
  const { indices: ti, counts: tc, length } = terms;
  if (!listLike(vi) || !listLike(vv) || vi.length !== vv.length || !listLike(ti) || !listLike(tc) ||
      ti.length !== tc.length || !isInt32(length) || length < 0) {
    return null;
  }
  const vectorIndices = arena.take(Int32Array, vi.length);
  const values = arena.take(Float32Array, vv.length);
  for (let j = 0; j < vi.length; j++) {
    const t = vi[j];
    const v = vv[j];
    if (typeof t !== 'number' || (t | 0) !== t || typeof v !== 'number' || !(v >= 0) || v === Infinity ||
        Math.fround(v) !== v) {
      return null;
    }
    vectorIndices[j] = t;
    values[j] = v;
  }
  const termIndices = arena.take(Int32Array, ti.length);
  const counts = arena.take(Uint32Array, tc.length);
  for (let j = 0; j < ti.length; j++) {
    const t = ti[j];
    const c = tc[j];
    if (typeof t !== 'number' || (t | 0) !== t || typeof c !== 'number' || (c | 0) !== c || c < 1) return null;
    termIndices[j] = t;
    counts[j] = c;
  }
  if (hasRepeat(vectorIndices) || hasRepeat(termIndices)) return null;
  return { vector: { indices: vectorIndices, values }, terms: { indices: termIndices, counts, length } };
}

function checkFlag(value, name) {
  if (value !== undefined && typeof value !== 'boolean') {
    throw new Error(`search: ${name} must be true or false, got ${String(value)}`);
  }
  return value === true;
}

class Index {
  #vesk;
  #store;
  #pending = new Set();
  #closed = false;
  #closing = null;

  constructor(vesk, store) {
    this.#vesk = vesk;
    this.#store = store;
  }

  // Runs one call against the store; close() waits for the calls in progress.
  async #run(method, work) {
    if (this.#closed) throw new Error(`${method}: the index is closed`);
    const call = work();
    this.#pending.add(call);
    try {
      return await call;
    } finally {
      this.#pending.delete(call);
    }
  }

  // docs: [{ id, text }] to embed, or [{ id, vector, terms }] made already (vector as embed
  // gives it, terms as termCounts gives it), or a mix.
  // options.wholeText (default true): a text's counts and vector cover all of it, the vector
  // made over overlapping windows of the encoder's length; false: both cover the encoder's
  // first window only, as embed does.
  async add(docs, options) {
    const keep = keptCharacters(options);
    const wholeText = options?.wholeText === undefined ? true : options.wholeText;
    if (typeof wholeText !== 'boolean') throw new Error(`add: wholeText must be true or false, got ${String(wholeText)}`);
    const onProgress = options?.onProgress;
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw new Error(`add: onProgress must be a function, got ${describe(onProgress)}`);
    }
    if (!Array.isArray(docs)) throw new Error(`add: documents must be an array of { id, text }, got ${describe(docs)}`);
    // Copied before the first await, so later changes by the caller do not reach the store. A
    // plain loop, so that holes in the array are seen too.
    const ids = new Array(docs.length);
    const given = new Array(docs.length);
    const toEmbed = [];
    const arena = new ListArena();
    for (let n = 0; n < docs.length; n++) {
      const doc = docs[n];
      if (doc === null || typeof doc !== 'object') {
        throw new Error(`add: document ${n} must be an object { id, text }, got ${describe(doc)}`);
      }
      checkId(doc.id, `add: document ${n}`);
      ids[n] = doc.id;
      const where = `add: document ${n} (id ${JSON.stringify(doc.id)})`;
      if (doc.vector !== undefined || doc.terms !== undefined) {
        if (doc.text !== undefined) throw new Error(`${where}: give either text or vector and terms, not both`);
        given[n] = validCopy(doc, arena) ?? precomputed(doc, where);
      } else if (typeof doc.text !== 'string') {
        throw new Error(`${where}: text must be a string, got ${describe(doc.text)}`);
      } else {
        toEmbed.push(n);
      }
    }
    const texts = toEmbed.map((n) => docs[n].text);
    const kept = keep > 0 ? texts.map((text) => firstCharacters(text, keep)) : null;
    return this.#run('add', async () => {
      const report = onProgress && progressReporter(onProgress, texts.length);
      if (ids.length === 0 || texts.length === 0) report?.(0);
      if (ids.length === 0) return;
      const counted = [];
      for (let start = 0; start < texts.length;) {
        let end = start + 1;
        for (let size = texts[start].length; end < texts.length && size + texts[end].length <= CHUNK_CHARS; end++) {
          size += texts[end].length;
        }
        const first = start;
        const callOptions = report ? { onProgress: ({ done }) => report(first + done) } : undefined;
        const chunk = texts.slice(start, end);
        counted.push(...await (wholeText
          ? this.#vesk.embedWholeWithTermsAsync(chunk, callOptions)
          : this.#vesk.embedWithTermsAsync(chunk, callOptions)));
        start = end;
      }
      toEmbed.forEach((n, j) => { given[n] = { vector: counted[j].vector, terms: counted[j].terms, text: kept?.[j] }; });
      await this.#store.upsert(ids.map((id, n) => ({ id, ...given[n] })));
    });
  }

  async search(text, options) {
    if (typeof text !== 'string') throw new Error(`search: the query must be a string, got ${describe(text)}`);
    if (options !== undefined && options !== null && typeof options !== 'object') {
      throw new Error(`search: options must be an object { k, scoring, lambda, feedback, withText, explain }, got ${describe(options)}`);
    }
    const { k = DEFAULT_K, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA, feedback: given } = options ?? {};
    const withText = checkFlag(options?.withText, 'withText');
    const explain = checkFlag(options?.explain, 'explain');
    if (!Number.isSafeInteger(k) || k < 1) throw new Error(`search: k must be a whole number of at least 1, got ${String(k)}`);
    if (!SCORINGS.includes(scoring)) {
      const known = SCORINGS.map((s) => `"${s}"`).join(', ');
      throw new Error(`search: unknown scoring ${JSON.stringify(scoring)}; expected one of ${known}`);
    }
    if (typeof lambda !== 'number' || !Number.isFinite(lambda) || lambda < 0) {
      throw new Error(`search: lambda must be a finite number of at least 0, got ${String(lambda)}`);
    }
    const feedback = feedbackSettings(given, scoring);
    return this.#run('search', async () => {
      const [terms] = this.#vesk.termCounts([text]);
      const vector = queryVector(terms);
      return this.#store.search({ text, vector, terms }, { k, scoring, lambda, feedback, withText, explain });
    });
  }

  async remove(ids) {
    checkIds(ids, 'remove');
    const copy = [...ids];
    return this.#run('remove', () => this.#store.remove(copy));
  }

  // Reorganises the stored index for faster searches (the SQLite store: every term's postings in
  // one row, the documents numbered so that those alike sit together, the file compacted;
  // OpenSearch: one segment). Rankings stay exactly the same.
  async optimize() {
    return this.#run('optimize', () => this.#store.optimize());
  }

  async has(ids) {
    checkIds(ids, 'has');
    const copy = [...ids];
    return this.#run('has', () => this.#store.has(copy));
  }

  async count() {
    return this.#run('count', () => this.#store.count());
  }

  // Waits for the calls in progress, then closes the store. Later calls reject; closing again
  // waits for the same close.
  async close() {
    if (!this.#closing) {
      this.#closed = true;
      this.#closing = Promise.allSettled([...this.#pending]).then(() => this.#store.close());
    }
    return this.#closing;
  }
}

// Opens (creating when missing, unless readOnly) the index in `store`; see parseStore for the
// forms of `store`. A read-only index (readOnly: true) refuses add and remove.
async function openIndex(options) {
  if (options === null || typeof options !== 'object') {
    throw new Error('openIndex: options must be an object { vesk, store, client, readOnly }');
  }
  const { vesk, store, client, readOnly = false } = options;
  checkVesk(vesk);
  if (typeof readOnly !== 'boolean') throw new Error(`openIndex: readOnly must be true or false, got ${String(readOnly)}`);
  const { kind, spec } = parseStore(store, client);
  // Only a file can be opened read-only; a server's permissions are its own.
  if (kind === 'sqlite') spec.readOnly = readOnly;
  const backend = await require(STORE_MODULES[kind]).openStore(spec);
  return new Index(vesk, backend);
}

module.exports = { openIndex, parseStore, queryVector, DEFAULT_STORE, KEPT_TEXT_CHARACTERS, MAX_KEPT_TEXT_CHARACTERS };
