'use strict';
// A searchable index of texts over one store. This front checks every input, turns texts into
// vectors and term counts (embedWithTermsAsync, in chunks bounded by their size), and hands them to the
// store, which keeps them and ranks them (lib/search/sqlite_store.js, lib/search/opensearch_store.js).
//
// A store is an object with these methods, all returning promises:
//   upsert(docs)            docs [{ id, vector: {indices, values}, terms: {indices, counts, length} }];
//                           an id already present is replaced
//   remove(ids)             -> the number of ids that were present
//   has(ids)                -> Set of the ids present
//   count()                 -> the number of documents
//   search(query, options)  query { text, vector, terms }, options { k, scoring, lambda, feedback }
//                           (feedback: the settings of lib/search/feedback.js, or null)
//                           -> [{ id, score }], best first, ties by id ascending
//   close()
const { SCORINGS, DEFAULT_SCORING, HYBRID_LAMBDA } = require('./modes');
const { feedbackSettings } = require('./feedback');

const DEFAULT_STORE = 'sqlite:vesk-index.db';
// Text characters per embedWithTermsAsync call: the native side plans its own model runs over a
// call's texts; a chunk only bounds the copy of the texts and the results held at once.
const CHUNK_CHARS = 16 * 1024 * 1024;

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
    ['embedWithTermsAsync', 'termCounts'].every((m) => typeof vesk[m] === 'function');
  if (!ok) throw new Error('openIndex: vesk must be a Vesk object (with embedWithTermsAsync and termCounts)');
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

  async add(docs, options) {
    if (!Array.isArray(docs)) throw new Error(`add: documents must be an array of { id, text }, got ${describe(docs)}`);
    if (options !== undefined && options !== null && typeof options !== 'object') {
      throw new Error(`add: options must be an object { onProgress }, got ${describe(options)}`);
    }
    const onProgress = options?.onProgress;
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw new Error(`add: onProgress must be a function, got ${describe(onProgress)}`);
    }
    // A plain loop, so that holes in the array are seen too.
    for (let n = 0; n < docs.length; n++) {
      const doc = docs[n];
      if (doc === null || typeof doc !== 'object') {
        throw new Error(`add: document ${n} must be an object { id, text }, got ${describe(doc)}`);
      }
      checkId(doc.id, `add: document ${n}`);
      if (typeof doc.text !== 'string') {
        throw new Error(`add: document ${n} (id ${JSON.stringify(doc.id)}): text must be a string, got ${describe(doc.text)}`);
      }
    }
    // Copied before the first await, so later changes by the caller do not reach the store.
    const ids = docs.map((d) => d.id);
    const texts = docs.map((d) => d.text);
    return this.#run('add', async () => {
      const report = onProgress && progressReporter(onProgress, texts.length);
      if (texts.length === 0) {
        report?.(0);
        return;
      }
      const counted = [];
      for (let start = 0; start < texts.length;) {
        let end = start + 1;
        for (let size = texts[start].length; end < texts.length && size + texts[end].length <= CHUNK_CHARS; end++) {
          size += texts[end].length;
        }
        const first = start;
        const callOptions = report ? { onProgress: ({ done }) => report(first + done) } : undefined;
        counted.push(...await this.#vesk.embedWithTermsAsync(texts.slice(start, end), callOptions));
        start = end;
      }
      await this.#store.upsert(ids.map((id, n) => ({ id, vector: counted[n].vector, terms: counted[n].terms })));
    });
  }

  async search(text, options) {
    if (typeof text !== 'string') throw new Error(`search: the query must be a string, got ${describe(text)}`);
    if (options !== undefined && options !== null && typeof options !== 'object') {
      throw new Error(`search: options must be an object { k, scoring, lambda, feedback }, got ${describe(options)}`);
    }
    const { k = 10, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA, feedback: given } = options ?? {};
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
      return this.#store.search({ text, vector, terms }, { k, scoring, lambda, feedback });
    });
  }

  async remove(ids) {
    checkIds(ids, 'remove');
    const copy = [...ids];
    return this.#run('remove', () => this.#store.remove(copy));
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

// Opens (creating when missing) the index in `store`; see parseStore for the forms of `store`.
async function openIndex(options) {
  if (options === null || typeof options !== 'object') {
    throw new Error('openIndex: options must be an object { vesk, store, client }');
  }
  const { vesk, store, client } = options;
  checkVesk(vesk);
  const { kind, spec } = parseStore(store, client);
  const backend = await require(STORE_MODULES[kind]).openStore(spec);
  return new Index(vesk, backend);
}

module.exports = { openIndex, parseStore, queryVector, DEFAULT_STORE };
