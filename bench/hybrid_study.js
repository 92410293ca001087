'use strict';
// Choice of the hybrid weight: on Cranfield, the index's own rankings (an in-memory SQLite store,
// tools/lib/study_index.js) of all 225 queries for "vesk" (IDF-weighted dot product of document
// and query vectors), "bm25" (k1 1.2, b 0.75, over termCounts) and "hybrid" (each part divided by
// the query's best score of its kind, the vesk part weighted by lambda) over a grid of lambda, with nDCG@10,
// recall@100 and MRR@10, the ratios to BM25, and the best lambda of each half of the
// queries (odd and even ids) and over bootstrap resamplings, to show how stable the
// choice is. The hybrid here is the plain fusion, without feedback; bench/feedback_study.js
// takes the chosen lambda and studies the feedback settings.
//
// Usage: node bench/hybrid_study.js [--json] [--vectors FILE]
//   --vectors FILE  keep the computed vectors and term counts in FILE (read when present)
const fs = require('node:fs');
const { Vesk } = require('..');
const { loadDocuments, loadQueries, loadJudgements } = require('../tools/lib/cranfield');
const { evaluate } = require('../tools/lib/metrics');
const { ensureModelCache } = require('../tools/lib/model_cache');
const { HYBRID_LAMBDA } = require('../lib/search/modes');
const { openStudyIndex } = require('../tools/lib/study_index');

const GRID = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.8, 2, 2.5, 3, 4, 5, 10];

function option(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

function computeVectors(documents, queries) {
  const vesk = new Vesk({ cacheDir: ensureModelCache(), showDownloadProgress: false });
  const vectors = new Map();
  // A batch is padded to its longest text, so texts of similar length go together.
  const order = [...documents].sort((a, b) => a.text.length - b.text.length);
  for (let i = 0; i < order.length; i += 32) {
    const slice = order.slice(i, i + 32);
    vesk.embed(slice.map((d) => d.text)).forEach((v, k) => vectors.set(slice[k].id, v));
  }
  const terms = vesk.termCounts(documents.map((d) => d.text));
  return {
    documents: documents.map((d, k) => ({ id: d.id, vector: vectors.get(d.id), terms: terms[k] })),
    queries: queries.map((q) => ({
      id: q.id,
      vector: vesk.queryEmbed([q.text])[0],
      terms: vesk.termCounts([q.text])[0],
    })),
  };
}

function loadVectors(documents, queries) {
  const file = option('--vectors');
  if (file && fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8'));
  const computed = computeVectors(documents, queries);
  if (file) fs.writeFileSync(file, JSON.stringify(computed));
  return computed;
}

// How often each lambda of the grid has the best mean nDCG@10 over `samples` bootstrap
// resamplings of the queries (a fixed seed, so runs agree): Map lambda -> share.
function bootstrapBest(grid, samples = 1000) {
  let seed = 0x9e3779b9;
  const random = () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const count = grid[0].all.perQuery.ndcg10.length;
  const wins = new Map(grid.map((row) => [row.lambda, 0]));
  for (let s = 0; s < samples; s++) {
    const picks = Array.from({ length: count }, () => Math.floor(random() * count));
    let best = null;
    let bestMean = -1;
    for (const row of grid) {
      let sum = 0;
      for (const q of picks) sum += row.all.perQuery.ndcg10[q];
      if (sum > bestMean) [best, bestMean] = [row.lambda, sum];
    }
    wins.set(best, wins.get(best) + 1);
  }
  for (const [lambda, n] of wins) wins.set(lambda, n / samples);
  return wins;
}

async function main() {
  const judgements = loadJudgements();
  const data = loadVectors(loadDocuments(), loadQueries());
  const index = await openStudyIndex(data.documents);
  const halves = {
    odd: data.queries.filter((q) => q.id % 2 === 1),
    even: data.queries.filter((q) => q.id % 2 === 0),
  };
  const run = (queries, ranked) => evaluate(queries, judgements, (q) => ranked.get(q.id));
  const bm25Ranked = await index.rank(data.queries, { scoring: 'bm25' });
  const bm25 = run(data.queries, bm25Ranked);
  const vesk = run(data.queries, await index.rank(data.queries, { scoring: 'vesk' }));
  const grid = [];
  for (const lambda of GRID) {
    const ranked = await index.rank(data.queries, { scoring: 'hybrid', lambda, feedback: false });
    grid.push({ lambda, all: run(data.queries, ranked), odd: run(halves.odd, ranked), even: run(halves.even, ranked) });
  }
  await index.close();
  const bm25Halves = { odd: run(halves.odd, bm25Ranked), even: run(halves.even, bm25Ranked) };
  const chosen = grid.find((row) => row.lambda === HYBRID_LAMBDA);

  if (process.argv.includes('--json')) {
    const summary = { documents: data.documents.length, queries: data.queries.length, lambda: HYBRID_LAMBDA };
    console.log(JSON.stringify({ ...summary, vesk, bm25, bm25Halves, grid }, null, 2));
    return;
  }
  const f = (x) => x.toFixed(4);
  const r = (x, base) => `${(x / base).toFixed(3)}x`;
  console.log(`Cranfield: ${data.documents.length} documents, ${data.queries.length} queries; the index's rankings\n`);
  console.log('| ranking | nDCG@10 | recall@100 | MRR@10 | nDCG@10 / BM25 | recall@100 / BM25 |');
  console.log('|---|---|---|---|---|---|');
  const line = (name, m) => console.log(`| ${name} | ${f(m.ndcg10)} | ${f(m.recall100)} | ${f(m.mrr10)} | ` +
    `${r(m.ndcg10, bm25.ndcg10)} | ${r(m.recall100, bm25.recall100)} |`);
  line('bm25', bm25);
  line('vesk', vesk);
  for (const row of grid) line(`hybrid, lambda ${row.lambda}`, row.all);
  console.log('\nHalves of the queries (odd / even ids): nDCG@10 / BM25 and recall@100 / BM25');
  console.log('| lambda | odd nDCG | even nDCG | odd recall | even recall |');
  console.log('|---|---|---|---|---|');
  for (const row of grid) {
    console.log(`| ${row.lambda} | ${r(row.odd.ndcg10, bm25Halves.odd.ndcg10)} | ` +
      `${r(row.even.ndcg10, bm25Halves.even.ndcg10)} | ` +
      `${r(row.odd.recall100, bm25Halves.odd.recall100)} | ${r(row.even.recall100, bm25Halves.even.recall100)} |`);
  }
  for (const half of ['odd', 'even']) {
    const best = grid.reduce((a, b) => (b[half].ndcg10 > a[half].ndcg10 ? b : a));
    console.log(`best lambda for nDCG@10 on the ${half} half: ${best.lambda}`);
  }
  const wins = [...bootstrapBest(grid)].filter(([, share]) => share > 0);
  console.log(`best lambda for nDCG@10 over 1000 bootstrap resamplings of the queries: ${
    wins.map(([lambda, share]) => `${lambda} (${(100 * share).toFixed(1)}%)`).join(', ')}; mean ${
    wins.reduce((sum, [lambda, share]) => sum + lambda * share, 0).toFixed(2)}`);
  const best = Math.max(...grid.map((row) => row.all.ndcg10));
  const flat = grid.filter((row) => row.all.ndcg10 >= 0.9975 * best).map((row) => row.lambda);
  console.log(`lambdas within 0.25% of the best nDCG@10 (${f(best)}): ${flat.join(', ')}`);
  if (chosen) {
    console.log(`\nchosen lambda ${chosen.lambda}: nDCG@10 ${r(chosen.all.ndcg10, bm25.ndcg10)}, ` +
      `recall@100 ${r(chosen.all.recall100, bm25.recall100)} of BM25`);
  }
}

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = { loadVectors, evaluate };
