'use strict';
// Index stores at scale: the Cranfield abstracts embedded once, repeated under distinct ids up to
// each size, stored (documents/s), then the 225 Cranfield queries ranked in each scoring mode
// (latency p50/p99, top 10) by each store and by a brute-force scan of the same vectors and
// counts, with a check that they agree exactly.
//
// Usage: node bench/search.js [--sizes 10000,100000] [--rounds R] [--opensearch http://127.0.0.1:9200]
//   --opensearch adds the OpenSearch store at that URL (bench/search_opensearch.js; its rows are
//   not compared with the scan, since the engine keeps 9 significant bits of each weight).
//   The stores run R rounds of the queries (default 3), the scan one.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { Vesk } = require('..');
const { loadDocuments, loadQueries } = require('../tools/lib/cranfield');
const { ensureModelCache } = require('../tools/lib/model_cache');
const { BruteForceIndex } = require('../tests/js/helpers/brute_force');
const { feedbackSettings } = require('../lib/search/feedback');

// The searches measured: each mode with its defaults (hybrid with feedback), and hybrid without.
const MODES = [
  { name: 'vesk', options: { scoring: 'vesk' } },
  { name: 'bm25', options: { scoring: 'bm25' } },
  { name: 'hybrid', options: { scoring: 'hybrid' } },
  { name: 'hybrid, no feedback', options: { scoring: 'hybrid', feedback: false } },
];
// What a store's search takes for those options (the index front reads the feedback settings).
const storeOptions = (options) => ({ ...options, feedback: feedbackSettings(options.feedback, options.scoring) });

const { values: args } = parseArgs({
  options: {
    sizes: { type: 'string', default: '10000,100000' },
    rounds: { type: 'string', default: '3' },
    opensearch: { type: 'string' },
  },
});
const sizes = args.sizes.split(',').map(Number);
const rounds = Number(args.rounds);
const GROUP = 1000;

// The stores to measure: each opens an empty store for a size.
const stores = [
  {
    name: 'SQLite (file)',
    open: async (size, dir) => require('../lib/search/sqlite_store').openStore({ path: path.join(dir, `bench-${size}.db`) }),
  },
];

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function timeQueries(search, queries, repeat = rounds) {
  const times = [];
  const results = [];
  for (let r = 0; r < repeat; r++) {
    for (const [n, q] of queries.entries()) {
      const t = process.hrtime.bigint();
      const hits = await search(q);
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      if (r === 0) results[n] = hits;
    }
  }
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p99: percentile(times, 99), results };
}

const ms = (x) => `${x.toFixed(2)} ms`;

async function main() {
  const vesk = new Vesk({ cacheDir: ensureModelCache(), showDownloadProgress: false });
  const documents = loadDocuments();
  const order = [...documents].sort((a, b) => a.text.length - b.text.length);
  let started = process.hrtime.bigint();
  const base = [];
  for (let i = 0; i < order.length; i += 32) {
    const slice = order.slice(i, i + 32);
    const vectors = await vesk.embedAsync(slice.map((d) => d.text));
    const terms = vesk.termCounts(slice.map((d) => d.text));
    slice.forEach((d, k) => base.push({ id: String(d.id), vector: vectors[k], terms: terms[k] }));
  }
  const embedSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  const postingsPerDoc = base.reduce((s, d) => s + d.vector.indices.length, 0) / base.length;
  console.log(`machine: ${os.cpus().length} processors, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log(`embedded ${base.length} Cranfield documents once in ${embedSeconds.toFixed(1)} s ` +
    `(${(base.length / embedSeconds).toFixed(1)} documents/s), ${postingsPerDoc.toFixed(1)} entries per vector`);

  const queries = loadQueries().map((q) => ({
    text: q.text,
    vector: vesk.queryEmbed([q.text])[0],
    terms: vesk.termCounts([q.text])[0],
  }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-search-bench-'));
  try {
    console.log('\n| documents | store | scoring | store documents/s | query p50 | query p99 | same top 10 as the scan |');
    console.log('|---|---|---|---|---|---|---|');
    for (const size of sizes) {
      const docs = Array.from({ length: size }, (_, n) => {
        const d = base[n % base.length];
        return { id: `${Math.floor(n / base.length)}-${d.id}`, vector: d.vector, terms: d.terms };
      });
      const scan = new BruteForceIndex(docs);
      // The scan is slow: one round per scoring mode.
      const reference = new Map();
      for (const { name, options } of MODES) {
        reference.set(name, await timeQueries(async (q) => scan.search(q, { k: 10, ...options }), queries, 1));
      }
      for (const store of stores) {
        const s = await store.open(size, dir);
        started = process.hrtime.bigint();
        for (let i = 0; i < docs.length; i += GROUP) await s.upsert(docs.slice(i, i + GROUP));
        const rate = size / (Number(process.hrtime.bigint() - started) / 1e9);
        for (const { name, options } of MODES) {
          const timed = await timeQueries((q) => s.search(q, { k: 10, ...storeOptions(options) }), queries);
          const expected = reference.get(name).results;
          const same = timed.results.filter((r, n) => JSON.stringify(r) === JSON.stringify(expected[n])).length;
          console.log(`| ${size} | ${store.name} | ${name} | ${rate.toFixed(0)} | ${ms(timed.p50)} | ${ms(timed.p99)} | ${same}/${queries.length} |`);
        }
        await s.close();
      }
      for (const { name } of MODES) {
        const r = reference.get(name);
        console.log(`| ${size} | brute-force scan (in memory) | ${name} | - | ${ms(r.p50)} | ${ms(r.p99)} | - |`);
      }
    }
    if (args.opensearch) {
      const { benchOpenSearch } = require('./search_opensearch');
      for (const r of await benchOpenSearch({ url: args.opensearch, docs: base, queries, sizes, modes: MODES.map((m) => ({ ...m, options: storeOptions(m.options) })) })) {
        console.log(`| ${r.documents} | OpenSearch | ${r.scoring} | ${r.addPerSecond.toFixed(0)} | ${ms(r.p50Ms)} | ${ms(r.p99Ms)} | - |`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
