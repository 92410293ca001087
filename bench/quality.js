'use strict';
// Retrieval quality on the Cranfield collection: nDCG@10 and recall@100 over all
// 225 queries, for vesk's document and query vectors (IDF-weighted dot product)
// and for a BM25 baseline (k1 1.2, b 0.75) over the same stemmed, stopword-filtered
// words.  Usage: node bench/quality.js [--json]
const { Vesk } = require('..');
const { loadDocuments, loadQueries, loadJudgements } = require('../scripts/lib/cranfield');
const { SparseIndex, ndcgAt, recallAt } = require('../scripts/lib/sparse_search');
const { Bm25 } = require('../scripts/lib/bm25');
const { makeTermizer } = require('../scripts/lib/words');
const { ensureModelCache } = require('../scripts/lib/model_cache');

function evaluate(name, queries, judgements, search) {
  let ndcg = 0;
  let recall = 0;
  for (const q of queries) {
    const relevant = judgements.get(q.id) || new Map();
    const ranked = search(q).map((r) => r.doc);
    ndcg += ndcgAt(ranked, relevant, 10);
    recall += recallAt(ranked, relevant, 100);
  }
  return { name, ndcg10: ndcg / queries.length, recall100: recall / queries.length };
}

function main() {
  const cacheDir = ensureModelCache();
  const vesk = new Vesk({ cacheDir, showDownloadProgress: false });
  const documents = loadDocuments();
  const queries = loadQueries();
  const judgements = loadJudgements();

  const started = process.hrtime.bigint();
  const index = new SparseIndex();
  // A batch is padded to its longest text, so texts of similar length go together.
  const order = [...documents].sort((a, b) => a.text.length - b.text.length);
  const batch = 32;
  for (let i = 0; i < order.length; i += batch) {
    const slice = order.slice(i, i + batch);
    const vectors = vesk.embed(slice.map((d) => d.text));
    vectors.forEach((v, k) => index.add(slice[k].id, v));
  }
  const embedSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  const queryVectors = new Map(queries.map((q, k) => [q.id, vesk.queryEmbed([q.text])[0]]));

  const termize = makeTermizer(vesk);
  const bm25 = new Bm25(documents.map((d) => ({ doc: d.id, terms: termize(d.text) })));

  const results = [
    evaluate('vesk (IDF-weighted dot product)', queries, judgements, (q) => index.search(queryVectors.get(q.id), 100)),
    evaluate('BM25 (k1 1.2, b 0.75)', queries, judgements, (q) => bm25.search(termize(q.text), 100)),
  ];

  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ documents: documents.length, queries: queries.length, embedSeconds, results }, null, 2));
    return;
  }
  console.log(`Cranfield: ${documents.length} documents, ${queries.length} queries (documents embedded in ${embedSeconds.toFixed(1)} s)\n`);
  console.log('| method | nDCG@10 | recall@100 |');
  console.log('|---|---|---|');
  for (const r of results) console.log(`| ${r.name} | ${r.ndcg10.toFixed(4)} | ${r.recall100.toFixed(4)} |`);
}

main();
