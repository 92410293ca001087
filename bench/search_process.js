'use strict';
// The search-only process of bench/search.js: opens a filled store (a SQLite file read-only, or
// an OpenSearch index), runs the queries one at a time, each mode for some rounds, and writes
//   { modes: [{ name, p50, p99, results }], maxRssMiB, startRssMiB }
// to the job's `out` file: latencies in ms over all rounds, `results` the hits of the first round
// (one list per query), the process's peak resident memory and its resident memory before the
// store was opened.
//
//   node bench/search_process.js JOB.json
// JOB: { store: { kind: "sqlite", path } or { kind: "opensearch", url, index }, queries: FILE
// (JSON [{ text, vector, terms }]), modes: [{ name, options }] (options as the store's search
// takes them), rounds, k, out: FILE }
const fs = require('node:fs');

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The peak resident memory of this process's own address space (VmHWM). getrusage's maxrss is
// not used: on Linux it keeps the parent's peak across fork and exec.
function peakRssMiB() {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
  if (!line) return process.resourceUsage().maxRSS / 1024;
  return Number(line.split(/\s+/)[1]) / 1024;
}

async function open(store) {
  if (store.kind === 'sqlite') return require('../lib/search/sqlite_store').openStore({ path: store.path, readOnly: true });
  if (store.kind === 'opensearch') return require('../lib/search/opensearch_store').openStore({ url: store.url, index: store.index });
  throw new Error(`unknown store kind ${store.kind}`);
}

async function main() {
  const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const queries = JSON.parse(fs.readFileSync(job.queries, 'utf8'));
  const startRssMiB = process.memoryUsage().rss / 1048576;
  const store = await open(job.store);
  const modes = [];
  try {
    for (const { name, options } of job.modes) {
      const times = [];
      const results = [];
      for (let round = 0; round < job.rounds; round++) {
        for (const [n, query] of queries.entries()) {
          const started = process.hrtime.bigint();
          const hits = await store.search(query, { k: job.k, ...options });
          times.push(Number(process.hrtime.bigint() - started) / 1e6);
          if (round === 0) results[n] = hits.map(({ id, score }) => ({ id, score }));
        }
      }
      times.sort((a, b) => a - b);
      modes.push({ name, p50: percentile(times, 50), p99: percentile(times, 99), results });
    }
  } finally {
    await store.close();
  }
  const maxRssMiB = peakRssMiB();
  fs.writeFileSync(job.out, JSON.stringify({ modes, maxRssMiB, startRssMiB }));
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
