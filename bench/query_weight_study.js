'use strict';
// Study of the hybrid ranking's settings on Cranfield (judgements 1..4): how a query word's count
// in the query should weigh in the BM25 part and in the vesk part, then the hybrid weight lambda
// and the feedback settings re-chosen with it.
//
// Parts 3 to 5 (lambda, feedback, both together) rank through the index itself (an in-memory
// SQLite store, tools/lib/study_index.js), at its own query weights (g(c; 8) in the BM25 part,
// none in the vesk part). Parts 1 and 2 weigh the query's word counts in ways the index does not
// offer, so they rank exhaustively with these formulas of their own; at the index's weights they
// rank exactly as the index does, which the script checks and prints:
//
//   idf(t)       = ln((N − df(t) + 0.5) / (df(t) + 0.5) + 1)   (df over the vectors for vesk, over
//                                                               the term counts for BM25)
//   g(c; k3)     = c · (k3 + 1) / (c + k3)     the weight of a word the query holds c times (Okapi's
//                                              k3 form: k3 = 0 is 1 whatever the count, today's;
//                                              k3 = ∞ is the plain count c)
//   vesk(q, d)   = Σ over the query vector's indices t of idf(t) · q_t · g(c_t; k3v) · d_t
//   bm25(q, d)   = Σ over the query's distinct words t of idf(t) · g(c_t; k3b) ·
//                  tf · (k1 + 1) / (tf + k1 · (1 − b + b · len / avglen)),   k1 1.2, b 0.75
//   hybrid(q, d) = λ · vesk / max vesk + bm25 / max bm25
//   feedback     = the BM25 part over the query's words weighted w · g(c_t; k3b) / Σ_Q g plus the
//                  `terms` words of largest r(t) = Σ over the first ranking's `documents` best,
//                  (s_d / s_1) · tf(t, d) / len(d), weighted (1 − w) · r(t) / Σ_E r (the rule of
//                  lib/search/feedback.js with the query's own weights in place of 1 / |Q|)
//
// Each table gives nDCG@10, recall@100 and MRR@10 on all queries and each half (odd and even ids);
// with --peers FILE (the output of `node bench/peers.js --json`) also the ratios to Lucene's
// english BM25 and to FTS5 (the query's words OR-ed as written), on all queries and each half, and
// * where the target holds on all three (≥ 1.05x Lucene's nDCG@10, ≥ 1.08x its recall@100, ≥ 1.05x
// FTS5's nDCG@10).
//
// Usage: node bench/query_weight_study.js [--json] [--vectors FILE] [--peers FILE] [--whole] [--only N] ...
//   --vectors FILE  keep the computed vectors and term counts in FILE (read when present)
//   --only N        one part: 1 (k3b), 2 (k3v), 3 (lambda), 4 (feedback), 5 (lambda x feedback)
//   --k3b X         the k3b part 2 holds fixed (default the index's, 8)
//   --lambda X      the lambda part 4 holds fixed (default the index's)
//   --lambdas, --documents, --terms, --weights LIST   part 5's grid (comma-separated)
//   --whole         the documents' term counts over their whole text and their vectors over
//                   overlapping windows (each stem's largest value), instead of the first window
const fs = require('node:fs');
const { Vesk } = require('..');
const { loadDocuments, loadQueries, loadJudgements } = require('../tools/lib/cranfield');
const { evaluate } = require('../tools/lib/metrics');
const { ensureModelCache } = require('../tools/lib/model_cache');
const { BM25_K3, HYBRID_LAMBDA } = require('../lib/search/modes');
const { FEEDBACK } = require('../lib/search/feedback');
const { openStudyIndex } = require('../tools/lib/study_index');

const K1 = 1.2;
const B = 0.75;
const DEPTH = 100;
const K3 = [0, 0.5, 1, 2, 3, 5, 8, 10, 20, 100, Infinity];
const LAMBDAS = [0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.5, 1.7, 2];
const PLATEAU_LAMBDAS = [0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2];
const FEEDBACK_DOCUMENTS = [5, 8, 10, 15, 20];
const FEEDBACK_TERMS = [10, 15, 20, 30, 50];
const FEEDBACK_WEIGHTS = [0.1, 0.2, 0.3, 0.4, 0.5];
const TARGET = { lucene: { ndcg10: 1.05, recall100: 1.08 }, fts5: { ndcg10: 1.05 } };
// Words of a document per counted piece, and of a vector window and its overlap, for --whole.
const WHOLE_PIECE_WORDS = 200;
const WINDOW_WORDS = 300;
const WINDOW_OVERLAP_WORDS = 60;

function option(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

// Pieces of `text` of at most `size` words, each starting `step` words after the one before.
function pieces(text, size, step) {
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length <= size) return [text];
  const out = [];
  for (let start = 0; ; start += step) {
    out.push(words.slice(start, start + size).join(' '));
    if (start + size >= words.length) break;
  }
  return out;
}

function computeInputs(documents, queries, whole) {
  const vesk = new Vesk({ cacheDir: ensureModelCache(), showDownloadProgress: false });
  const vectors = new Map();
  const texts = whole
    ? documents.flatMap((d) => pieces(d.text, WINDOW_WORDS, WINDOW_WORDS - WINDOW_OVERLAP_WORDS).map((text) => ({ id: d.id, text })))
    : documents.map((d) => ({ id: d.id, text: d.text }));
  // A batch is padded to its longest text, so texts of similar length go together.
  const order = [...texts].sort((a, b) => a.text.length - b.text.length);
  for (let i = 0; i < order.length; i += 32) {
    const slice = order.slice(i, i + 32);
    vesk.embed(slice.map((t) => t.text)).forEach((v, k) => {
      const best = vectors.get(slice[k].id) || new Map();
      v.indices.forEach((index, j) => best.set(index, Math.max(best.get(index) ?? -Infinity, v.values[j])));
      vectors.set(slice[k].id, best);
    });
  }
  const terms = documents.map((d) => {
    const counts = new Map();
    let length = 0;
    for (const c of vesk.termCounts(whole ? pieces(d.text, WHOLE_PIECE_WORDS, WHOLE_PIECE_WORDS) : [d.text])) {
      c.indices.forEach((index, j) => counts.set(index, (counts.get(index) ?? 0) + c.counts[j]));
      length += c.length;
    }
    return { indices: [...counts.keys()], counts: [...counts.values()], length };
  });
  return {
    documents: documents.map((d, k) => ({
      id: d.id,
      vector: { indices: [...vectors.get(d.id).keys()], values: [...vectors.get(d.id).values()] },
      terms: terms[k],
    })),
    queries: queries.map((q) => ({ id: q.id, vector: vesk.queryEmbed([q.text])[0], terms: vesk.termCounts([q.text])[0] })),
  };
}

function loadInputs(documents, queries, whole) {
  const file = option('--vectors');
  if (file && fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8'));
  const computed = computeInputs(documents, queries, whole);
  if (file) fs.writeFileSync(file, JSON.stringify(computed));
  return computed;
}

function idf(n, df) {
  return Math.log((n - df + 0.5) / (df + 0.5) + 1);
}

function queryWeight(count, k3) {
  if (k3 === 0) return 1;
  if (k3 === Infinity) return count;
  return (count * (k3 + 1)) / (count + k3);
}

// Postings of the collection: for each index, the documents (by position) and their values.
function collection(docs) {
  const n = docs.length;
  const post = (entries) => {
    const lists = new Map();
    docs.forEach((d, at) => {
      for (const [index, value] of entries(d)) {
        let list = lists.get(index);
        if (!list) lists.set(index, (list = { docs: [], values: [] }));
        list.docs.push(at);
        list.values.push(value);
      }
    });
    for (const list of lists.values()) list.idf = idf(n, list.docs.length);
    return lists;
  };
  const lengths = docs.map((d) => d.terms.length);
  const averageLength = lengths.reduce((a, x) => a + x, 0) / n;
  const vesk = post((d) => d.vector.indices.map((t, j) => [t, d.vector.values[j]]));
  const bm25 = post((d) => d.terms.indices.map((t, j) => [t, d.terms.counts[j]]));
  // Each document's BM25 contribution per posting, without idf and query weight.
  for (const list of bm25.values()) {
    list.parts = list.docs.map((at, j) => {
      const tf = list.values[j];
      return (tf * (K1 + 1)) / (tf + K1 * (1 - B + (B * lengths[at]) / averageLength));
    });
  }
  const counts = docs.map((d) => new Map(d.terms.indices.map((t, j) => [t, d.terms.counts[j]])));
  const ids = docs.map((d) => d.id);
  return { n, vesk, bm25, lengths, counts, ids, keys: ids.map(String) };
}

function veskScores(c, query, k3) {
  const scores = new Float64Array(c.n);
  const qtf = new Map(query.terms.indices.map((t, j) => [t, query.terms.counts[j]]));
  query.vector.indices.forEach((t, j) => {
    const list = c.vesk.get(t);
    if (!list) return;
    const w = list.idf * query.vector.values[j] * queryWeight(qtf.get(t) ?? 1, k3);
    for (let i = 0; i < list.docs.length; i++) scores[list.docs[i]] += w * list.values[i];
  });
  return scores;
}

// BM25 over weighted words [[index, weight], ...].
function bm25Scores(c, weighted) {
  const scores = new Float64Array(c.n);
  for (const [t, weight] of weighted) {
    const list = c.bm25.get(t);
    if (!list) continue;
    const w = list.idf * weight;
    for (let i = 0; i < list.docs.length; i++) scores[list.docs[i]] += w * list.parts[i];
  }
  return scores;
}

function ownWords(query, k3) {
  return query.terms.indices.map((t, j) => [t, queryWeight(query.terms.counts[j], k3)]);
}

function fuse(vesk, bm25, lambda) {
  let vMax = 0;
  let bMax = 0;
  for (let i = 0; i < vesk.length; i++) {
    if (vesk[i] > vMax) vMax = vesk[i];
    if (bm25[i] > bMax) bMax = bm25[i];
  }
  const out = new Float64Array(vesk.length);
  for (let i = 0; i < vesk.length; i++) {
    out[i] = (vMax > 0 ? (lambda * vesk[i]) / vMax : 0) + (bMax > 0 ? bm25[i] / bMax : 0);
  }
  return out;
}

// Positions of the `k` best documents scoring above 0, best first, equal scores by id (string order).
function top(c, scores, k) {
  const hits = [];
  for (let i = 0; i < scores.length; i++) if (scores[i] > 0) hits.push(i);
  hits.sort((a, b) => scores[b] - scores[a] || (c.keys[a] < c.keys[b] ? -1 : c.keys[a] > c.keys[b] ? 1 : 0));
  return hits.slice(0, k);
}

function feedbackWords(c, own, first, { documents, terms, weight }) {
  const best = top(c, first, documents);
  if (own.length === 0 || best.length === 0) return own;
  const s1 = first[best[0]];
  const relevance = new Map();
  for (const at of best) {
    if (!(c.lengths[at] > 0)) continue;
    const share = first[at] / s1;
    for (const [t, count] of c.counts[at]) relevance.set(t, (relevance.get(t) ?? 0) + (share * count) / c.lengths[at]);
  }
  const chosen = [...relevance].sort((a, b) => b[1] - a[1] || (a[0] >>> 0) - (b[0] >>> 0)).slice(0, terms);
  const total = chosen.reduce((s, [, r]) => s + r, 0);
  const ownTotal = own.reduce((s, [, w]) => s + w, 0);
  const weights = new Map(own.map(([t, w]) => [t, (weight * w) / ownTotal]));
  if (total > 0) for (const [t, r] of chosen) weights.set(t, (weights.get(t) ?? 0) + ((1 - weight) * r) / total);
  return [...weights];
}

// The hybrid's ranking (ids) of one query by this script's formulas; `feedback` null for none.
function rank(c, query, { k3b, k3v, lambda, feedback = null }) {
  const vesk = veskScores(c, query, k3v);
  const own = ownWords(query, k3b);
  let scores = fuse(vesk, bm25Scores(c, own), lambda);
  if (feedback) scores = fuse(vesk, bm25Scores(c, feedbackWords(c, own, scores, feedback)), lambda);
  return top(c, scores, DEPTH).map((at) => c.ids[at]);
}

// Means of per-query figures over the queries at `positions`.
function subset(perQuery, positions) {
  const out = {};
  for (const [m, xs] of Object.entries(perQuery)) out[m] = positions.reduce((s, i) => s + xs[i], 0) / positions.length;
  return out;
}

async function main() {
  const whole = process.argv.includes('--whole');
  const judgements = loadJudgements();
  const data = loadInputs(loadDocuments(), loadQueries(), whole);
  const c = collection(data.documents);
  const queries = data.queries;
  const index = await openStudyIndex(data.documents, { depth: DEPTH });
  const halves = {
    all: queries.map((_, i) => i),
    odd: queries.map((q, i) => (q.id % 2 === 1 ? i : -1)).filter((i) => i >= 0),
    even: queries.map((q, i) => (q.id % 2 === 0 ? i : -1)).filter((i) => i >= 0),
  };
  const byHalf = (e) => Object.fromEntries(Object.entries(halves).map(([h, pos]) => [h, subset(e.perQuery, pos)]));
  // By this script's formulas (parts 1 and 2), and through the index (lambda, feedback settings or null).
  const measure = (settings) => byHalf(evaluate(queries, judgements, (q) => rank(c, q, settings)));
  const measureIndex = async ({ lambda, feedback = null }) => {
    const ranked = await index.rank(queries, { scoring: 'hybrid', lambda, feedback: feedback ?? false });
    return byHalf(evaluate(queries, judgements, (q) => ranked.get(q.id)));
  };

  // Peers, by half.
  let peers = null;
  const peersFile = option('--peers');
  if (peersFile) {
    const json = JSON.parse(fs.readFileSync(peersFile, 'utf8'));
    const find = (re) => json.results.find((r) => re.test(r.name));
    const of = (r) => r && Object.fromEntries(Object.entries(halves).map(([h, pos]) => [h, subset(r.perQuery, pos)]));
    peers = { lucene: of(find(/^Lucene/)), fts5: of(find(/as written/)) };
  }
  const meets = (row) => peers && ['all', 'odd', 'even'].every((h) =>
    (!peers.lucene || (row[h].ndcg10 >= TARGET.lucene.ndcg10 * peers.lucene[h].ndcg10 &&
      row[h].recall100 >= TARGET.lucene.recall100 * peers.lucene[h].recall100)) &&
    (!peers.fts5 || row[h].ndcg10 >= TARGET.fts5.ndcg10 * peers.fts5[h].ndcg10));

  const report = { whole, peers, tables: {} };
  const table = (name, rows) => {
    report.tables[name] = rows;
    if (process.argv.includes('--json')) return;
    const f = (x) => x.toFixed(4);
    const keys = Object.keys(rows[0].settings);
    console.log(`\n${name}`);
    const ratioHead = peers ? ' | all: /Lucene nDCG, recall; /FTS5 nDCG | odd: same | even: same | target' : '';
    console.log(`| ${keys.join(' | ')} | all nDCG@10 | all recall@100 | all MRR@10 | odd nDCG@10 | even nDCG@10${ratioHead} |`);
    console.log(`|${'---|'.repeat(keys.length + 5 + (peers ? 4 : 0))}`);
    for (const row of rows) {
      const r = row.result;
      let ratios = '';
      if (peers) {
        const x = (h) => `${(r[h].ndcg10 / peers.lucene[h].ndcg10).toFixed(3)}, ${(r[h].recall100 / peers.lucene[h].recall100).toFixed(3)}; ` +
          `${(r[h].ndcg10 / peers.fts5[h].ndcg10).toFixed(3)}`;
        ratios = ` | ${x('all')} | ${x('odd')} | ${x('even')} | ${meets(r) ? '*' : ''}`;
      }
      console.log(`| ${keys.map((k) => String(row.settings[k])).join(' | ')} | ${f(r.all.ndcg10)} | ${f(r.all.recall100)} | ` +
        `${f(r.all.mrr10)} | ${f(r.odd.ndcg10)} | ${f(r.even.ndcg10)}${ratios} |`);
    }
  };
  const shown = (settings) => ({ ...settings, feedback: settings.feedback ? Object.values(settings.feedback).join('/') : 'none' });
  const run = (settings) => ({ settings: shown(settings), result: measure(settings) });
  const runIndex = async (settings) => ({ settings: shown(settings), result: await measureIndex(settings) });
  const each = async (list, make) => {
    const rows = [];
    for (const x of list) rows.push(await runIndex(make(x)));
    return rows;
  };

  const lambda0 = HYBRID_LAMBDA;
  const fb0 = { ...FEEDBACK };
  const fbName = Object.values(fb0).join('/');
  if (!process.argv.includes('--json')) {
    console.log(`Cranfield: ${data.documents.length} documents, ${queries.length} queries (judgements 1..4); ` +
      `inputs: ${whole ? 'whole texts (term counts over all words, vectors over windows)' : 'the first window (as termCounts and embed give them)'}`);
    if (peers) {
      const p = (r) => `nDCG@10 ${r.all.ndcg10.toFixed(4)}, recall@100 ${r.all.recall100.toFixed(4)}`;
      console.log(`peers: Lucene english BM25 ${p(peers.lucene)}; FTS5 as written ${p(peers.fts5)}`);
    }
  }
  const only = option('--only');
  if (!only || only === '1' || only === '2') {
    // This script's formulas at the index's own weights rank every query as the index does.
    const own = { k3b: BM25_K3, k3v: 0, lambda: lambda0 };
    const ranked = await index.rank(queries, { scoring: 'hybrid', lambda: lambda0, feedback: fb0 });
    const plain = await index.rank(queries, { scoring: 'hybrid', lambda: lambda0, feedback: false });
    const same = queries.filter((q) => JSON.stringify(rank(c, q, { ...own, feedback: fb0 })) === JSON.stringify(ranked.get(q.id)) &&
      JSON.stringify(rank(c, q, own)) === JSON.stringify(plain.get(q.id))).length;
    report.sameAsIndex = same;
    if (!process.argv.includes('--json')) {
      console.log(`\nthe formulas of parts 1 and 2 at the index's weights (k3b ${BM25_K3}, k3v 0, lambda ${lambda0}, feedback ${fbName} and none) ` +
        `rank ${same} of ${queries.length} queries exactly as the index does (top ${DEPTH})`);
    }
  }
  // 1. The BM25 part's query weight, alone and in the hybrid (vesk part unweighted).
  if (!only || only === '1') {
    table('1. BM25 alone (lambda 0, no feedback): the query weight g(c; k3b)',
      K3.map((k3b) => run({ k3b, k3v: 0, lambda: 0 })));
    table(`2. Hybrid, lambda ${lambda0}, no feedback: k3b, vesk part unweighted`,
      K3.map((k3b) => run({ k3b, k3v: 0, lambda: lambda0 })));
    table(`3. Hybrid, lambda ${lambda0}, feedback ${fbName}: k3b, vesk part unweighted`,
      K3.map((k3b) => run({ k3b, k3v: 0, lambda: lambda0, feedback: fb0 })));
  }
  const k3b = Number(option('--k3b') ?? BM25_K3);
  if (!only || only === '2') {
    table('4. vesk alone (BM25 part off): the query weight g(c; k3v)',
      K3.map((k3v) => run({ k3b, k3v, lambda: 1e9 })));
    table(`5. Hybrid, k3b ${k3b}, lambda ${lambda0}, feedback ${fbName}: k3v`,
      K3.map((k3v) => run({ k3b, k3v, lambda: lambda0, feedback: fb0 })));
  }
  if (!only || only === '3') {
    table('6. Hybrid (the index), no feedback: lambda', await each(LAMBDAS, (lambda) => ({ lambda })));
    table(`7. Hybrid (the index), feedback ${fbName}: lambda`, await each(LAMBDAS, (lambda) => ({ lambda, feedback: fb0 })));
  }
  const lambda = Number(option('--lambda') ?? lambda0);
  if (!only || only === '4') {
    const settings = [];
    for (const documents of FEEDBACK_DOCUMENTS) {
      for (const terms of FEEDBACK_TERMS) {
        for (const weight of FEEDBACK_WEIGHTS) settings.push({ lambda, feedback: { documents, terms, weight } });
      }
    }
    const rows = await each(settings, (x) => x);
    table(`8. Hybrid (the index), lambda ${lambda}: feedback documents/words/weight`, rows);
    if (peers && !process.argv.includes('--json')) {
      console.log(`\ntarget met on all queries and both halves by ${rows.filter((r) => meets(r.result)).length} of ${rows.length} feedback settings`);
    }
  }
  if (!only || only === '5') await plateau(measureIndex, peers, report);
  await index.close();
  if (process.argv.includes('--json')) console.log(JSON.stringify(report, null, 2));
}

// The grid of lambda and the feedback settings together: for each setting the smallest ratio of
// figure to target over all queries and both halves (its margin: at least 1 where the target
// holds), and the smallest margin over the setting and its neighbours one grid step away in one
// setting (its plateau margin). The settings are listed by plateau margin, best first.
// measure({ lambda, feedback }) resolves to the figures by half of the index's ranking.
async function plateau(measure, peers, report) {
  if (!peers) return;
  const list = (name, fallback) => (option(name) ? option(name).split(',').map(Number) : fallback);
  const dims = {
    lambda: list('--lambdas', PLATEAU_LAMBDAS),
    documents: list('--documents', FEEDBACK_DOCUMENTS),
    terms: list('--terms', FEEDBACK_TERMS),
    weight: list('--weights', FEEDBACK_WEIGHTS),
  };
  const margin = (result) => Math.min(...['all', 'odd', 'even'].flatMap((h) => [
    result[h].ndcg10 / (TARGET.lucene.ndcg10 * peers.lucene[h].ndcg10),
    result[h].recall100 / (TARGET.lucene.recall100 * peers.lucene[h].recall100),
    result[h].ndcg10 / (TARGET.fts5.ndcg10 * peers.fts5[h].ndcg10),
  ]));
  const cells = new Map();
  const key = (at) => at.join(',');
  for (const [li, lambda] of dims.lambda.entries()) {
    for (const [di, documents] of dims.documents.entries()) {
      for (const [ti, terms] of dims.terms.entries()) {
        for (const [wi, weight] of dims.weight.entries()) {
          const result = await measure({ lambda, feedback: { documents, terms, weight } });
          cells.set(key([li, di, ti, wi]), { settings: { lambda, documents, terms, weight }, result, margin: margin(result) });
        }
      }
    }
  }
  const sizes = Object.values(dims).map((d) => d.length);
  for (const [k, cell] of cells) {
    const at = k.split(',').map(Number);
    let worst = cell.margin;
    let neighbours = 0;
    for (let d = 0; d < at.length; d++) {
      for (const step of [-1, 1]) {
        const next = [...at];
        next[d] += step;
        if (next[d] < 0 || next[d] >= sizes[d]) continue;
        neighbours++;
        worst = Math.min(worst, cells.get(key(next)).margin);
      }
    }
    cell.plateau = worst;
    cell.neighbours = neighbours;
  }
  const rows = [...cells.values()].sort((a, b) => b.plateau - a.plateau || b.margin - a.margin);
  report.plateau = rows;
  if (process.argv.includes('--json')) return;
  const met = rows.filter((r) => r.margin >= 1).length;
  const flat = rows.filter((r) => r.plateau >= 1).length;
  console.log(`\n9. lambda x feedback (the index): the target holds (all queries and both halves) for ${met} of ${rows.length} ` +
    `settings, and for ${flat} together with all their grid neighbours; the 40 best by plateau margin:`);
  for (const [name, values] of Object.entries(dims)) {
    const share = values.map((v) => {
      const mine = rows.filter((r) => r.settings[name] === v);
      return `${v}: ${mine.filter((r) => r.margin >= 1).length}/${mine.length}`;
    });
    console.log(`  settings meeting the target by ${name}: ${share.join(', ')}`);
  }
  console.log('| lambda | documents | words | weight | nDCG@10 | recall@100 | MRR@10 | margin | plateau margin |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const r of rows.slice(0, 40)) {
    const s = r.settings;
    console.log(`| ${s.lambda} | ${s.documents} | ${s.terms} | ${s.weight} | ${r.result.all.ndcg10.toFixed(4)} | ` +
      `${r.result.all.recall100.toFixed(4)} | ${r.result.all.mrr10.toFixed(4)} | ${r.margin.toFixed(3)} | ${r.plateau.toFixed(3)} |`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
