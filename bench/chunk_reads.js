'use strict';
// What a search over a SQLite store reads of its split rows' chunks: per search, the bytes the
// store's chunks() callback gave, how many calls and chunks that took, and the milliseconds spent
// in the callback (SQLite's reads and the Buffers; the core's own work excluded). The store is
// opened read-only; the queries are prepared ones ({ text, vector, terms }, as bench/search.js
// writes them), run one at a time for each mode.
//
//   node bench/chunk_reads.js DB QUERIES.json [MODE ...]    MODE: vesk bm25 bm25fb hybrid nofb
//                                                           (default: all five)
const fs = require('node:fs');
const { loadNative } = require('../lib/native/load.js');
const { openStore } = require('../lib/search/sqlite_store');
const { feedbackSettings } = require('../lib/search/feedback');

const MODES = {
  vesk: { scoring: 'vesk' },
  bm25: { scoring: 'bm25' },
  bm25fb: { scoring: 'bm25', feedback: true },
  hybrid: { scoring: 'hybrid' },
  nofb: { scoring: 'hybrid', feedback: false },
};

// The bytes of the chunks one chunks() result holds: an array of Buffers or [run, sizes].
function resultBytes(result) {
  if (Array.isArray(result) && result.length === 2 && typeof result[1] === 'string') return result[0].length;
  return result.reduce((sum, chunk) => sum + chunk.length, 0);
}

async function main() {
  const [db, queriesFile, ...asked] = process.argv.slice(2);
  if (!db || !queriesFile) throw new Error('usage: node bench/chunk_reads.js DB QUERIES.json [MODE ...]');
  const modes = asked.length > 0 ? asked : Object.keys(MODES);
  for (const mode of modes) if (!MODES[mode]) throw new Error(`unknown mode ${mode}`);
  const queries = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
  // Every search's source goes through a counting chunks().
  const core = loadNative().searchCore;
  const search = core.search;
  const tally = { bytes: 0, calls: 0, chunks: 0, ns: 0n };
  core.search = (request, source) => search.call(core, request, {
    ...source,
    chunks(first, count) {
      const started = process.hrtime.bigint();
      const result = source.chunks(first, count);
      tally.ns += process.hrtime.bigint() - started;
      tally.calls += 1;
      tally.chunks += count;
      tally.bytes += resultBytes(result);
      return result;
    },
  });
  const store = await openStore({ path: db, readOnly: true });
  try {
    for (const mode of modes) {
      const options = { ...MODES[mode], k: 10 };
      options.feedback = feedbackSettings(options.feedback, options.scoring);
      Object.assign(tally, { bytes: 0, calls: 0, chunks: 0, ns: 0n });
      for (const query of queries) await store.search(query, options);
      const n = queries.length;
      console.log(`${mode}: ${(tally.bytes / n / 1e6).toFixed(3)} MB of chunks a search in ${(tally.calls / n).toFixed(1)} calls ` +
        `(${(tally.chunks / Math.max(tally.calls, 1)).toFixed(2)} chunks a call), ${(Number(tally.ns) / 1e6 / n).toFixed(2)} ms in chunks()`);
    }
  } finally {
    await store.close();
    core.search = search;
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
