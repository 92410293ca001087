'use strict';
// An index store on OpenSearch: one document per text, its vector in a `rank_features` field keyed
// by the index read as unsigned, its indices (those of the vector and of the term counts) in a
// keyword field (document frequencies are counts of the documents holding a term there), its stems
// as whitespace-separated tokens in a text field that the engine's own BM25 ranks. Every add and
// remove refreshes the index, so the next search sees exactly it.
//
// The engine's limits and what they change:
// - rank_features stores positive normal floats only: zero entries (they add nothing) and entries
//   below the smallest normal float are left out of the stored vector (they still count in df).
// - a stored weight keeps 9 significant bits (the float is truncated), so scores differ from exact
//   arithmetic by up to ~0.4% per term, and near-ties may swap.
// - a query may hold at most `maxClauses` terms (the engine's indices.query.bool.max_clause_count,
//   1,024 by default); a longer one is rejected rather than silently cut.
// - document ids are at most 512 bytes of UTF-8.
// - "bm25" is the engine's BM25 (k1 1.2, b 0.75, idf ln(1 + (N - df + 0.5) / (df + 0.5))) over the
//   same stems and counts; the engine stores each document's length in one byte (exact up to 24
//   words, then to within 1/8), counts N over the documents that have at least one stem, and its
//   N, df and average length still count replaced and removed documents until it merges them away.
// - "hybrid" fuses the two rankings in the client over the top `hybridDepth` (at least k) of each.
// - feedback reads the word counts of the first ranking's best documents back from their stored
//   words, and weights each word of the expanded BM25 query by a clause boost.

const { SCORINGS, BM25_K1, BM25_B, HYBRID_LAMBDA, idf, compareHits } = require('./modes');
const { feedbackQuery } = require('./feedback');

const PACKAGE = '@opensearch-project/opensearch';
// The mapping's version, kept in its _meta.
const LAYOUT = 2;
const MAX_ID_BYTES = 512;
const MAX_RESULT_WINDOW = 10000;
const BULK_DOCS = 500;
const MIN_NORMAL_FLOAT = 2 ** -126;
const MAX_FLOAT = 3.4028234663852886e38;
const DEFAULT_HYBRID_DEPTH = 100;

function loadClient() {
  try {
    return require(PACKAGE).Client;
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND' && String(err.message).includes(PACKAGE)) {
      throw new Error(`The OpenSearch store needs the package ${PACKAGE}: npm install ${PACKAGE}`);
    }
    throw err;
  }
}

// A client error as an Error naming what the engine said.
function engineError(err, what) {
  const body = err && err.meta && err.meta.body;
  const cause = body && body.error;
  let detail;
  if (cause && typeof cause === 'object') {
    let c = cause;
    while (c.caused_by && typeof c.caused_by === 'object') c = c.caused_by;
    detail = `${c.type}: ${c.reason}`;
  } else if (typeof cause === 'string') {
    detail = cause;
  } else {
    detail = (err && err.message) || String(err);
  }
  return new Error(`OpenSearch ${what} failed: ${detail}`);
}

async function call(what, promise) {
  try {
    return (await promise).body;
  } catch (err) {
    throw engineError(err, what);
  }
}

function mapping(shards, replicas) {
  const index = {
    number_of_shards: shards,
    similarity: { vesk_bm25: { type: 'BM25', k1: BM25_K1, b: BM25_B } },
  };
  if (replicas === undefined) index.auto_expand_replicas = '0-1';
  else index.number_of_replicas = replicas;
  return {
    settings: { index },
    mappings: {
      dynamic: 'strict',
      _meta: { vesk: { layout: LAYOUT } },
      properties: {
        id: { type: 'keyword', index: false, doc_values: false },
        // The id's UTF-16 code units in hex, so that keyword order is JavaScript string order.
        order: { type: 'keyword' },
        vector: { type: 'rank_features' },
        indices: { type: 'keyword' },
        words: { type: 'text', analyzer: 'whitespace', similarity: 'vesk_bm25', index_options: 'freqs' },
        // The text kept with the document (add's keepText), stored only.
        text: { type: 'text', index: false, norms: false },
      },
    },
  };
}

function isInt32(x) {
  return Number.isInteger(x) && x >= -2147483648 && x <= 2147483647;
}

function arrayLike(x) {
  return Array.isArray(x) || ArrayBuffer.isView(x);
}

function checkPairs(where, indices, values, name) {
  if (!arrayLike(indices) || !arrayLike(values) || indices.length !== values.length) {
    throw new TypeError(`${where}: ${name} needs indices and ${name === 'terms' ? 'counts' : 'values'} of the same length`);
  }
  for (let i = 0; i < indices.length; i++) {
    if (!isInt32(indices[i])) throw new TypeError(`${where}: ${name} index ${indices[i]} is not a 32-bit integer`);
  }
}

// The document body for one doc, or a thrown TypeError naming what is wrong with it.
function documentBody(doc, at) {
  const where = `document ${at}`;
  if (doc === null || typeof doc !== 'object') throw new TypeError(`${where} is not an object`);
  const { id, vector, terms } = doc;
  if (typeof id !== 'string' || id.length === 0) throw new TypeError(`${where}: id must be a non-empty string`);
  if (Buffer.byteLength(id, 'utf8') > MAX_ID_BYTES) {
    throw new RangeError(`${where}: id is longer than the ${MAX_ID_BYTES} bytes OpenSearch allows`);
  }
  if (!vector || !terms) throw new TypeError(`${where}: needs a vector and terms`);
  checkPairs(where, vector.indices, vector.values, 'vector');
  checkPairs(where, terms.indices, terms.counts, 'terms');
  const features = {};
  const indices = new Set();
  for (let i = 0; i < vector.indices.length; i++) {
    const v = vector.values[i];
    if (!(Number.isFinite(v) && v >= 0 && v <= MAX_FLOAT)) {
      throw new RangeError(`${where}: vector value ${v} cannot be stored (OpenSearch keeps positive weights only)`);
    }
    const key = String(vector.indices[i] >>> 0);
    indices.add(key);
    if (v >= MIN_NORMAL_FLOAT) features[key] = v;
  }
  const words = [];
  for (let i = 0; i < terms.indices.length; i++) {
    const n = terms.counts[i];
    if (!(Number.isInteger(n) && n >= 0)) throw new RangeError(`${where}: term count ${n} is not a whole number`);
    const token = String(terms.indices[i] >>> 0);
    indices.add(token);
    for (let j = 0; j < n; j++) words.push(token);
  }
  const body = { id, order: sortKey(id), vector: features, indices: [...indices], words: words.join(' ') };
  if (typeof doc.text === 'string') body.text = doc.text;
  return body;
}

// The value of each word's clause in an engine explanation, by word key.
function collectClauses(node, out) {
  if (!node || typeof node !== 'object') return;
  const text = String(node.description ?? '');
  const m = /^Linear function on the vector field for the (\d+) feature/.exec(text) ?? /^weight\(words:(\d+) in /.exec(text);
  if (m) {
    out.set(m[1], (out.get(m[1]) ?? 0) + node.value);
    return;
  }
  for (const detail of node.details ?? []) collectClauses(detail, out);
}

// One hit's explain: its two parts and, for each word of the ranking's queries the document
// holds, its vector value, its count and what it gave each part.
function explanation(hit, source, used, values) {
  const { scoring, lambda } = used;
  const hybridParts = scoring === 'hybrid' ? hit.parts : null;
  const vesk = scoring === 'vesk' ? hit.score : hybridParts ? hybridParts.vesk : 0;
  const bm25 = scoring === 'bm25' ? hit.score : hybridParts ? hybridParts.bm25 : 0;
  const vector = source.vector ?? {};
  const counts = new Map();
  for (const token of String(source.words ?? '').split(' ')) if (token !== '') counts.set(token, (counts.get(token) ?? 0) + 1);
  const held = new Set(source.indices ?? []);
  const keys = new Set([
    ...used.vclauses.map((c) => c.rank_feature.field.slice('vector.'.length)),
    ...used.bclauses.map((c) => (typeof c.term.words === 'string' ? c.term.words : c.term.words.value)),
  ]);
  const vValues = values.vesk.get(hit.id) ?? new Map();
  const bValues = values.bm25.get(hit.id) ?? new Map();
  const words = [];
  for (const key of keys) {
    if (!held.has(key)) continue;
    const v = vValues.get(key) ?? 0;
    const b = bValues.get(key) ?? 0;
    words.push({
      index: Number(key),
      weight: vector[key] ?? 0,
      count: counts.get(key) ?? 0,
      vesk: hybridParts ? (hybridParts.vMax > 0 ? (lambda * v) / hybridParts.vMax : 0) : v,
      bm25: hybridParts ? (hybridParts.bMax > 0 ? b / hybridParts.bMax : 0) : b,
    });
  }
  return { vesk, bm25, words };
}

function sortKey(id) {
  let key = '';
  for (let i = 0; i < id.length; i++) key += id.charCodeAt(i).toString(16).padStart(4, '0');
  return key;
}


async function openStore(spec) {
  if (spec === null || typeof spec !== 'object') throw new TypeError('openStore: spec must be an object');
  const { url, index, shards = 1, replicas, maxClauses = 1024 } = spec;
  const defaultLambda = spec.lambda === undefined ? HYBRID_LAMBDA : spec.lambda;
  const hybridDepth = spec.hybridDepth === undefined ? DEFAULT_HYBRID_DEPTH : spec.hybridDepth;
  if (typeof index !== 'string' || index.length === 0) throw new TypeError('openStore: index must be a non-empty string');
  if (!Number.isInteger(shards) || shards < 1) throw new RangeError('openStore: shards must be a positive integer');
  if (replicas !== undefined && !(Number.isInteger(replicas) && replicas >= 0)) {
    throw new RangeError('openStore: replicas must be a non-negative integer');
  }
  if (!Number.isInteger(maxClauses) || maxClauses < 1) throw new RangeError('openStore: maxClauses must be a positive integer');
  if (!(Number.isFinite(defaultLambda) && defaultLambda >= 0)) throw new RangeError('openStore: lambda must be a non-negative number');
  if (!Number.isInteger(hybridDepth) || hybridDepth < 1) throw new RangeError('openStore: hybridDepth must be a positive integer');

  let client = spec.client;
  const ownClient = !client;
  if (!ownClient && (typeof client !== 'object' || typeof client.search !== 'function')) {
    throw new TypeError('openStore: client must be an OpenSearch client');
  }
  if (ownClient) {
    const nodes = Array.isArray(url) ? url : [url];
    if (nodes.length === 0 || !nodes.every((u) => typeof u === 'string' && u.length > 0)) {
      throw new TypeError('openStore: needs a client or the url (or urls) of the cluster');
    }
    const Client = loadClient();
    client = new Client({ nodes });
  }

  try {
    const exists = await call('index check', client.indices.exists({ index }));
    if (!exists) {
      try {
        await client.indices.create({ index, body: mapping(shards, replicas) });
      } catch (err) {
        const type = err && err.meta && err.meta.body && err.meta.body.error && err.meta.body.error.type;
        if (type !== 'resource_already_exists_exception') throw engineError(err, `creating index '${index}'`);
      }
    }
    const got = await call('reading the mapping', client.indices.getMapping({ index }));
    const entry = Object.values(got)[0];
    const meta = entry && entry.mappings && entry.mappings._meta;
    if (!meta || !meta.vesk) throw new Error(`OpenSearch index '${index}' exists but was not made by this store`);
    if (meta.vesk.layout !== LAYOUT) {
      throw new Error(`OpenSearch index '${index}' has layout ${meta.vesk.layout}; this store reads layout ${LAYOUT} ` +
        '(index the documents again into a new index)');
    }
    await call('waiting for the index', client.cluster.health({ index, wait_for_status: 'yellow', timeout: '30s' }));
  } catch (err) {
    if (ownClient) await client.close().catch(() => {});
    throw err;
  }

  // Every search of this store reads the same shard copies, so that scores agree between requests.
  const preference = `vesk-${process.pid}-${Math.random().toString(36).slice(2)}`;
  let closed = false;
  function open() {
    if (closed) throw new Error('The OpenSearch store is closed');
  }

  async function refresh() {
    await call('refresh', client.indices.refresh({ index }));
  }

  async function bulk(operations, what) {
    const body = await call(what, client.bulk({ index, body: operations }));
    return body.items;
  }

  function itemFailure(items, what) {
    const failed = items.map((it) => Object.values(it)[0]).filter((r) => r.error);
    if (failed.length === 0) return null;
    const e = failed[0].error;
    return new Error(`OpenSearch ${what} failed for ${failed.length} document(s), first '${failed[0]._id}': ${e.type}: ${e.reason}`);
  }

  // N and the document frequency of each of `keys`, in one request: a count per term, which the
  // engine answers from its term dictionary (unlike an aggregation, whose global ordinals are
  // rebuilt after every refresh).
  async function statistics(keys) {
    const header = { allow_partial_search_results: false, preference };
    const count = (query) => ({ size: 0, track_total_hits: true, query });
    const body = [header, count({ match_all: {} })];
    for (const key of keys) body.push(header, count({ term: { indices: key } }));
    const { responses } = await call('counting document frequencies', client.msearch({ index, body }));
    const totals = responses.map((r) => {
      if (r.error) throw engineError({ meta: { body: r } }, 'counting document frequencies');
      return r.hits.total.value;
    });
    const df = new Map();
    keys.forEach((key, j) => df.set(key, totals[j + 1]));
    return { n: totals[0], df };
  }

  function checkClauses(count) {
    if (count > maxClauses) {
      throw new RangeError(`The query has ${count} distinct terms; OpenSearch takes at most ${maxClauses} ` +
        '(raise indices.query.bool.max_clause_count on the nodes and the maxClauses option together)');
    }
  }

  function veskQuery(vector, n, df) {
    const clauses = [];
    for (let i = 0; i < vector.indices.length; i++) {
      const q = vector.values[i];
      if (!(Number.isFinite(q) && q >= 0)) throw new RangeError(`query value ${q} is not a non-negative number`);
      const key = String(vector.indices[i] >>> 0);
      const d = df.get(key) || 0;
      if (q === 0 || d === 0) continue;
      clauses.push({ rank_feature: { field: `vector.${key}`, linear: {}, boost: idf(n, d) * q } });
    }
    checkClauses(clauses.length);
    return clauses;
  }

  function bm25Query(terms) {
    const keys = [...new Set(Array.from(terms.indices, (i) => String(i >>> 0)))];
    checkClauses(keys.length);
    return keys.map((key) => ({ term: { words: key } }));
  }

  // The BM25 clauses of the query expanded from `best` ([{ id, score }], best first): each word's
  // weight is its clause's boost; a word of weight 0 adds nothing and is left out.
  async function feedbackClauses(terms, best, settings) {
    let documents = [];
    if (best.length > 0) {
      const body = await call('reading feedback documents', client.mget({
        index, body: { ids: best.map((h) => h.id) }, _source: ['words'], preference,
      }));
      const found = new Map(body.docs.filter((d) => d.found).map((d) => [d._id, d._source.words]));
      documents = best.filter((h) => found.has(h.id)).map((h) => {
        const counts = new Map();
        let length = 0;
        for (const token of found.get(h.id).split(' ')) {
          if (token === '') continue;
          counts.set(Number(token), (counts.get(Number(token)) ?? 0) + 1);
          length += 1;
        }
        return { score: h.score, counts, length };
      });
    }
    const weighted = feedbackQuery(Array.from(terms.indices, (i) => i >>> 0), documents, settings).filter(([, w]) => w > 0);
    checkClauses(weighted.length);
    return weighted.map(([key, boost]) => ({ term: { words: { value: String(key), boost } } }));
  }

  // One search of `clauses`: hits best first, equal scores in the engine's order unless `sorted`.
  async function hits(kind, clauses, { size, ids, sorted }) {
    const query = { bool: { should: clauses, minimum_should_match: 1 } };
    if (ids) query.bool.filter = { ids: { values: ids } };
    const request = { size, query, track_total_hits: false, _source: false };
    if (sorted) Object.assign(request, { sort: [{ _score: 'desc' }, { order: 'asc' }], track_scores: true });
    const body = await call('search', client.search({
      index,
      search_type: kind === 'bm25' ? 'dfs_query_then_fetch' : 'query_then_fetch',
      allow_partial_search_results: false,
      preference,
      body: request,
    }));
    return body.hits.hits.map((h) => ({ id: h._id, score: h._score }));
  }

  // The `size` best documents, ties by id. The engine ranks by score alone (which lets it skip
  // documents that cannot make the cut); when equal scores straddle the cut, a deeper list is
  // fetched and its ties ordered here, or, when even that ends in the tie, the engine sorts by id.
  async function ranked(kind, clauses, size, ids) {
    if (clauses.length === 0 || size === 0) return [];
    const sorted = () => hits(kind, clauses, { size, ids, sorted: true });
    if (size >= MAX_RESULT_WINDOW) return sorted();
    let found = await hits(kind, clauses, { size: size + 1, ids });
    const last = () => found[found.length - 1].score;
    if (found.length > size && last() === found[size - 1].score) {
      const cut = found[size - 1].score;
      const depth = Math.min(MAX_RESULT_WINDOW, 4 * size + 100);
      found = await hits(kind, clauses, { size: depth, ids });
      if (found.length === depth && last() === cut) return sorted();
    }
    return found.sort(compareHits).slice(0, size);
  }

  // `veskLists` keeps the vesk lists by depth for a second fusion of the same query (feedback).
  async function hybrid(vclauses, bclauses, k, n, lambda, veskLists = new Map()) {
    const depth = Math.min(Math.max(k, hybridDepth), n, MAX_RESULT_WINDOW);
    if (!veskLists.has(depth)) veskLists.set(depth, ranked('vesk', vclauses, depth));
    const [v, b] = await Promise.all([veskLists.get(depth), ranked('bm25', bclauses, depth)]);
    const vs = new Map(v.map((h) => [h.id, h.score]));
    const bs = new Map(b.map((h) => [h.id, h.score]));
    const vMissing = b.filter((h) => !vs.has(h.id)).map((h) => h.id);
    const bMissing = v.filter((h) => !bs.has(h.id)).map((h) => h.id);
    const [v2, b2] = await Promise.all([
      vMissing.length ? ranked('vesk', vclauses, vMissing.length, vMissing) : [],
      bMissing.length ? ranked('bm25', bclauses, bMissing.length, bMissing) : [],
    ]);
    for (const h of v2) vs.set(h.id, h.score);
    for (const h of b2) bs.set(h.id, h.score);
    const vMax = v.length ? v[0].score : 0;
    const bMax = b.length ? b[0].score : 0;
    const fused = [];
    for (const id of new Set([...vs.keys(), ...bs.keys()])) {
      const vPart = vMax > 0 ? (vs.get(id) || 0) / vMax : 0;
      const bPart = bMax > 0 ? (bs.get(id) || 0) / bMax : 0;
      const parts = { vesk: lambda * vPart, bm25: bPart, vMax, bMax };
      fused.push({ id, score: parts.vesk + parts.bm25, parts });
    }
    return fused.sort(compareHits).slice(0, k);
  }

  // The hits as [{ id, score }], with their kept texts and what made their scores when asked.
  async function decorate(found, used, withText, explain) {
    const hits = found.map(({ id, score }) => ({ id, score }));
    if (hits.length === 0 || (!withText && !explain)) return hits;
    const ids = hits.map((h) => h.id);
    const fields = [...(withText ? ['text'] : []), ...(explain ? ['vector', 'words', 'indices'] : [])];
    const reading = call('reading the hits', client.mget({ index, body: { ids }, _source: fields, preference }));
    const [got, values] = await Promise.all([reading, explain ? clauseValues(ids, used) : null]);
    const sources = new Map(got.docs.filter((d) => d.found).map((d) => [d._id, d._source]));
    hits.forEach((hit, j) => {
      const source = sources.get(hit.id) ?? {};
      if (withText && typeof source.text === 'string') hit.text = source.text;
      if (explain) hit.explain = explanation(found[j], source, used, values);
    });
    return hits;
  }

  // What each clause of the ranking's two queries gave each of `ids`, as the engine explains it:
  // { vesk, bm25 }, each a Map id -> Map word key -> value.
  async function clauseValues(ids, used) {
    const kinds = [['vesk', used.vclauses], ['bm25', used.bclauses]].filter(([, clauses]) => clauses.length > 0);
    const values = { vesk: new Map(), bm25: new Map() };
    if (kinds.length === 0) return values;
    const body = [];
    for (const [kind, clauses] of kinds) {
      body.push({ preference, allow_partial_search_results: false, search_type: kind === 'bm25' ? 'dfs_query_then_fetch' : 'query_then_fetch' });
      body.push({
        size: ids.length, explain: true, _source: false, track_total_hits: false,
        query: { bool: { should: clauses, minimum_should_match: 1, filter: { ids: { values: ids } } } },
      });
    }
    const { responses } = await call('explaining the hits', client.msearch({ index, body }));
    responses.forEach((r, j) => {
      if (r.error) throw engineError({ meta: { body: r } }, 'explaining the hits');
      const [kind] = kinds[j];
      for (const h of r.hits.hits) {
        const words = new Map();
        collectClauses(h._explanation, words);
        values[kind].set(h._id, words);
      }
    });
    return values;
  }

  return {
    async upsert(docs) {
      open();
      if (!Array.isArray(docs)) throw new TypeError('upsert: docs must be an array');
      const bodies = docs.map(documentBody);
      let failure = null;
      for (let at = 0; at < bodies.length && !failure; at += BULK_DOCS) {
        const operations = [];
        for (const body of bodies.slice(at, at + BULK_DOCS)) operations.push({ index: { _id: body.id } }, body);
        failure = itemFailure(await bulk(operations, 'add'), 'add');
      }
      if (bodies.length) await refresh();
      if (failure) throw failure;
    },

    async remove(ids) {
      open();
      if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string')) throw new TypeError('remove: ids must be an array of strings');
      const unique = [...new Set(ids)];
      let removed = 0;
      let failure = null;
      for (let at = 0; at < unique.length && !failure; at += BULK_DOCS) {
        const items = await bulk(unique.slice(at, at + BULK_DOCS).map((_id) => ({ delete: { _id } })), 'remove');
        removed += items.filter((it) => it.delete.result === 'deleted').length;
        failure = itemFailure(items, 'remove');
      }
      if (unique.length) await refresh();
      if (failure) throw failure;
      return removed;
    },

    async has(ids) {
      open();
      if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string')) throw new TypeError('has: ids must be an array of strings');
      const present = new Set();
      const unique = [...new Set(ids)].filter((id) => id.length > 0 && Buffer.byteLength(id, 'utf8') <= MAX_ID_BYTES);
      for (let at = 0; at < unique.length; at += BULK_DOCS) {
        const body = await call('lookup', client.mget({ index, body: { ids: unique.slice(at, at + BULK_DOCS) }, _source: false }));
        for (const d of body.docs) if (d.found) present.add(d._id);
      }
      return present;
    },

    async count() {
      open();
      const body = await call('count', client.count({ index }));
      if (body._shards && body._shards.failed > 0) throw new Error(`OpenSearch count failed on ${body._shards.failed} shard(s)`);
      return body.count;
    },

    async search(query, options = {}) {
      open();
      // options.feedback: the settings of lib/search/feedback.js, or null for none.
      const { k = 10, scoring = 'vesk', lambda = defaultLambda, feedback = null, withText = false, explain = false } = options;
      if (!Number.isInteger(k) || k < 1) throw new RangeError('search: k must be a positive integer');
      if (!(Number.isFinite(lambda) && lambda >= 0)) throw new RangeError('search: lambda must be a non-negative number');
      if (!SCORINGS.includes(scoring)) throw new RangeError(`search: scoring must be one of ${SCORINGS.join(', ')}`);
      if (!query || !query.vector || !query.terms) throw new TypeError('search: query needs a vector and terms');
      checkPairs('search', query.vector.indices, query.vector.values, 'vector');
      checkPairs('search', query.terms.indices, query.terms.counts, 'terms');
      const keys = [...new Set(Array.from(query.vector.indices, (i) => String(i >>> 0)))];
      const { n, df } = await statistics(scoring === 'bm25' ? [] : keys);
      if (n === 0) return [];
      if (Math.min(k, n) > MAX_RESULT_WINDOW) {
        throw new RangeError(`search: OpenSearch returns at most ${MAX_RESULT_WINDOW} results at once (index.max_result_window)`);
      }
      const size = Math.min(k, n);
      const used = { scoring, lambda, vclauses: [], bclauses: [] };
      let found;
      if (scoring === 'vesk') {
        used.vclauses = veskQuery(query.vector, n, df);
        found = await ranked('vesk', used.vclauses, size);
      } else if (scoring === 'bm25') {
        used.bclauses = bm25Query(query.terms);
        if (feedback) {
          const best = await ranked('bm25', used.bclauses, Math.min(feedback.documents, n));
          used.bclauses = await feedbackClauses(query.terms, best, feedback);
        }
        found = await ranked('bm25', used.bclauses, size);
      } else {
        used.vclauses = veskQuery(query.vector, n, df);
        used.bclauses = bm25Query(query.terms);
        const veskLists = new Map();
        if (feedback) {
          const best = (await hybrid(used.vclauses, used.bclauses, Math.min(feedback.documents, n), n, lambda, veskLists)).filter((h) => h.score > 0);
          used.bclauses = await feedbackClauses(query.terms, best, feedback);
        }
        found = await hybrid(used.vclauses, used.bclauses, size, n, lambda, veskLists);
      }
      return decorate(found, used, withText, explain);
    },

    async close() {
      if (closed) return;
      closed = true;
      if (ownClient) await client.close();
    },
  };
}

module.exports = { openStore };
