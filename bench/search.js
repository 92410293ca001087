'use strict';
// The index stores at scale, side by side: a synthetic collection built from real vectors, stored
// in the SQLite store and (with --opensearch) in an OpenSearch index through the package's own
// index (add with precomputed documents), then the 225 Cranfield queries (top 10) run by a
// separate search-only process per store and size: p50/p99 per scoring mode, the process's peak
// RSS (SQLite: the file opened read-only), and, up to --exact-at documents, a check that every
// query's top 10, scores included, equals the exhaustive scan (tests/js/helpers/brute_force.js).
//
// Usage:
//   taskset -c 5-9 bash tools/opensearch.sh start --fresh --port 19260 --heap 4g   # optional
//   taskset -c 5-9 node bench/search.js [--sizes 100000,1000000] [--rounds 2]
//       [--opensearch http://127.0.0.1:19260] [--cache /tmp/vesk-search-bench] [--exact-at 100000]
//       [--label NAME] [--refill] [--keep-opensearch] [--stores sqlite,opensearch] [--fill-only] [--scan-only]
//       [--no-optimize]
//   bash tools/opensearch.sh stop --port 19260
//
// The collection: document n of every size is the same (sizes are prefixes of one sequence): the
// union of two Cranfield abstracts' vectors (the larger weight of a shared index) and term counts
// (added), its weights scaled by one random factor in [0.5, 2), so that documents and scores are
// distinct and the term statistics those of real text. The abstracts are embedded once into
// DIR/base.json and the queries into DIR/queries.json (delete them after the encoder changes).
//
// Each store is filled once per version of its code (a hash of lib/search and src/search,
// src/binding/*search*): DIR/sqlite-SIZE-VERSION.db, OpenSearch index vesk-bench-SIZE-VERSION,
// each with a .fill.json record (add documents/s, bytes a document); later runs only query.
// --refill fills again; --keep-opensearch searches the newest OpenSearch index filled for a size
// (at that URL) even if the store's code has changed since (its stored form seldom does).
// --stores limits the run to some stores (OpenSearch also needs --opensearch); --fill-only fills
// and measures nothing else. The add rate counts only the add calls (1,000 documents each), not the
// making of the documents. After the fill each index is optimized (index.optimize(): the SQLite
// store's documents numbered by similarity and its rows merged, OpenSearch's index merged to one
// segment), its time recorded apart; --no-optimize leaves the SQLite file as the adds left it (a
// file of its own, "-raw").
// The scan's results are kept in DIR/scan-SIZE-VERSION.json; it is slow (about 20 minutes at
// 100,000 documents), so --scan-only makes them and nothing else (it may run beside a fill).
//
// Output: a Markdown table, the targets met or not, and DIR/results-LABEL.json (every figure).
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const { Vesk } = require('..');
const { openIndex } = require('../lib/search/open_index');
const { feedbackSettings } = require('../lib/search/feedback');
const { loadDocuments, loadQueries } = require('../tools/lib/cranfield');
const { ensureModelCache } = require('../tools/lib/model_cache');

const ROOT = path.resolve(__dirname, '..');
// The searches measured: each mode with its defaults (hybrid with feedback), bm25 with feedback,
// and hybrid without.
const MODES = [
  { name: 'vesk', options: { scoring: 'vesk' } },
  { name: 'bm25', options: { scoring: 'bm25' } },
  { name: 'bm25, feedback', options: { scoring: 'bm25', feedback: true } },
  { name: 'hybrid', options: { scoring: 'hybrid' } },
  { name: 'hybrid, no feedback', options: { scoring: 'hybrid', feedback: false } },
];
// What a store's search takes for those options (the index front reads the feedback settings).
const storeOptions = (options) => ({ ...options, feedback: feedbackSettings(options.feedback, options.scoring) });
const K = 10;
const GROUP = 1000;

const { values: args } = parseArgs({
  options: {
    sizes: { type: 'string', default: '100000,1000000' },
    rounds: { type: 'string', default: '2' },
    opensearch: { type: 'string' },
    cache: { type: 'string', default: path.join(os.tmpdir(), 'vesk-search-bench') },
    'exact-at': { type: 'string', default: '100000' },
    label: { type: 'string', default: 'latest' },
    refill: { type: 'boolean', default: false },
    'keep-opensearch': { type: 'boolean', default: false },
    stores: { type: 'string', default: 'sqlite,opensearch' },
    'fill-only': { type: 'boolean', default: false },
    'scan-only': { type: 'boolean', default: false },
    'no-optimize': { type: 'boolean', default: false },
  },
});
const sizes = args.sizes.split(',').map(Number);
const rounds = Number(args.rounds);
const exactAt = Number(args['exact-at']);
if (!sizes.every((n) => Number.isSafeInteger(n) && n > 0)) throw new Error('--sizes takes positive whole numbers, comma-separated');
if (!(Number.isInteger(rounds) && rounds >= 1)) throw new Error('--rounds takes a positive whole number');
const dir = args.cache;
fs.mkdirSync(dir, { recursive: true });

// A short hash of the files under `paths` (relative to the checkout; missing ones are skipped).
function codeVersion(paths, match = () => true) {
  const hash = crypto.createHash('sha256');
  const walk = (p) => {
    if (!fs.existsSync(p)) return;
    if (fs.statSync(p).isDirectory()) {
      for (const name of fs.readdirSync(p).sort()) walk(path.join(p, name));
    } else if (match(p)) {
      hash.update(path.relative(ROOT, p)).update(fs.readFileSync(p));
    }
  };
  for (const p of paths) walk(path.join(ROOT, p));
  return hash.digest('hex').slice(0, 12);
}

const versions = {
  sqlite: codeVersion(['lib/search/sqlite_store.js', 'src/search', 'src/binding'], (p) => !p.includes('src/binding') || p.includes('search')),
  opensearch: codeVersion(['lib/search/opensearch_store.js']),
  scan: codeVersion(['tests/js/helpers/brute_force.js', 'lib/search/feedback.js', 'lib/search/modes.js']),
};

// Document n of the synthetic collection, for n in [from, to): the same sequence of draws for
// every size, so a smaller collection is a prefix of a larger one.
function* synthetic(base, to) {
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  for (let n = 0; n < to; n++) {
    const a = base[Math.floor(random() * base.length)];
    const b = base[Math.floor(random() * base.length)];
    const factor = 0.5 + 1.5 * random();
    const weights = new Map();
    for (const d of [a, b]) d.vector.indices.forEach((t, j) => weights.set(t, Math.max(weights.get(t) ?? 0, d.vector.values[j])));
    const counts = new Map();
    for (const d of [a, b]) d.terms.indices.forEach((t, j) => counts.set(t, (counts.get(t) ?? 0) + d.terms.counts[j]));
    yield {
      id: `s${n}`,
      vector: { indices: [...weights.keys()], values: [...weights.values()].map((v) => Math.fround(v * factor)) },
      terms: { indices: [...counts.keys()], counts: [...counts.values()], length: a.terms.length + b.terms.length },
    };
  }
}

function readJson(file) {
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

async function embedBase(vesk) {
  const file = path.join(dir, 'base.json');
  const kept = readJson(file);
  if (kept) return kept;
  const base = [];
  const order = [...loadDocuments()].sort((a, b) => a.text.length - b.text.length);
  for (let i = 0; i < order.length; i += 32) {
    const slice = order.slice(i, i + 32);
    const vectors = await vesk.embedAsync(slice.map((d) => d.text));
    const terms = vesk.termCounts(slice.map((d) => d.text));
    slice.forEach((d, k) => base.push({ id: String(d.id), vector: vectors[k], terms: terms[k] }));
  }
  fs.writeFileSync(file, JSON.stringify(base));
  return base;
}

function embedQueries(vesk) {
  const file = path.join(dir, 'queries.json');
  if (!fs.existsSync(file)) {
    const queries = loadQueries().map((q) => ({ text: q.text, vector: vesk.queryEmbed([q.text])[0], terms: vesk.termCounts([q.text])[0] }));
    fs.writeFileSync(file, JSON.stringify(queries));
  }
  return file;
}

// The stores: where each keeps a size's collection, and how its bytes are counted.
function storeTargets(size) {
  const targets = [];
  const wanted = new Set(args.stores.split(','));
  const db = path.join(dir, `sqlite-${size}-${versions.sqlite}${args['no-optimize'] ? '-raw' : ''}.db`);
  if (wanted.has('sqlite')) targets.push({
    name: 'SQLite',
    record: `${db}.fill.json`,
    spec: `sqlite:${db}`,
    search: { kind: 'sqlite', path: db },
    optimize: !args['no-optimize'],
    clear: () => { for (const f of [db, `${db}-wal`, `${db}-shm`]) fs.rmSync(f, { force: true }); },
    bytes: () => [db, `${db}-wal`].reduce((s, f) => s + (fs.existsSync(f) ? fs.statSync(f).size : 0), 0),
  });
  if (args.opensearch && wanted.has('opensearch')) {
    const url = args.opensearch.replace(/\/+$/, '');
    const where = url.replace(/[^a-z0-9]+/gi, '_');
    let version = versions.opensearch;
    if (args['keep-opensearch']) {
      // The newest index filled for this size at this URL, whatever the store's code was then.
      const named = new RegExp(`^opensearch-${size}-([0-9a-f]+)-${where}\\.fill\\.json$`);
      const kept = fs.readdirSync(dir).map((f) => [f, named.exec(f)]).filter(([, m]) => m)
        .sort(([a], [b]) => fs.statSync(path.join(dir, b)).mtimeMs - fs.statSync(path.join(dir, a)).mtimeMs);
      if (kept.length) version = kept[0][1][1];
    }
    const index = `vesk-bench-${size}-${version}`;
    targets.push({
      name: 'OpenSearch',
      record: path.join(dir, `opensearch-${size}-${version}-${where}.fill.json`),
      spec: `opensearch:${url}/${index}`,
      search: { kind: 'opensearch', url, index },
      optimize: true,
      clear: async () => { await fetch(`${url}/${index}`, { method: 'DELETE' }); },
      bytes: async () => {
        const stats = await (await fetch(`${url}/${index}/_stats/store`)).json();
        return stats._all.primaries.store.size_in_bytes;
      },
      count: async () => {
        const reply = await fetch(`${url}/${index}/_count`);
        return reply.ok ? (await reply.json()).count : -1;
      },
    });
  }
  return targets;
}

// Fills a store with the first `size` documents unless its record says it holds them already.
async function fill(vesk, base, target, size) {
  const kept = readJson(target.record);
  if (kept && !args.refill && (target.count ? (await target.count()) === size : fs.existsSync(target.search.path))) return kept;
  await target.clear();
  fs.rmSync(target.record, { force: true });
  const index = await openIndex({ vesk, store: target.spec });
  let addNs = 0n;
  let batch = [];
  const flush = async () => {
    const started = process.hrtime.bigint();
    await index.add(batch);
    addNs += process.hrtime.bigint() - started;
    batch = [];
  };
  const wall = process.hrtime.bigint();
  for (const doc of synthetic(base, size)) {
    batch.push(doc);
    if (batch.length === GROUP) await flush();
  }
  if (batch.length) await flush();
  const fillSeconds = Number(process.hrtime.bigint() - wall) / 1e9;
  const optimizing = process.hrtime.bigint();
  if (target.optimize) await index.optimize();
  const optimizeSeconds = target.optimize ? Number(process.hrtime.bigint() - optimizing) / 1e9 : null;
  await index.close();
  const record = {
    store: target.name, documents: size, addPerSecond: size / (Number(addNs) / 1e9), fillSeconds, optimizeSeconds,
    bytesPerDocument: (await target.bytes()) / size, loadAverage: os.loadavg(), at: new Date().toISOString(),
  };
  fs.writeFileSync(target.record, JSON.stringify(record));
  return record;
}

function searchProcess(target, queriesFile) {
  const job = path.join(dir, `job-${process.pid}.json`);
  const out = path.join(dir, `job-${process.pid}.out.json`);
  fs.writeFileSync(job, JSON.stringify({
    store: target.search, queries: queriesFile, rounds, k: K, out,
    modes: MODES.map(({ name, options }) => ({ name, options: storeOptions(options) })),
  }));
  try {
    execFileSync(process.execPath, [path.join(__dirname, 'search_process.js'), job], { stdio: 'inherit' });
    return JSON.parse(fs.readFileSync(out, 'utf8'));
  } finally {
    fs.rmSync(job, { force: true });
    fs.rmSync(out, { force: true });
  }
}

// Every mode's top 10 by the exhaustive scan of the first `size` documents (kept on disk; when
// another run of this script is making them, it waits for that run).
async function scanResults(base, size, queriesFile) {
  const file = path.join(dir, `scan-${size}-${versions.scan}.json`);
  const running = `${file}.running`;
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
  while (!fs.existsSync(file) && fs.existsSync(running) && alive(Number(fs.readFileSync(running, 'utf8')))) {
    await new Promise((resolve) => setTimeout(resolve, 5000));
  }
  const kept = readJson(file);
  if (kept) return kept;
  fs.writeFileSync(running, String(process.pid));
  try {
    const { BruteForceIndex } = require('../tests/js/helpers/brute_force');
    const scan = new BruteForceIndex([...synthetic(base, size)]);
    const queries = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
    const results = {};
    for (const { name, options } of MODES) results[name] = queries.map((q) => scan.search(q, { k: K, ...options }));
    fs.writeFileSync(file, JSON.stringify(results));
    return results;
  } finally {
    fs.rmSync(running, { force: true });
  }
}

const ms = (x) => (x < 10 ? x.toFixed(2) : x < 100 ? x.toFixed(1) : x.toFixed(0));

function targets(rows, fills) {
  const find = (store, size, mode) => rows.find((r) => r.store === store && r.documents === size && r.mode === mode);
  const lines = [];
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  const largest = Math.max(...sizes);
  const smaller = sizes.filter((s) => s < largest);
  for (const size of sizes) {
    const osBm25 = find('OpenSearch', size, 'bm25');
    if (!osBm25) continue;
    for (const mode of ['bm25', 'vesk']) {
      const s = find('SQLite', size, mode);
      const o = find('OpenSearch', size, mode);
      if (s && o) lines.push(`${size}: SQLite ${mode} p50 ${ms(s.p50)} ms ≤ OpenSearch ${mode} p50 ${ms(o.p50)} ms: ${verdict(s.p50 <= o.p50)}`);
    }
    const h = find('SQLite', size, 'hybrid');
    if (h) {
      lines.push(`${size}: SQLite hybrid p50 ${ms(h.p50)} ms ≤ 2 × OpenSearch bm25 p50 (${ms(2 * osBm25.p50)} ms): ${verdict(h.p50 <= 2 * osBm25.p50)}`);
      lines.push(`${size}: SQLite hybrid p99 ${ms(h.p99)} ms ≤ 5 × OpenSearch bm25 p50 (${ms(5 * osBm25.p50)} ms): ${verdict(h.p99 <= 5 * osBm25.p50)}`);
    }
  }
  for (const small of smaller.filter((s) => s * 10 === largest)) {
    for (const { name } of MODES) {
      const a = find('SQLite', small, name);
      const b = find('SQLite', largest, name);
      if (a && b) lines.push(`SQLite ${name} p50 at ${largest} ${ms(b.p50)} ms ≤ 4 × p50 at ${small} (${ms(4 * a.p50)} ms): ${verdict(b.p50 <= 4 * a.p50)}`);
    }
  }
  const big = rows.find((r) => r.store === 'SQLite' && r.documents === largest);
  if (big) lines.push(`peak RSS of the SQLite search process at ${largest}: ${big.maxRssMiB.toFixed(0)} MiB ≤ 256 MiB: ${verdict(big.maxRssMiB <= 256)}`);
  const bigFill = fills.find((f) => f.store === 'SQLite' && f.documents === largest);
  if (bigFill) lines.push(`SQLite file at ${largest}: ${bigFill.bytesPerDocument.toFixed(0)} bytes a document ≤ 1,000: ${verdict(bigFill.bytesPerDocument <= 1000)}`);
  for (const f of fills.filter((r) => r.documents === 100000)) {
    lines.push(`${f.store}: storing 100000 precomputed documents at ${f.addPerSecond.toFixed(0)} documents/s ≥ 20,000: ${verdict(f.addPerSecond >= 20000)}`);
  }
  return lines;
}

async function main() {
  const load = os.loadavg();
  const vesk = new Vesk({ cacheDir: ensureModelCache(), showDownloadProgress: false });
  const base = await embedBase(vesk);
  const queriesFile = embedQueries(vesk);
  if (args['scan-only']) {
    for (const size of sizes.filter((s) => s <= exactAt)) await scanResults(base, size, queriesFile);
    return;
  }
  const rows = [];
  const fills = [];
  const exact = [];
  for (const size of sizes) {
    for (const target of storeTargets(size)) {
      const record = await fill(vesk, base, target, size);
      // A server's store settles after the fill (merged segments are deleted later): its size now.
      if (target.count) record.bytesPerDocument = (await target.bytes()) / size;
      fills.push(record);
      console.error(`${target.name} ${size}: filled (${record.addPerSecond.toFixed(0)} documents/s, ${record.bytesPerDocument.toFixed(0)} bytes a document` +
        `${record.optimizeSeconds == null ? '' : `, optimized in ${record.optimizeSeconds.toFixed(1)} s`})`);
      if (args['fill-only']) continue;
      const searched = searchProcess(target, queriesFile);
      for (const mode of searched.modes) {
        rows.push({ store: target.name, documents: size, mode: mode.name, p50: mode.p50, p99: mode.p99, maxRssMiB: searched.maxRssMiB, same: null, results: mode.results });
      }
    }
  }
  if (args['fill-only']) return;
  // The SQLite store's results against the scan (after every timed run, so a scan that another
  // process is still making does not hold them up).
  for (const size of sizes.filter((s) => s <= exactAt && rows.some((r) => r.store === 'SQLite' && r.documents === s))) {
    const reference = await scanResults(base, size, queriesFile);
    for (const row of rows.filter((r) => r.store === 'SQLite' && r.documents === size)) {
      row.same = row.results.filter((hits, n) => JSON.stringify(hits) === JSON.stringify(reference[row.mode][n])).length;
      exact.push({ documents: size, mode: row.mode, same: row.same, of: row.results.length });
    }
  }
  for (const row of rows) delete row.results;
  const rev = execFileSync('git', ['-C', ROOT, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim();
  console.log(`commit ${rev}; ${os.cpus().length} processors, load average at start ${load.map((x) => x.toFixed(1)).join(' ')}, at end ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log(`${rounds} rounds of the ${JSON.parse(fs.readFileSync(queriesFile, 'utf8')).length} Cranfield queries, top ${K}, one at a time; p50/p99 in ms\n`);
  const columns = sizes.flatMap((size) => storeTargets(size).map((t) => ({ size, store: t.name })));
  console.log(`| scoring | ${columns.map((c) => `${c.store} ${c.size}`).join(' | ')} |`);
  console.log(`|---|${columns.map(() => '---').join('|')}|`);
  for (const { name } of MODES) {
    const cells = columns.map((c) => {
      const r = rows.find((x) => x.store === c.store && x.documents === c.size && x.mode === name);
      return r ? `${ms(r.p50)} / ${ms(r.p99)}` : '-';
    });
    console.log(`| ${name} | ${cells.join(' | ')} |`);
  }
  const cell = (f) => (c) => { const r = fills.find((x) => x.store === c.store && x.documents === c.size); return r ? f(r, c) : '-'; };
  console.log(`| add, documents/s | ${columns.map(cell((r) => r.addPerSecond.toFixed(0))).join(' | ')} |`);
  console.log(`| optimize, s | ${columns.map(cell((r) => (r.optimizeSeconds == null ? '-' : r.optimizeSeconds.toFixed(1)))).join(' | ')} |`);
  console.log(`| bytes a document | ${columns.map(cell((r) => r.bytesPerDocument.toFixed(0))).join(' | ')} |`);
  console.log(`| search process peak RSS, MiB | ${columns.map((c) => { const r = rows.find((x) => x.store === c.store && x.documents === c.size); return r ? r.maxRssMiB.toFixed(0) : '-'; }).join(' | ')} |`);
  for (const e of exact) console.log(`exact at ${e.documents}: ${e.mode}: ${e.same}/${e.of} queries' top ${K} equal to the scan, scores included`);
  console.log('\nTargets:');
  for (const line of targets(rows, fills)) console.log(`- ${line}`);
  const out = path.join(dir, `results-${args.label}.json`);
  fs.writeFileSync(out, JSON.stringify({ commit: rev, versions, load: { start: load, end: os.loadavg() }, rounds, rows, fills, exact }, null, 1));
  console.log(`\n(figures in ${out})`);
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
