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

const { DEFAULT_SCORING, DEFAULT_K, BM25_K1, BM25_B, HYBRID_LAMBDA, idf, queryWords, rankHits, fuseHits } = require('./modes');
const { feedbackQuery } = require('./feedback');

const PACKAGE = '@opensearch-project/opensearch';
// The mapping's version, kept in its _meta.
const LAYOUT = 2;
const MAX_ID_BYTES = 512;
const MAX_RESULT_WINDOW = 10000;
const BULK_DOCS = 500;
// How long an optimize waits for the node to merge the index into one segment.
const OPTIMIZE_TIMEOUT_MS = 60 * 60 * 1000;
const MIN_NORMAL_FLOAT = 2 ** -126;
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

// The document body for one doc (checked by the index front), or a thrown RangeError naming
// what the engine cannot hold.
function documentBody(doc, at) {
  const where = `document ${at}`;
  const { id, vector, terms } = doc;
  if (id.length === 0) throw new RangeError(`${where}: OpenSearch takes no empty id`);
  if (Buffer.byteLength(id, 'utf8') > MAX_ID_BYTES) {
    throw new RangeError(`${where}: id is longer than the ${MAX_ID_BYTES} bytes OpenSearch allows`);
  }
  const features = {};
  const indices = new Set();
  for (let i = 0; i < vector.indices.length; i++) {
    const v = vector.values[i];
    const key = String(vector.indices[i] >>> 0);
    indices.add(key);
    if (v >= MIN_NORMAL_FLOAT) features[key] = v;
  }
  const words = [];
  for (let i = 0; i < terms.indices.length; i++) {
    const n = terms.counts[i];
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


// Reads a hit's stored words back into counts by word index, and the document's length.
function wordCounts(words) {
  const counts = new Map();
  let length = 0;
  for (const token of String(words ?? '').split(' ')) {
    if (token === '') continue;
    counts.set(Number(token), (counts.get(Number(token)) ?? 0) + 1);
    length += 1;
  }
  return { counts, length };
}

// A search request for one _msearch: `clauses` OR-ed, the best `size` (restricted to `ids` when
// given), equal scores in the engine's order unless `sorted`, with the `source` fields.
function request(kind, clauses, { size, ids, sorted, source }, preference) {
  const query = { bool: { should: clauses, minimum_should_match: 1 } };
  if (ids) query.bool.filter = { ids: { values: ids } };
  const body = { size, query, track_total_hits: false, _source: source ?? false };
  if (sorted) Object.assign(body, { sort: [{ _score: 'desc' }, { order: 'asc' }], track_scores: true });
  const header = { preference, allow_partial_search_results: false, search_type: kind === 'bm25' ? 'dfs_query_then_fetch' : 'query_then_fetch' };
  return [header, body];
}

// The store. Every method is called by the index front (lib/search/open_index.js) with checked
// arguments.
class OpenSearchStore {
  #client;
  #ownClient;
  #index;
  #maxClauses;
  #hybridDepth;
  // Every search of this store reads the same shard copies, so that scores agree between requests.
  #preference = `vesk-${process.pid}-${Math.random().toString(36).slice(2)}`;
  #closed = false;

  constructor(client, ownClient, index, maxClauses, hybridDepth) {
    this.#client = client;
    this.#ownClient = ownClient;
    this.#index = index;
    this.#maxClauses = maxClauses;
    this.#hybridDepth = hybridDepth;
  }

  #open() {
    if (this.#closed) throw new Error('The OpenSearch store is closed');
  }

  async #refresh() {
    await call('refresh', this.#client.indices.refresh({ index: this.#index }));
  }

  async #bulk(operations, what) {
    const body = await call(what, this.#client.bulk({ index: this.#index, body: operations }));
    return body.items;
  }

  static #itemFailure(items, what) {
    const failed = items.map((it) => Object.values(it)[0]).filter((r) => r.error);
    if (failed.length === 0) return null;
    const e = failed[0].error;
    return new Error(`OpenSearch ${what} failed for ${failed.length} document(s), first '${failed[0]._id}': ${e.type}: ${e.reason}`);
  }

  // Runs the requests [[header, body], ...] in one round trip; resolves to each one's response.
  async #msearch(what, requests) {
    if (requests.length === 0) return [];
    const { responses } = await call(what, this.#client.msearch({ index: this.#index, body: requests.flat() }));
    return responses.map((r) => {
      if (r.error) throw engineError({ meta: { body: r } }, what);
      return r;
    });
  }

  // N and the document frequency of each of `keys`, as requests for #msearch: a count per term,
  // which the engine answers from its term dictionary (unlike an aggregation, whose global
  // ordinals are rebuilt after every refresh).
  #statisticsRequests(keys) {
    const header = { allow_partial_search_results: false, preference: this.#preference };
    const count = (query) => [header, { size: 0, track_total_hits: true, query }];
    return [count({ match_all: {} }), ...keys.map((key) => count({ term: { indices: key } }))];
  }

  static #statistics(keys, responses) {
    const totals = responses.map((r) => r.hits.total.value);
    const df = new Map();
    keys.forEach((key, j) => df.set(key, totals[j + 1]));
    return { n: totals[0], df };
  }

  #checkClauses(count) {
    if (count > this.#maxClauses) {
      throw new RangeError(`The query has ${count} distinct terms; OpenSearch takes at most ${this.#maxClauses} ` +
        '(raise indices.query.bool.max_clause_count on the nodes and the maxClauses option together)');
    }
  }

  #veskQuery(vector, n, df) {
    const clauses = [];
    for (let i = 0; i < vector.indices.length; i++) {
      const q = vector.values[i];
      const key = String(vector.indices[i] >>> 0);
      const d = df.get(key) || 0;
      if (q === 0 || d === 0) continue;
      clauses.push({ rank_feature: { field: `vector.${key}`, linear: {}, boost: idf(n, d) * q } });
    }
    this.#checkClauses(clauses.length);
    return clauses;
  }

  #bm25Query(terms) {
    const words = queryWords(terms);
    this.#checkClauses(words.length);
    // A word of weight 1 takes no boost, so that its score is the engine's own.
    return words.map(([t, g]) => ({ term: { words: g === 1 ? String(t >>> 0) : { value: String(t >>> 0), boost: g } } }));
  }

  // The BM25 clauses of the query expanded from `best` ([{ id, score }], best first), whose
  // stored words are in `words` (Map id -> words): each word's weight is its clause's boost; a
  // word of weight 0 adds nothing and is left out.
  #feedbackClauses(terms, best, words, settings) {
    const documents = best.filter((h) => words.has(h.id)).map((h) => ({ score: h.score, ...wordCounts(words.get(h.id)) }));
    const weighted = feedbackQuery(queryWords(terms).map(([t, g]) => [t >>> 0, g]), documents, settings).filter(([, w]) => w > 0);
    this.#checkClauses(weighted.length);
    return weighted.map(([key, boost]) => ({ term: { words: { value: String(key), boost } } }));
  }

  // The best `size` documents of each search [{ kind, clauses, size, ids, source, atLeast }], ties
  // by id: each list [{ id, score, source }], in one round trip unless equal scores straddle a cut.
  // The engine ranks by score alone (which lets it skip documents that cannot make the cut); when
  // equal scores straddle the cut, a search with `atLeast` keeps only the documents above the tie
  // when there are at least that many; otherwise a deeper list is fetched and its ties ordered
  // here, or, when even that ends in the tie, the engine sorts by id. `extra` requests ride along
  // in the same round trip; their responses come back as the second value. The third is, for each
  // list, a score no document left out of it exceeds (0 when it holds every match).
  async #rankedMany(searches, extra = []) {
    const live = searches.map((s) => s.clauses.length > 0 && s.size > 0);
    const requests = searches.filter((_, j) => live[j]).map((s) => {
      const sized = s.size >= MAX_RESULT_WINDOW ? { ...s, sorted: true } : { ...s, size: s.size + 1 };
      return request(s.kind, s.clauses, sized, this.#preference);
    });
    const responses = await this.#msearch('search', [...extra, ...requests]);
    const extras = responses.slice(0, extra.length);
    let at = extra.length;
    const belows = searches.map(() => 0);
    const cutAt = (list, size, j) => {
      if (list.length >= size) belows[j] = list[size - 1].score;
      return list.slice(0, size);
    };
    const lists = await Promise.all(searches.map(async (s, j) => {
      if (!live[j]) return [];
      let found = hitList(responses[at++]);
      if (s.size >= MAX_RESULT_WINDOW) return cutAt(found, s.size, j);
      if (found.length <= s.size) return rankHits(found);
      const cut = found[s.size - 1].score;
      if (found[s.size].score !== cut) {
        belows[j] = found[s.size].score;
        return rankHits(found.slice(0, s.size));
      }
      if (s.atLeast !== undefined) {
        const above = found.filter((h) => h.score > cut);
        if (above.length >= s.atLeast) {
          belows[j] = cut;
          return rankHits(above);
        }
      }
      const depth = Math.min(MAX_RESULT_WINDOW, 4 * s.size + 100);
      found = hitList((await this.#msearch('search', [request(s.kind, s.clauses, { ...s, size: depth }, this.#preference)]))[0]);
      if (found.length === depth && found[depth - 1].score === cut) {
        found = hitList((await this.#msearch('search', [request(s.kind, s.clauses, { ...s, sorted: true }, this.#preference)]))[0]);
        return cutAt(found, s.size, j);
      }
      return cutAt(rankHits(found), s.size, j);
    }));
    return [lists, extras, belows];
  }

  async upsert(docs) {
    this.#open();
    const bodies = docs.map(documentBody);
    let failure = null;
    for (let at = 0; at < bodies.length && !failure; at += BULK_DOCS) {
      const operations = [];
      for (const body of bodies.slice(at, at + BULK_DOCS)) operations.push({ index: { _id: body.id } }, body);
      failure = OpenSearchStore.#itemFailure(await this.#bulk(operations, 'add'), 'add');
    }
    if (bodies.length) await this.#refresh();
    if (failure) throw failure;
  }

  async remove(ids) {
    this.#open();
    const unique = [...new Set(ids)];
    let removed = 0;
    let failure = null;
    for (let at = 0; at < unique.length && !failure; at += BULK_DOCS) {
      const items = await this.#bulk(unique.slice(at, at + BULK_DOCS).map((_id) => ({ delete: { _id } })), 'remove');
      removed += items.filter((it) => it.delete.result === 'deleted').length;
      failure = OpenSearchStore.#itemFailure(items, 'remove');
    }
    if (unique.length) await this.#refresh();
    if (failure) throw failure;
    return removed;
  }

  // Merges the index's segments into one, which drops the removed documents' postings; waits for
  // the merge however long it takes (a million documents take minutes).
  async optimize() {
    this.#open();
    const body = await call('optimize', this.#client.indices.forcemerge({ index: this.#index, max_num_segments: 1 },
      { requestTimeout: OPTIMIZE_TIMEOUT_MS }));
    if (body._shards && body._shards.failed > 0) throw new Error(`OpenSearch optimize failed on ${body._shards.failed} shard(s)`);
    await this.#refresh();
  }

  async has(ids) {
    this.#open();
    const present = new Set();
    const unique = [...new Set(ids)].filter((id) => id.length > 0 && Buffer.byteLength(id, 'utf8') <= MAX_ID_BYTES);
    for (let at = 0; at < unique.length; at += BULK_DOCS) {
      const body = await call('lookup', this.#client.mget({ index: this.#index, body: { ids: unique.slice(at, at + BULK_DOCS) }, _source: false }));
      for (const d of body.docs) if (d.found) present.add(d._id);
    }
    return present;
  }

  async count() {
    this.#open();
    const body = await call('count', this.#client.count({ index: this.#index }));
    if (body._shards && body._shards.failed > 0) throw new Error(`OpenSearch count failed on ${body._shards.failed} shard(s)`);
    return body.count;
  }

  // options.feedback: the settings of lib/search/feedback.js, or null for none.
  async search(query, options) {
    this.#open();
    const { k = DEFAULT_K, scoring = DEFAULT_SCORING, lambda = HYBRID_LAMBDA, feedback = null, withText = false, explain = false } = options;
    const tooMany = () => new RangeError(`search: OpenSearch returns at most ${MAX_RESULT_WINDOW} results at once (index.max_result_window)`);
    const used = { scoring, lambda, vclauses: [], bclauses: [] };
    let found;
    if (scoring === 'bm25') {
      // N is not needed: the engine's BM25 has its own statistics. One round trip, two with feedback.
      used.bclauses = this.#bm25Query(query.terms);
      if (feedback) {
        const [[best]] = await this.#rankedMany([{ kind: 'bm25', clauses: used.bclauses, size: feedback.documents, source: ['words'] }]);
        used.bclauses = this.#feedbackClauses(query.terms, best, new Map(best.map((h) => [h.id, h.source?.words])), feedback);
      }
      [[found]] = await this.#rankedMany([{ kind: 'bm25', clauses: used.bclauses, size: Math.min(k, MAX_RESULT_WINDOW) }]);
      if (k > MAX_RESULT_WINDOW && found.length === MAX_RESULT_WINDOW) throw tooMany();
    } else {
      const keys = [...new Set(Array.from(query.vector.indices, (i) => String(i >>> 0)))];
      const stats = this.#statisticsRequests(keys);
      if (scoring === 'vesk') {
        const { n, df } = OpenSearchStore.#statistics(keys, await this.#msearch('counting document frequencies', stats));
        if (n === 0) return [];
        if (Math.min(k, n) > MAX_RESULT_WINDOW) throw tooMany();
        used.vclauses = this.#veskQuery(query.vector, n, df);
        [[found]] = await this.#rankedMany([{ kind: 'vesk', clauses: used.vclauses, size: Math.min(k, n) }]);
      } else {
        found = await this.#hybrid(query, k, lambda, feedback, keys, stats, used);
      }
    }
    return this.#decorate(found, used, withText, explain);
  }

  // The hybrid ranking, fused over the top `hybridDepth` (at least k) of each part (less the
  // documents tied at a list's cut, when at least as many stay above it as the fusion returns), in two round trips, three with
  // feedback: the counts; both lists; then with feedback the expanded BM25 list with its scores of
  // the vesk list. A fusion fetches a part a candidate lacks (one more round trip) only when, at the
  // most that part can be outside its list, the candidate could still rank among the best it returns.
  async #hybrid(query, k, lambda, feedback, keys, stats, used) {
    const depth = Math.min(Math.max(k, this.#hybridDepth), MAX_RESULT_WINDOW);
    const source = feedback ? ['words'] : undefined;
    used.bclauses = this.#bm25Query(query.terms);
    const { n, df } = OpenSearchStore.#statistics(keys, await this.#msearch('counting document frequencies', stats));
    if (n === 0) return [];
    if (Math.min(k, n) > MAX_RESULT_WINDOW) throw new RangeError(`search: OpenSearch returns at most ${MAX_RESULT_WINDOW} results at once (index.max_result_window)`);
    used.vclauses = this.#veskQuery(query.vector, n, df);
    // The first fusion ranks as many as feedback reads.
    const atLeast = feedback ? Math.max(k, feedback.documents) : k;
    const [[veskList, plain], , [vBelow, bBelow]] = await this.#rankedMany([
      { kind: 'vesk', clauses: used.vclauses, size: depth, atLeast, source },
      { kind: 'bm25', clauses: used.bclauses, size: depth, atLeast, source },
    ]);
    const words = new Map([...plain, ...veskList].map((h) => [h.id, h.source?.words]));
    const vs = scores([veskList]);
    const first = await this.#fuseBest(veskList, vs, vBelow, plain, scores([plain]), bBelow, lambda, feedback ? Math.min(feedback.documents, n) : k, used);
    if (!feedback) return first;
    used.bclauses = this.#feedbackClauses(query.terms, first, words, feedback);
    const [[expanded, expandedOfVesk], , [eBelow]] = await this.#rankedMany([
      { kind: 'bm25', clauses: used.bclauses, size: depth, atLeast: k },
      { kind: 'bm25', clauses: used.bclauses, size: veskList.length, ids: veskList.map((h) => h.id) },
    ]);
    return this.#fuseBest(veskList, vs, vBelow, expanded, scores([expanded, expandedOfVesk], veskList), eBelow, lambda, k, used);
  }

  // The best `size` of the fusion of the vesk list and the BM25 list, with the parts known in `vs`
  // and `bs` (Map id -> score), which it extends: a candidate lacking a part has at most
  // `vBelow` / `bBelow` there and at least 0; that part is fetched for the candidates whose fused
  // score could then still reach the size-th best of the scores at least reached, and the others,
  // which cannot rank among the best, are left out.
  async #fuseBest(vList, vs, vBelow, bList, bs, bBelow, lambda, size, used) {
    const vMax = vList.length ? vList[0].score : 0;
    const bMax = bList.length ? bList[0].score : 0;
    const ids = [...new Set([...vList.map((h) => h.id), ...bList.map((h) => h.id)])];
    const part = (id, v, b) => ({ id, vesk: vs.get(id) ?? v, bm25: bs.get(id) ?? b });
    // A lacking part adds at least 0, so the size-th best with the lacking parts at 0 is a floor.
    const least = fuseHits(ids.map((id) => part(id, 0, 0)), vMax, bMax, lambda);
    const floor = least.length >= size ? least[size - 1].score : -Infinity;
    const open = fuseHits(ids.filter((id) => !(vs.has(id) && bs.has(id))).map((id) => part(id, vBelow, bBelow)), vMax, bMax, lambda)
      .filter((h) => h.score >= floor).map((h) => h.id);
    const lacking = (map) => open.filter((id) => !map.has(id));
    const fetch = [
      { kind: 'vesk', clauses: used.vclauses, ids: lacking(vs), into: vs },
      { kind: 'bm25', clauses: used.bclauses, ids: lacking(bs), into: bs },
    ].filter((f) => f.ids.length > 0);
    if (fetch.length > 0) {
      const [found] = await this.#rankedMany(fetch.map((f) => ({ ...f, size: f.ids.length })));
      fetch.forEach((f, j) => {
        for (const id of f.ids) f.into.set(id, 0);
        for (const h of found[j]) f.into.set(h.id, h.score);
      });
    }
    const known = ids.filter((id) => vs.has(id) && bs.has(id));
    return fuseHits(known.map((id) => part(id)), vMax, bMax, lambda).slice(0, size);
  }

  // The hits as [{ id, score }], with their kept texts and what made their scores when asked.
  async #decorate(found, used, withText, explain) {
    const hits = found.map(({ id, score }) => ({ id, score }));
    if (hits.length === 0 || (!withText && !explain)) return hits;
    const ids = hits.map((h) => h.id);
    const fields = [...(withText ? ['text'] : []), ...(explain ? ['vector', 'words', 'indices'] : [])];
    const reading = call('reading the hits', this.#client.mget({ index: this.#index, body: { ids }, _source: fields, preference: this.#preference }));
    const [got, values] = await Promise.all([reading, explain ? this.#clauseValues(ids, used) : null]);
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
  async #clauseValues(ids, used) {
    const kinds = [['vesk', used.vclauses], ['bm25', used.bclauses]].filter(([, clauses]) => clauses.length > 0);
    const values = { vesk: new Map(), bm25: new Map() };
    const requests = kinds.map(([kind, clauses]) => {
      const [header, body] = request(kind, clauses, { size: ids.length, ids }, this.#preference);
      return [header, { ...body, explain: true }];
    });
    const responses = await this.#msearch('explaining the hits', requests);
    responses.forEach((r, j) => {
      const [kind] = kinds[j];
      for (const h of r.hits.hits) {
        const words = new Map();
        collectClauses(h._explanation, words);
        values[kind].set(h._id, words);
      }
    });
    return values;
  }

  async close() {
    if (this.#closed) return;
    this.#closed = true;
    if (this.#ownClient) await this.#client.close();
  }
}

// The scores of `lists` (Map id -> score), each document of `asked` that none of them holds at 0
// (a search restricted to those ids that does not return one found it scoring nothing).
function scores(lists, asked = []) {
  const map = new Map();
  for (const h of asked) map.set(h.id, 0);
  for (const list of lists) for (const h of list) map.set(h.id, h.score);
  return map;
}

function hitList(response) {
  return response.hits.hits.map((h) => ({ id: h._id, score: h._score, source: h._source }));
}

// Opens (creating when missing) the index `spec.index` on the cluster at `spec.url` (or through
// `spec.client`). Settings: shards, replicas (of a new index), maxClauses (the engine's clause
// limit), hybridDepth (how deep each part of a hybrid ranking is read).
async function openStore(spec) {
  const { url, index, shards = 1, replicas, maxClauses = 1024, hybridDepth = DEFAULT_HYBRID_DEPTH } = spec;
  if (typeof index !== 'string' || index.length === 0) throw new TypeError('openStore: index must be a non-empty string');
  if (!Number.isInteger(shards) || shards < 1) throw new RangeError('openStore: shards must be a positive integer');
  if (replicas !== undefined && !(Number.isInteger(replicas) && replicas >= 0)) {
    throw new RangeError('openStore: replicas must be a non-negative integer');
  }
  if (!Number.isInteger(maxClauses) || maxClauses < 1) throw new RangeError('openStore: maxClauses must be a positive integer');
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
  return new OpenSearchStore(client, ownClient, index, maxClauses, hybridDepth);
}

module.exports = { openStore };
