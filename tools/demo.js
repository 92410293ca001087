'use strict';
// The bundled demo: indexes the Cranfield abstracts once into the default SQLite index
// (vesk-index.db in the working directory), then answers queries from it; later runs find
// the documents stored and only embed the queries.
// Usage: node tools/demo.js ["your own query" ...]
const { Vesk, openIndex } = require('..');
const { cranfieldDir, loadDocuments, loadQueries } = require('./lib/cranfield');
const { ensureModelCache } = require('./lib/model_cache');

function progress(done, total, started) {
  if (!process.stderr.isTTY) return;
  const width = Math.max(10, Math.min(40, (process.stderr.columns || 80) - 50));
  const filled = Math.floor((done / total) * width);
  const seconds = (Date.now() - started) / 1000;
  process.stderr.write(
    `\rindexing [${'█'.repeat(filled)}${'░'.repeat(width - filled)}] ${done}/${total} documents ${seconds.toFixed(1)} s`,
  );
  if (done === total) process.stderr.write('\n');
}

async function main() {
  const collection = cranfieldDir(); // data/cranfield, or CRANFIELD_DIR: before the model loads
  const t0 = Date.now();
  const cacheDir = ensureModelCache();
  const vesk = new Vesk({ cacheDir });
  const tModel = Date.now();
  console.log(`model loaded in ${((tModel - t0) / 1000).toFixed(2)} s`);

  const documents = loadDocuments(collection).map((d) => ({ id: String(d.id), title: d.title, text: d.text }));
  const byId = new Map(documents.map((d) => [d.id, d]));
  const index = await openIndex({ vesk });
  try {
    const stored = await index.has(documents.map((d) => d.id));
    const missing = documents.filter((d) => !stored.has(d.id));
    if (missing.length > 0) {
      // Groups of similar length, so that each embedding batch pads little.
      missing.sort((a, b) => a.text.length - b.text.length);
      const group = 128;
      for (let i = 0; i < missing.length; i += group) {
        await index.add(missing.slice(i, i + group).map(({ id, text }) => ({ id, text })));
        progress(Math.min(i + group, missing.length), missing.length, tModel);
      }
      console.log(`indexed ${missing.length} documents into vesk-index.db in ${((Date.now() - tModel) / 1000).toFixed(2)} s`);
    } else {
      console.log(`all ${documents.length} documents already in vesk-index.db`);
    }

    const given = process.argv.slice(2);
    const queries = given.length ? given : loadQueries(collection).slice(0, 4).map((q) => q.text);
    const tQuery = Date.now();
    for (const q of queries) {
      console.log(`\nquery: ${q}`);
      for (const [rank, hit] of (await index.search(q, { k: 5 })).entries()) {
        const title = byId.get(hit.id)?.title ?? '';
        console.log(`  ${rank + 1}. [${hit.score.toFixed(3)}] #${hit.id} ${title.length > 90 ? title.slice(0, 87) + '...' : title}`);
      }
    }
    console.log(`\n${queries.length} ${queries.length === 1 ? 'query' : 'queries'} searched in ${Date.now() - tQuery} ms; total ${((Date.now() - t0) / 1000).toFixed(2)} s`);
  } finally {
    await index.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
