'use strict';
// The bundled demo: embeds the Cranfield abstracts with the locally built model,
// runs a few queries and prints the best documents for each.
// Usage: node scripts/demo.js ["your own query" ...]
const { Vesk } = require('..');
const { loadDocuments, loadQueries } = require('./lib/cranfield');
const { SparseIndex } = require('./lib/sparse_search');
const { ensureModelCache } = require('./lib/model_cache');

function progress(done, total, started) {
  if (!process.stderr.isTTY) return;
  const width = Math.max(10, Math.min(40, (process.stderr.columns || 80) - 50));
  const filled = Math.floor((done / total) * width);
  const seconds = (Date.now() - started) / 1000;
  process.stderr.write(
    `\rembedding [${'█'.repeat(filled)}${'░'.repeat(width - filled)}] ${done}/${total} documents ${seconds.toFixed(1)} s`,
  );
  if (done === total) process.stderr.write('\n');
}

function main() {
  const t0 = Date.now();
  const cacheDir = ensureModelCache();
  const vesk = new Vesk({ cacheDir });
  const tModel = Date.now();
  console.log(`model loaded in ${((tModel - t0) / 1000).toFixed(2)} s`);

  const documents = loadDocuments();
  const byId = new Map(documents.map((d) => [d.id, d]));
  const index = new SparseIndex();
  // A batch is padded to its longest text, so texts of similar length go together.
  const order = [...documents].sort((a, b) => a.text.length - b.text.length);
  const batch = 32;
  for (let i = 0; i < order.length; i += batch) {
    const slice = order.slice(i, i + batch);
    vesk.embed(slice.map((d) => d.text)).forEach((v, k) => index.add(slice[k].id, v));
    progress(Math.min(i + batch, order.length), order.length, tModel);
  }
  const tEmbed = Date.now();
  console.log(`embedded ${documents.length} documents in ${((tEmbed - tModel) / 1000).toFixed(2)} s`);

  const given = process.argv.slice(2);
  const queries = given.length ? given : loadQueries().slice(0, 4).map((q) => q.text);
  const tQuery = Date.now();
  const vectors = vesk.queryEmbed(queries);
  queries.forEach((q, k) => {
    console.log(`\nquery: ${q}`);
    for (const [rank, hit] of index.search(vectors[k], 5).entries()) {
      const title = byId.get(hit.doc).title;
      console.log(`  ${rank + 1}. [${hit.score.toFixed(3)}] #${hit.doc} ${title.length > 90 ? title.slice(0, 87) + '...' : title}`);
    }
  });
  console.log(`\n${queries.length} ${queries.length === 1 ? 'query' : 'queries'} embedded and searched in ${(Date.now() - tQuery)} ms; total ${((Date.now() - t0) / 1000).toFixed(2)} s`);
}

main();
