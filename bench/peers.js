'use strict';
// Retrieval quality of the index against the engines a user would pick instead, on the same
// Cranfield documents (the .W text), queries and judgements (relevance 1..4):
//   - the index (openIndex, SQLite in memory): the default search and each scoring mode;
//   - SQLite FTS5 (tokenizer porter, bm25()) through the bundled better-sqlite3 driver, the
//     query's words OR-ed as written (a repeated word repeated), and each word once;
//   - Lucene BM25 (k1 1.2, b 0.75) with the `english` analyzer through an OpenSearch node: a
//     `match` query on the text (skipped when no node is given).
// nDCG@10, recall@100 and MRR@10 over all queries, each with the two-sided p-value of a paired
// randomization test (10 000 sign flips of the per-query differences, fixed seed) against the
// default search.
//
// Usage: node bench/peers.js [--json] [--opensearch URL] [--first-window]
//   --opensearch URL  the OpenSearch node (default $VESK_OPENSEARCH_URL); the bench makes its own
//                     index there and deletes it afterwards
//   --first-window    the index keeps each document's first encoder window only (add's wholeText: false)
const { Vesk, openIndex } = require('..');
const { HYBRID_LAMBDA } = require('../lib/search/modes');
const { FEEDBACK } = require('../lib/search/feedback');
const { loadDocuments, loadQueries, loadJudgements } = require('../tools/lib/cranfield');
const { evaluate, pairedRandomization } = require('../tools/lib/metrics');
const { ensureModelCache } = require('../tools/lib/model_cache');

const DEPTH = 100;
const METRICS = ['ndcg10', 'recall100', 'mrr10'];

function option(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

// The rankings of the index: name -> (query -> ids).
async function indexRankings(documents, queries) {
  const vesk = new Vesk({ cacheDir: ensureModelCache(), showDownloadProgress: false });
  const index = await openIndex({ vesk, store: ':memory:' });
  // Groups of similar length, so that each embedding batch pads little.
  const order = [...documents].sort((a, b) => a.text.length - b.text.length);
  const wholeText = !process.argv.includes('--first-window');
  for (let i = 0; i < order.length; i += 128) {
    await index.add(order.slice(i, i + 128).map((d) => ({ id: String(d.id), text: d.text })), { wholeText });
  }
  const feedback = `${FEEDBACK.documents} documents, ${FEEDBACK.terms} words, weight ${FEEDBACK.weight}`;
  const runs = [
    { name: `vesk default (hybrid, lambda ${HYBRID_LAMBDA}, feedback ${feedback})`, options: {} },
    { name: 'vesk `vesk`', options: { scoring: 'vesk' } },
    { name: 'vesk `bm25`', options: { scoring: 'bm25' } },
    { name: 'vesk `bm25` with feedback', options: { scoring: 'bm25', feedback: true } },
    { name: 'vesk `hybrid` without feedback', options: { scoring: 'hybrid', feedback: false } },
  ];
  const rankings = [];
  for (const { name, options } of runs) {
    const ranked = new Map();
    for (const q of queries) {
      ranked.set(q.id, (await index.search(q.text, { k: DEPTH, ...options })).map((h) => Number(h.id)));
    }
    rankings.push({ name, ranked });
  }
  await index.close();
  return rankings;
}

// FTS5's words of a text: runs of letters and digits, as its unicode61 tokenizer splits them.
function words(text) {
  return text.toLowerCase().match(/[\p{L}\p{N}]+/gu) || [];
}

function fts5Rankings(documents, queries) {
  const Database = require('better-sqlite3');
  const db = new Database(':memory:');
  db.exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'porter unicode61')");
  const insert = db.prepare('INSERT INTO docs (rowid, body) VALUES (?, ?)');
  db.transaction(() => { for (const d of documents) insert.run(d.id, d.text); })();
  const search = db.prepare('SELECT rowid AS id FROM docs WHERE docs MATCH ? ORDER BY bm25(docs), rowid LIMIT ?');
  // Each word a quoted string, so that none is read as an operator.
  const match = (list) => list.map((w) => `"${w}"`).join(' OR ');
  const run = (name, wordsOf) => {
    const ranked = new Map();
    for (const q of queries) {
      const list = wordsOf(q.text);
      ranked.set(q.id, list.length > 0 ? search.all(match(list), DEPTH).map((r) => r.id) : []);
    }
    return { name, ranked };
  };
  const rankings = [
    run('SQLite FTS5 bm25(), porter, the query\'s words OR-ed as written', words),
    run('SQLite FTS5 bm25(), porter, each query word once', (text) => [...new Set(words(text))]),
  ];
  db.close();
  return rankings;
}

async function luceneRanking(url, documents, queries) {
  const { Client } = require('@opensearch-project/opensearch');
  const client = new Client({ node: url });
  const index = `vesk-peers-${process.pid}`;
  try {
    await client.indices.create({
      index,
      body: {
        settings: { number_of_shards: 1, number_of_replicas: 0 },
        mappings: { properties: { text: { type: 'text', analyzer: 'english' } } },
      },
    });
    for (let i = 0; i < documents.length; i += 500) {
      const body = documents.slice(i, i + 500).flatMap((d) => [{ index: { _index: index, _id: String(d.id) } }, { text: d.text }]);
      const { body: result } = await client.bulk({ body });
      if (result.errors) throw new Error('OpenSearch bulk indexing failed');
    }
    await client.indices.refresh({ index });
    const ranked = new Map();
    for (const q of queries) {
      const { body } = await client.search({
        index,
        body: { size: DEPTH, query: { match: { text: q.text } }, sort: [{ _score: 'desc' }, { _id: 'asc' }] },
      });
      ranked.set(q.id, body.hits.hits.map((h) => Number(h._id)));
    }
    return { name: 'Lucene BM25, `english` analyzer (OpenSearch `match`)', ranked };
  } finally {
    await client.indices.delete({ index }).catch(() => {});
    await client.close();
  }
}

async function main() {
  const documents = loadDocuments();
  const queries = loadQueries();
  const judgements = loadJudgements();
  const url = option('--opensearch') || process.env.VESK_OPENSEARCH_URL;

  const rankings = [...(await indexRankings(documents, queries)), ...fts5Rankings(documents, queries)];
  if (url) rankings.push(await luceneRanking(url, documents, queries));

  const results = rankings.map(({ name, ranked }) => {
    const e = evaluate(queries, judgements, (q) => ranked.get(q.id));
    return { name, ndcg10: e.ndcg10, recall100: e.recall100, mrr10: e.mrr10, perQuery: e.perQuery };
  });
  const base = results[0];
  for (const r of results) {
    r.p = {};
    for (const m of METRICS) r.p[m] = r === base ? null : pairedRandomization(base.perQuery[m], r.perQuery[m]);
  }

  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ documents: documents.length, queries: queries.length, opensearch: url || null, results }, null, 2));
    return;
  }
  console.log(`Cranfield: ${documents.length} documents, ${queries.length} queries, judgements 1..4; ` +
    `p: paired randomization test against the default (two-sided, 10 000 samples)\n`);
  const f = (x) => x.toFixed(4);
  const p = (x) => (x === null ? '' : x < 0.001 ? ' (p < 0.001)' : ` (p ${x.toFixed(3)})`);
  console.log('| ranking | nDCG@10 | recall@100 | MRR@10 | default / this, nDCG@10 | default / this, recall@100 |');
  console.log('|---|---|---|---|---|---|');
  for (const r of results) {
    console.log(`| ${r.name} | ${f(r.ndcg10)}${p(r.p.ndcg10)} | ${f(r.recall100)}${p(r.p.recall100)} | ` +
      `${f(r.mrr10)}${p(r.p.mrr10)} | ${(base.ndcg10 / r.ndcg10).toFixed(3)}x | ${(base.recall100 / r.recall100).toFixed(3)}x |`);
  }
  if (!url) console.log('\n(no OpenSearch node given: --opensearch URL or VESK_OPENSEARCH_URL; Lucene left out)');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
