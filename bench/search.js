'use strict';
// Index stores at scale: the Cranfield abstracts embedded once, repeated under distinct ids up to
// each size, stored (documents/s), then the 225 Cranfield queries ranked in each scoring mode
// (latency p50/p99, top 10) by each store and by a brute-force scan of the same vectors and
// counts, with a check that they agree exactly.
//
// Usage: node bench/search.js [--sizes 10000,100000] [--rounds R] [--opensearch http://127.0.0.1:9200]
//                             [--base FILE] [--synthetic] [--scan-up-to N]
//   --opensearch adds the OpenSearch store at that URL (bench/search_opensearch.js; its rows are
//   not compared with the scan, since the engine keeps 9 significant bits of each weight).
//   --base keeps the embedded abstracts in FILE (JSON), read back on the next run.
//   --synthetic makes each document the union of two abstracts' vectors and counts, the weights
//   scaled by a random factor, so that documents and scores are distinct; otherwise the abstracts
//   are repeated under distinct ids.
//   The stores run R rounds of the queries (default 3), the scan one, on sizes up to N (default
//   100000). Each store row also gives the file's bytes per document and the process's peak RSS.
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
    base: { type: 'string' },
    synthetic: { type: 'boolean', default: false },
    'scan-up-to': { type: 'string', default: '100000' },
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

// `size` distinct documents, each the union of two abstracts' vectors and counts (the larger
// value of a shared index, the counts added), its weights scaled by one random factor in [0.5, 2).
function synthetic(base, size) {
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  return Array.from({ length: size }, (_, n) => {
    const a = base[Math.floor(random() * base.length)];
    const b = base[Math.floor(random() * base.length)];
    const factor = 0.5 + 1.5 * random();
    const weights = new Map();
    for (const d of [a, b]) d.vector.indices.forEach((t, j) => weights.set(t, Math.max(weights.get(t) ?? 0, d.vector.values[j])));
    const counts = new Map();
    for (const d of [a, b]) d.terms.indices.forEach((t, j) => counts.set(t, (counts.get(t) ?? 0) + d.terms.counts[j]));
    return {
      id: `s${n}`,
      vector: { indices: [...weights.keys()], values: [...weights.values()].map((v) => Math.fround(v * factor)) },
      terms: { indices: [...counts.keys()], counts: [...counts.values()], length: a.terms.length + b.terms.length },
    };
  });
}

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
  let started = process.hrtime.bigint();
  let base = [];
  if (args.base && fs.existsSync(args.base)) {
    base = JSON.parse(fs.readFileSync(args.base, 'utf8'));
  } else {
    const order = [...loadDocuments()].sort((a, b) => a.text.length - b.text.length);
    for (let i = 0; i < order.length; i += 32) {
      const slice = order.slice(i, i + 32);
      const vectors = await vesk.embedAsync(slice.map((d) => d.text));
      const terms = vesk.termCounts(slice.map((d) => d.text));
      slice.forEach((d, k) => base.push({ id: String(d.id), vector: vectors[k], terms: terms[k] }));
    }
    if (args.base) fs.writeFileSync(args.base, JSON.stringify(base));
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
      const docs = args.synthetic ? synthetic(base, size) : Array.from({ length: size }, (_, n) => {
        const d = base[n % base.length];
        return { id: `${Math.floor(n / base.length)}-${d.id}`, vector: d.vector, terms: d.terms };
      });
      // The scan is slow: one round per scoring mode.
      const reference = new Map();
      if (size <= Number(args['scan-up-to'])) {
        const scan = new BruteForceIndex(docs);
        for (const { name, options } of MODES) {
          reference.set(name, await timeQueries(async (q) => scan.search(q, { k: 10, ...options }), queries, 1));
        }
      }
      for (const store of stores) {
        const s = await store.open(size, dir);
        started = process.hrtime.bigint();
        for (let i = 0; i < docs.length; i += GROUP) await s.upsert(docs.slice(i, i + GROUP));
        const rate = size / (Number(process.hrtime.bigint() - started) / 1e9);
        for (const { name, options } of MODES) {
          const timed = await timeQueries((q) => s.search(q, { k: 10, ...storeOptions(options) }), queries);
          const expected = reference.get(name)?.results;
          const same = expected ? `${timed.results.filter((r, n) => JSON.stringify(r) === JSON.stringify(expected[n])).length}/${queries.length}` : '-';
          console.log(`| ${size} | ${store.name} | ${name} | ${rate.toFixed(0)} | ${ms(timed.p50)} | ${ms(timed.p99)} | ${same} |`);
        }
        await s.close();
        const file = path.join(dir, `bench-${size}.db`);
        const bytes = fs.statSync(file).size + (fs.existsSync(`${file}-wal`) ? fs.statSync(`${file}-wal`).size : 0);
        console.log(`|   | ${store.name}: ${(bytes / size).toFixed(0)} bytes a document, peak RSS so far ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MiB | | | | | |`);
      }
      for (const { name } of MODES) {
        const r = reference.get(name);
        if (r) console.log(`| ${size} | brute-force scan (in memory) | ${name} | - | ${ms(r.p50)} | ${ms(r.p99)} | - |`);
      }
    }
    if (args.opensearch) {
      const { benchOpenSearch } = require('./search_opensearch');
      for (const r of await benchOpenSearch({ url: args.opensearch, docs: base, collection: args.synthetic ? (size) => synthetic(base, size) : undefined, queries, sizes, modes: MODES.map((m) => ({ ...m, options: storeOptions(m.options) })) })) {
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
