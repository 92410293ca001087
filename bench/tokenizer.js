// Tokenizer throughput, ours against the reference package, on the Cranfield
// documents and queries with the real repository's tokenizer files.
//
//   node bench/tokenizer.js [build dir]     (default build/, after tools/build.sh)
//
// Single: one text at a time on one thread (the reference's encodeBatch with its
// parallelism turned off, and its per-call encode as a second figure). Batch: batches
// of BATCH texts, each side using its own worker threads.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const corpus = require('../tests/tools/tokenizer_corpus.js');

const BATCH = 256;
const buildDir = process.argv[2] || 'build';

async function rate(pass, count) {
  await pass();  // warm-up
  let passes = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    await pass();
    passes++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  } while (elapsed < 2);
  return (passes * count) / elapsed;
}

async function reference(repoDir, texts) {
  const tokenizer = corpus.referenceTokenizer(repoDir);
  const batches = [];
  for (let i = 0; i < texts.length; i += BATCH) batches.push(texts.slice(i, i + BATCH));
  const onEach = await rate(async () => { for (const t of texts) await tokenizer.encode(t); }, texts.length);
  const batched = await rate(async () => { for (const b of batches) await tokenizer.encodeBatch(b); }, texts.length);
  return { onEach, batched };
}

// The reference's batch encoding on one thread, in a child process so that the
// setting is read before the package starts its thread pool.
function referenceOneThread(repoDir, textsFile) {
  const script = `
    const corpus = require(${JSON.stringify(path.resolve(__dirname, '../tests/tools/tokenizer_corpus.js'))});
    const texts = require('fs').readFileSync(${JSON.stringify(textsFile)}, 'utf8').trimEnd().split('\\n').map(JSON.parse);
    const t = corpus.referenceTokenizer(${JSON.stringify(repoDir)});
    (async () => {
      const batches = [];
      for (let i = 0; i < texts.length; i += ${BATCH}) batches.push(texts.slice(i, i + ${BATCH}));
      for (const b of batches) await t.encodeBatch(b);
      let passes = 0; const start = process.hrtime.bigint(); let elapsed = 0;
      do { for (const b of batches) await t.encodeBatch(b); passes++; elapsed = Number(process.hrtime.bigint() - start) / 1e9; } while (elapsed < 2);
      console.log(passes * texts.length / elapsed);
    })();`;
  const env = { ...process.env, TOKENIZERS_PARALLELISM: 'false', RAYON_NUM_THREADS: '1' };
  return Number(execFileSync(process.execPath, ['-e', script], { env }).toString());
}

async function main() {
  const repoDir = corpus.findRepoDir();
  const { documents, queries } = corpus.loadCranfield();
  const texts = [...documents, ...queries];
  const textsFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-bench-')), 'texts.jsonl');
  fs.writeFileSync(textsFile, texts.map((t) => JSON.stringify(t)).join('\n') + '\n');

  const tool = path.join(corpus.ROOT, buildDir, 'bin', 'vesk_tokenizer_bench');
  if (!fs.existsSync(tool)) throw new Error(`${tool} is missing: build first`);
  const ours = JSON.parse(execFileSync(tool, [repoDir, String(BATCH)], { input: fs.readFileSync(textsFile) }).toString());
  const theirs = await reference(repoDir, texts);
  const theirsOneThread = referenceOneThread(repoDir, textsFile);
  fs.rmSync(path.dirname(textsFile), { recursive: true, force: true });

  const mb = ours.bytes / 1e6;
  const row = (name, r) => `${name.padEnd(46)} ${r.toFixed(0).padStart(9)} texts/s ${(r * mb / ours.texts).toFixed(2).padStart(8)} MB/s`;
  console.log(`${ours.texts} texts, ${mb.toFixed(2)} MB, ${ours.tokens} tokens; ${os.cpus().length} CPUs; batches of ${BATCH}`);
  console.log(row('ours, one text at a time (1 thread)', ours.single_texts_per_second));
  console.log(row('reference, encodeBatch on 1 thread', theirsOneThread));
  console.log(row('reference, await encode per text', theirs.onEach));
  console.log(row('ours, encode_batch', ours.batch_texts_per_second));
  console.log(row('reference, encodeBatch', theirs.batched));
  console.log(`single-threaded ratio ours/reference: ${(ours.single_texts_per_second / theirsOneThread).toFixed(2)} ` +
    `(against per-call encode: ${(ours.single_texts_per_second / theirs.onEach).toFixed(2)})`);
  console.log(`batch ratio ours/reference: ${(ours.batch_texts_per_second / theirs.batched).toFixed(2)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
