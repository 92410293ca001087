'use strict';
// Times the query path (queryEmbed, one query per call) against the reference
// tokenizer's encode of the same queries (npm "tokenizers"), on the Cranfield
// queries. Target: our whole query path at least 3 times faster than that encode
// alone.
//
// Usage: node bench/queries.js [ROUNDS]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Tokenizer } = require('tokenizers');
const { Vesk } = require('../index.js');
const { loadQueries } = require('../tools/lib/cranfield.js');

const ROOT = path.resolve(__dirname, '..');
const REPOSITORY = path.join(ROOT, '.models', 'wordscore_encoder');
const rounds = Number(process.argv[2] || 20);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const cacheDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-queries-bench-'));
  let vesk;
  try {
    execFileSync('python3', [path.join(ROOT, 'tools', 'lay_cache.py'), REPOSITORY, cacheDir], { stdio: 'ignore' });
    vesk = new Vesk({ cacheDir, showDownloadProgress: false });
  } finally {
    fs.rmSync(cacheDir, { recursive: true, force: true });
  }
  const config = JSON.parse(fs.readFileSync(path.join(REPOSITORY, 'tokenizer_config.json'), 'utf8'));
  const tokenizer = Tokenizer.fromFile(path.join(REPOSITORY, 'tokenizer.json'));
  tokenizer.setTruncation(Math.min(Math.trunc(config.model_max_length), 512));
  const queries = loadQueries().map((q) => q.text);

  // Warm up both.
  for (const q of queries) {
    vesk.queryEmbed([q]);
    await tokenizer.encode(q);
  }
  const ours = [];
  const oursBatch = [];
  const reference = [];
  for (let r = 0; r < rounds; r++) {
    let start = process.hrtime.bigint();
    for (const q of queries) vesk.queryEmbed([q]);
    ours.push(Number(process.hrtime.bigint() - start) / 1e3 / queries.length);
    start = process.hrtime.bigint();
    vesk.queryEmbed(queries);
    oursBatch.push(Number(process.hrtime.bigint() - start) / 1e3 / queries.length);
    start = process.hrtime.bigint();
    for (const q of queries) await tokenizer.encode(q);
    reference.push(Number(process.hrtime.bigint() - start) / 1e3 / queries.length);
  }
  const o = median(ours);
  const ob = median(oursBatch);
  const ref = median(reference);
  console.log(`queries: ${queries.length}, rounds: ${rounds} (medians per query)`);
  console.log(`queryEmbed, one query per call: ${o.toFixed(2)} us`);
  console.log(`queryEmbed, all queries in one call: ${ob.toFixed(2)} us`);
  console.log(`reference tokenizer encode only: ${ref.toFixed(2)} us`);
  console.log(`speed-up of the whole query path over the reference encode: ${(ref / o).toFixed(2)}x (target >= 3)`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
