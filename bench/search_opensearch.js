'use strict';
// OpenSearch store figures: add throughput (documents/s, bulk calls of `batch` documents, each
// refreshed) and query latency p50/p99 (k 10, one query at a time) per scoring mode, for
// collections of Cranfield repeated with distinct ids.
//
//   node bench/search_opensearch.js [--url URL] [--sizes 10000,100000] [--json]
//
// Without --url it starts a one-node cluster with tools/opensearch.sh on a free port and stops it
// afterwards. bench/search.js calls benchOpenSearch() with the vectors it has already made.
const path = require('node:path');
const net = require('node:net');
const { execFileSync } = require('node:child_process');

const { openStore } = require('../lib/search/opensearch_store');
const { feedbackSettings } = require('../lib/search/feedback');

const ROOT = path.resolve(__dirname, '..');
// The searches measured, as the store takes them: each mode with its defaults (hybrid with
// feedback), and hybrid without.
const MODES = [
  { name: 'vesk', options: { scoring: 'vesk', feedback: null } },
  { name: 'bm25', options: { scoring: 'bm25', feedback: null } },
  { name: 'hybrid', options: { scoring: 'hybrid', feedback: feedbackSettings(undefined, 'hybrid') } },
  { name: 'hybrid, no feedback', options: { scoring: 'hybrid', feedback: null } },
];

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// docs: [{ id, vector, terms }] (one copy of the collection, repeated under distinct ids), or
// collection(size) giving the documents of each size; queries: [{ text, vector, terms }].
// modes: [{ name, options }] of the store's search. Resolves to rows { store, documents,
// addPerSecond, scoring (the mode's name), p50Ms, p99Ms }.
async function benchOpenSearch({ url, docs, collection, queries, sizes = [10000, 100000], batch = 500, modes = MODES, log = () => {} }) {
  const rows = [];
  for (const size of sizes) {
    const index = `vesk-bench-${process.pid}-${size}`;
    const store = await openStore({ url, index });
    try {
      if ((await store.count()) > 0) throw new Error(`index ${index} is not empty`);
      const given = collection ? collection(size) : null;
      const started = process.hrtime.bigint();
      for (let at = 0; at < size; at += batch) {
        const slice = [];
        for (let i = at; i < Math.min(size, at + batch); i++) {
          const d = given ? given[i] : docs[i % docs.length];
          slice.push(given ? d : { ...d, id: `${Math.floor(i / docs.length)}:${d.id}` });
        }
        await store.upsert(slice);
      }
      const addSeconds = Number(process.hrtime.bigint() - started) / 1e9;
      const addPerSecond = size / addSeconds;
      log(`opensearch ${size}: added in ${addSeconds.toFixed(1)} s`);
      for (const { name: scoring, options } of modes) {
        for (const q of queries.slice(0, 20)) await store.search(q, { k: 10, ...options });
        const times = [];
        for (const q of queries) {
          const t0 = process.hrtime.bigint();
          await store.search(q, { k: 10, ...options });
          times.push(Number(process.hrtime.bigint() - t0) / 1e6);
        }
        times.sort((a, b) => a - b);
        rows.push({ store: 'opensearch', documents: size, addPerSecond, scoring, p50Ms: percentile(times, 50), p99Ms: percentile(times, 99) });
      }
    } finally {
      await store.close();
      const { Client } = require('@opensearch-project/opensearch');
      const admin = new Client({ node: Array.isArray(url) ? url[0] : url });
      await admin.indices.delete({ index }).catch(() => {});
      await admin.close();
    }
  }
  return rows;
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 250) * 100;
    if ((await portFree(port)) && (await portFree(port + 100))) return port;
  }
  throw new Error('no free port for an OpenSearch node');
}

// Cranfield as store documents and queries, embedded once.
function cranfield() {
  const { Vesk } = require('..');
  const { loadDocuments, loadQueries } = require('../tools/lib/cranfield');
  const { ensureModelCache } = require('../tools/lib/model_cache');
  const { makeTermizer } = require('../tools/lib/words');
  const vesk = new Vesk({ cacheDir: ensureModelCache(), showDownloadProgress: false });
  let termCounts;
  if (typeof vesk.termCounts === 'function') {
    termCounts = (texts) => vesk.termCounts(texts);
  } else {
    const termize = makeTermizer(vesk);
    termCounts = (texts) => texts.map((text) => {
      const counts = new Map();
      for (const t of termize(text)) counts.set(t, (counts.get(t) || 0) + 1);
      const length = [...counts.values()].reduce((a, c) => a + c, 0);
      return { indices: [...counts.keys()], counts: [...counts.values()], length };
    });
  }
  const documents = loadDocuments().sort((a, b) => a.text.length - b.text.length);
  const docs = [];
  for (let i = 0; i < documents.length; i += 32) {
    const slice = documents.slice(i, i + 32);
    const texts = slice.map((d) => d.text);
    const vectors = vesk.embed(texts);
    const terms = termCounts(texts);
    slice.forEach((d, k) => docs.push({ id: d.id, vector: vectors[k], terms: terms[k] }));
  }
  const queries = loadQueries().map((q) => ({ text: q.text, vector: vesk.queryEmbed([q.text])[0], terms: termCounts([q.text])[0] }));
  return { docs, queries };
}

async function main() {
  const args = process.argv.slice(2);
  const value = (name) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : undefined;
  };
  const sizes = (value('--sizes') || '10000,100000').split(',').map(Number);
  if (!sizes.every((n) => Number.isInteger(n) && n > 0)) throw new Error('--sizes takes positive integers, comma-separated');
  const { docs, queries } = cranfield();
  let url = value('--url');
  let port = null;
  if (!url) {
    port = await freePort();
    const out = execFileSync('bash', [path.join(ROOT, 'tools', 'opensearch.sh'), 'start', '--fresh', '--port', String(port)],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    url = out.trim().split('\n').pop();
  }
  try {
    const rows = await benchOpenSearch({ url, docs, queries, sizes, log: (m) => console.error(m) });
    if (args.includes('--json')) {
      console.log(JSON.stringify(rows, null, 2));
      return;
    }
    console.log('| store | documents | add (docs/s) | scoring | p50 (ms) | p99 (ms) |');
    console.log('|---|---|---|---|---|---|');
    for (const r of rows) {
      console.log(`| ${r.store} | ${r.documents} | ${r.addPerSecond.toFixed(0)} | ${r.scoring} | ${r.p50Ms.toFixed(2)} | ${r.p99Ms.toFixed(2)} |`);
    }
  } finally {
    if (port !== null) {
      execFileSync('bash', [path.join(ROOT, 'tools', 'opensearch.sh'), 'stop', '--port', String(port)], { stdio: 'inherit' });
      require('node:fs').rmSync(path.join(ROOT, '.opensearch', `cluster-${port}`), { recursive: true, force: true });
    }
  }
}

module.exports = { benchOpenSearch, cranfield };

if (require.main === module) {
  main().catch((err) => {
    console.error(err.stack || err.message);
    process.exit(1);
  });
}
