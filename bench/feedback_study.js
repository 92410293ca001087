'use strict';
// Choice of the feedback settings of "hybrid" scoring: on Cranfield, the index's own rankings (an
// in-memory SQLite store, tools/lib/study_index.js) of all 225 queries with the BM25 part expanded from the first ranking's best documents
// (lib/search/feedback.js), over a grid of documents, words and the weight kept by the query's own
// words, at the default lambda. For each setting: nDCG@10, recall@100 and MRR@10 against BM25,
// on all queries and on each half (odd and even ids), and whether the hybrid reaches 1.04x BM25
// in nDCG@10 and 1.05x in recall@100 on all three.
//
// Usage: node bench/feedback_study.js [--json] [--vectors FILE]
//   --vectors FILE  keep the computed vectors and term counts in FILE (read when present)
const { loadDocuments, loadQueries, loadJudgements } = require('../tools/lib/cranfield');
const { HYBRID_LAMBDA } = require('../lib/search/modes');
const { FEEDBACK } = require('../lib/search/feedback');
const { openStudyIndex } = require('../tools/lib/study_index');
const { evaluate } = require('../tools/lib/metrics');
const { loadVectors } = require('./hybrid_study');

const DOCUMENTS = [3, 5, 8, 10, 15, 20];
const TERMS = [10, 15, 20, 30, 50, 80];
const WEIGHTS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7];
const TARGET = { ndcg10: 1.04, recall100: 1.05 };

async function main() {
  const judgements = loadJudgements();
  const data = loadVectors(loadDocuments(), loadQueries());
  const index = await openStudyIndex(data.documents);
  const lambda = HYBRID_LAMBDA;
  const sets = {
    all: data.queries,
    odd: data.queries.filter((q) => q.id % 2 === 1),
    even: data.queries.filter((q) => q.id % 2 === 0),
  };
  const bm25Ranked = await index.rank(data.queries, { scoring: 'bm25' });
  const plainRanked = await index.rank(data.queries, { scoring: 'hybrid', lambda, feedback: false });
  const bm25 = {};
  const plain = {};
  for (const [name, queries] of Object.entries(sets)) {
    bm25[name] = evaluate(queries, judgements, (q) => bm25Ranked.get(q.id));
    plain[name] = evaluate(queries, judgements, (q) => plainRanked.get(q.id));
  }
  const ratios = (m, name) => ({ ndcg10: m.ndcg10 / bm25[name].ndcg10, recall100: m.recall100 / bm25[name].recall100, mrr10: m.mrr10 / bm25[name].mrr10 });
  const meets = (r) => r.ndcg10 >= TARGET.ndcg10 && r.recall100 >= TARGET.recall100;

  const rows = [];
  for (const documents of DOCUMENTS) {
    for (const terms of TERMS) {
      for (const weight of WEIGHTS) {
        const ranked = await index.rank(data.queries, { scoring: 'hybrid', lambda, feedback: { documents, terms, weight } });
        const row = { documents, terms, weight };
        for (const [name, queries] of Object.entries(sets)) {
          row[name] = evaluate(queries, judgements, (q) => ranked.get(q.id));
          row[`${name}Ratio`] = ratios(row[name], name);
        }
        row.meetsAll = ['all', 'odd', 'even'].every((name) => meets(row[`${name}Ratio`]));
        rows.push(row);
      }
    }
  }
  await index.close();
  const chosen = rows.find((r) => r.documents === FEEDBACK.documents && r.terms === FEEDBACK.terms && r.weight === FEEDBACK.weight);

  if (process.argv.includes('--json')) {
    console.log(JSON.stringify({ lambda, feedback: FEEDBACK, bm25, plain, rows }, null, 2));
    return;
  }
  const f = (x) => x.toFixed(4);
  const x = (v) => `${v.toFixed(3)}x`;
  console.log(`Cranfield: ${data.documents.length} documents, ${data.queries.length} queries; the index's rankings, lambda ${lambda}\n`);
  console.log('| ranking | nDCG@10 | recall@100 | MRR@10 |');
  console.log('|---|---|---|---|');
  console.log(`| bm25 | ${f(bm25.all.ndcg10)} | ${f(bm25.all.recall100)} | ${f(bm25.all.mrr10)} |`);
  const r0 = ratios(plain.all, 'all');
  console.log(`| hybrid without feedback | ${f(plain.all.ndcg10)} (${x(r0.ndcg10)}) | ${f(plain.all.recall100)} (${x(r0.recall100)}) | ${f(plain.all.mrr10)} |`);
  if (chosen) {
    const r = chosen.allRatio;
    console.log(`| hybrid with feedback ${FEEDBACK.documents}/${FEEDBACK.terms}/${FEEDBACK.weight} (the default) | ` +
      `${f(chosen.all.ndcg10)} (${x(r.ndcg10)}) | ${f(chosen.all.recall100)} (${x(r.recall100)}) | ${f(chosen.all.mrr10)} |`);
  }
  console.log('\nEach setting against BM25 (nDCG@10 / recall@100 / MRR@10), on all queries and each half; * = 1.04x nDCG@10 and 1.05x recall@100 on all three');
  console.log('| documents | words | weight | all | odd | even | |');
  console.log('|---|---|---|---|---|---|---|');
  const triple = (r) => `${x(r.ndcg10)} / ${x(r.recall100)} / ${x(r.mrr10)}`;
  for (const row of rows) {
    console.log(`| ${row.documents} | ${row.terms} | ${row.weight} | ${triple(row.allRatio)} | ${triple(row.oddRatio)} | ` +
      `${triple(row.evenRatio)} | ${row.meetsAll ? '*' : ''} |`);
  }
  console.log(`\n1.04x nDCG@10 and 1.05x recall@100 reached on all queries by ${rows.filter((r) => meets(r.allRatio)).length} of ${rows.length} settings, ` +
    `on all queries and both halves by ${rows.filter((r) => r.meetsAll).length}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
