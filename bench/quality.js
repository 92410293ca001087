'use strict';
// Retrieval quality on the Cranfield collection through the index (openIndex, SQLite in
// memory): nDCG@10, recall@100 and MRR@10 over all 225 queries with the graded judgements,
// for each scoring mode: vesk (the vectors), bm25 (k1 1.2, b 0.75, over the stored word
// counts) and hybrid (with its default feedback), and the two BM25 modes with feedback switched
// the other way.  Usage: node bench/quality.js [--json] [--store STORE] [--first-window]
//   --store STORE   rank through that store instead (an empty one: "opensearch:http://HOST:PORT/INDEX"
//                   for the OpenSearch store; the index is left behind)
//   --first-window  index each document's first encoder window only (add's wholeText: false)
const { Vesk, openIndex } = require('..');
const { HYBRID_LAMBDA } = require('../lib/search/modes');
const { FEEDBACK } = require('../lib/search/feedback');
const { loadDocuments, loadQueries, loadJudgements } = require('../tools/lib/cranfield');
const { ndcgAt, recallAt, mrrAt } = require('../tools/lib/metrics');
const { ensureModelCache } = require('../tools/lib/model_cache');

const FEEDBACK_NAME = `feedback ${FEEDBACK.documents} documents, ${FEEDBACK.terms} words, weight ${FEEDBACK.weight}`;
// Each mode with its defaults first, then with feedback the other way.
const RUNS = [
  { name: '`vesk`: IDF-weighted dot product', options: { scoring: 'vesk' } },
  { name: '`bm25`: k1 1.2, b 0.75, stored term counts', options: { scoring: 'bm25' } },
  { name: `\`hybrid\` (the default): lambda ${HYBRID_LAMBDA}, ${FEEDBACK_NAME}`, options: { scoring: 'hybrid' } },
  { name: `hybrid without feedback (lambda ${HYBRID_LAMBDA})`, options: { scoring: 'hybrid', feedback: false } },
  { name: `bm25 with ${FEEDBACK_NAME}`, options: { scoring: 'bm25', feedback: true } },
];

async function evaluate(name, queries, judgements, search) {
  let ndcg = 0;
  let recall = 0;
  let mrr = 0;
  for (const q of queries) {
    const relevant = judgements.get(q.id) || new Map();
    const ranked = await search(q);
    ndcg += ndcgAt(ranked, relevant, 10);
    recall += recallAt(ranked, relevant, 100);
    mrr += mrrAt(ranked, relevant, 10);
  }
  const n = queries.length;
  return { name, ndcg10: ndcg / n, recall100: recall / n, mrr10: mrr / n };
}

async function main() {
  const cacheDir = ensureModelCache();
  const vesk = new Vesk({ cacheDir, showDownloadProgress: false });
  const documents = loadDocuments();
  const queries = loadQueries();
  const judgements = loadJudgements();

  const started = process.hrtime.bigint();
  const at = process.argv.indexOf('--store');
  const store = at >= 0 ? process.argv[at + 1] : ':memory:';
  const index = await openIndex({ vesk, store });
  if ((await index.count()) > 0) throw new Error(`the store ${store} is not empty`);
  // Groups of similar length, so that each embedding batch pads little.
  const order = [...documents].sort((a, b) => a.text.length - b.text.length);
  const wholeText = !process.argv.includes('--first-window');
  for (let i = 0; i < order.length; i += 128) {
    await index.add(order.slice(i, i + 128).map((d) => ({ id: String(d.id), text: d.text })), { wholeText });
  }
  const embedSeconds = Number(process.hrtime.bigint() - started) / 1e9;

  const results = [];
  for (const { name, options } of RUNS) {
    results.push(await evaluate(name, queries, judgements,
      async (q) => (await index.search(q.text, { k: 100, ...options })).map((h) => Number(h.id))));
  }
  await index.close();

  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ store, wholeText, documents: documents.length, queries: queries.length, embedSeconds, results }, null, 2));
    return;
  }
  console.log(`Cranfield: ${documents.length} documents, ${queries.length} queries, store ${store} ` +
    `(documents indexed ${wholeText ? 'whole' : 'by their first window'} in ${embedSeconds.toFixed(1)} s)\n`);
  const bm25 = results[1];
  const ratio = (x, base) => `${(x / base).toFixed(3)}x`;
  console.log('| method | nDCG@10 | recall@100 | MRR@10 | nDCG@10 / bm25 | recall@100 / bm25 |');
  console.log('|---|---|---|---|---|---|');
  for (const r of results) {
    console.log(`| ${r.name} | ${r.ndcg10.toFixed(4)} | ${r.recall100.toFixed(4)} | ${r.mrr10.toFixed(4)} | ` +
      `${ratio(r.ndcg10, bm25.ndcg10)} | ${ratio(r.recall100, bm25.recall100)} |`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
