'use strict';
// `vesk serve` under load, on loopback: a service started as its own process with a SQLite store
// of the Cranfield abstracts (added through POST /documents), then, for 1, 8 and 64 concurrent
// clients (keep-alive connections, each sending its next request when the last is answered):
//   /search  the Cranfield queries in turn, default options (hybrid, k 10)
//   /embed   batches of 32 Cranfield abstracts (document vectors)
// requests/s and latency p50/p99 for each; then the p99 of /health, asked every 10 ms by one
// client while 8 clients keep /embed busy (target <= 20 ms).
//
// Usage: node bench/serve.js [--seconds S] [--threads N] [--concurrency N]
//   --seconds      how long each setting runs (default 8)
//   --threads      the service's --threads (default: the processors available)
//   --concurrency  the service's --concurrency (default: its own, 4)
// Prints a Markdown table and the machine's load; exits 1 when the /health target is missed.
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { parseArgs } = require('node:util');
const { performance } = require('node:perf_hooks');
const { loadDocuments, loadQueries } = require('../tools/lib/cranfield');
const { ensureModelCache } = require('../tools/lib/model_cache');

const ROOT = path.resolve(__dirname, '..');
const { values } = parseArgs({
  options: { seconds: { type: 'string' }, threads: { type: 'string' }, concurrency: { type: 'string' } },
});
const SECONDS = Number(values.seconds ?? 8);
const CLIENTS = [1, 8, 64];
const BATCH = 32;
const HEALTH_TARGET_MS = 20;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

function startService(store) {
  const args = [path.join(ROOT, 'bin', 'vesk.js'), 'serve', '--store', store, '--port', '0', '--queue', '256',
    '--cache-dir', ensureModelCache()];
  if (values.threads) args.push('--threads', values.threads);
  if (values.concurrency) args.push('--concurrency', values.concurrency);
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /(http:\/\/\S+)\n/.exec(out);
      if (m) resolve({ child, base: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`vesk serve exited with ${code} before listening`)));
  });
}

function post(agent, base, route, body) {
  const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(route, base), {
      agent,
      method: payload ? 'POST' : 'GET',
      headers: payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) reject(new Error(`${route}: ${res.statusCode} ${Buffer.concat(chunks)}`));
        else resolve(Buffer.concat(chunks));
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// `clients` loops, each sending body(n) to `route` until `seconds` have passed.
async function load(base, route, clients, seconds, body) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
  const times = [];
  let next = 0;
  const started = performance.now();
  const end = started + seconds * 1000;
  await Promise.all(Array.from({ length: clients }, async () => {
    while (performance.now() < end) {
      const t = performance.now();
      await post(agent, base, route, body(next++));
      times.push(performance.now() - t);
    }
  }));
  const elapsed = (performance.now() - started) / 1000;
  agent.destroy();
  times.sort((a, b) => a - b);
  return { requests: times.length, perSecond: times.length / elapsed, p50: quantile(times, 0.5), p99: quantile(times, 0.99) };
}

async function main() {
  const docs = loadDocuments().map((d) => ({ id: String(d.id), text: d.title ? `${d.title}. ${d.text}` : d.text }));
  const queries = loadQueries().map((q) => q.text);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-bench-serve-'));
  const { child, base } = await startService(`sqlite:${path.join(dir, 'cranfield.db')}`);
  const rows = [];
  try {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let t = performance.now();
    for (let start = 0; start < docs.length; start += 128) await post(agent, base, '/documents', docs.slice(start, start + 128));
    const addSeconds = (performance.now() - t) / 1000;
    agent.destroy();
    console.error(`added ${docs.length} documents through POST /documents in ${addSeconds.toFixed(1)} s`);

    const batches = [];
    for (let start = 0; start + BATCH <= docs.length; start += BATCH) batches.push(docs.slice(start, start + BATCH).map((d) => d.text));
    for (const clients of CLIENTS) {
      const r = await load(base, '/search', clients, SECONDS, (n) => ({ query: queries[n % queries.length] }));
      rows.push({ route: 'POST /search (hybrid, k 10)', clients, ...r });
      console.error(`/search, ${clients} clients: ${r.perSecond.toFixed(1)}/s`);
    }
    for (const clients of CLIENTS) {
      const r = await load(base, '/embed', clients, SECONDS, (n) => ({ texts: batches[n % batches.length] }));
      rows.push({ route: `POST /embed (${BATCH} documents)`, clients, ...r, documentsPerSecond: r.perSecond * BATCH });
      console.error(`/embed, ${clients} clients: ${r.perSecond.toFixed(2)}/s`);
    }

    // /health every 10 ms while 8 clients embed.
    const healthAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const health = [];
    let embedding = true;
    const embeds = load(base, '/embed', 8, SECONDS, (n) => ({ texts: batches[n % batches.length] })).finally(() => { embedding = false; });
    await new Promise((resolve) => setTimeout(resolve, 500));
    while (embedding) {
      t = performance.now();
      await post(healthAgent, base, '/health');
      health.push(performance.now() - t);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await embeds;
    healthAgent.destroy();
    health.sort((a, b) => a - b);
    const healthP99 = quantile(health, 0.99);

    const load1 = os.loadavg().map((x) => x.toFixed(2)).join(', ');
    console.log(`vesk serve on loopback, SQLite store of ${docs.length} Cranfield abstracts; ${os.cpus().length} processors ` +
      `(${os.cpus()[0].model}), load average ${load1}; ${SECONDS} s a setting\n`);
    console.log('| request | clients | requests/s | p50 ms | p99 ms |');
    console.log('|---|---|---|---|---|');
    for (const r of rows) {
      const rate = r.documentsPerSecond ? `${r.perSecond.toFixed(2)} (${r.documentsPerSecond.toFixed(0)} documents/s)` : r.perSecond.toFixed(1);
      console.log(`| ${r.route} | ${r.clients} | ${rate} | ${r.p50.toFixed(1)} | ${r.p99.toFixed(1)} |`);
    }
    console.log(`\nGET /health while 8 clients embed: p50 ${quantile(health, 0.5).toFixed(2)} ms, p99 ${healthP99.toFixed(2)} ms ` +
      `over ${health.length} requests (target <= ${HEALTH_TARGET_MS} ms): ${healthP99 <= HEALTH_TARGET_MS ? 'met' : 'MISSED'}`);
    console.log(`adding the ${docs.length} documents (POST /documents, 128 a request): ${addSeconds.toFixed(1)} s`);
    process.exitCode = healthP99 <= HEALTH_TARGET_MS ? 0 : 1;
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.on('exit', resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
