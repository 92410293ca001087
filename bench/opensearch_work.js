'use strict';
// How much of an OpenSearch search is the engine's own scoring. For each query the OpenSearch
// store's ranking request (as the store sends it for `--mode`) is replayed twice: as sent (the
// engine may skip matches that cannot reach the best k) and counting every match
// (track_total_hits, which makes it score them all). Prints the engine's own time for each
// (`took`, milliseconds, the network left out), p50 and mean over the rounds after the first.
// Run at two sizes, the difference between the two tells the engine's fixed cost a request from
// the part that grows with the postings scored.
//
//   node bench/opensearch_work.js --url http://127.0.0.1:19260 --index NAME
//       [--queries /tmp/vesk-search-bench/queries.json] [--mode bm25] [--rounds 3]
//
// The queries file is the one bench/search.js writes (each query's text, vector and counts); NAME
// an index bench/search.js filled (GET /_cat/indices lists them).
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');
const { parseArgs } = require('node:util');

const { openStore } = require('../lib/search/opensearch_store');
const { feedbackSettings } = require('../lib/search/feedback');

const { values: args } = parseArgs({
  options: {
    url: { type: 'string' },
    index: { type: 'string' },
    queries: { type: 'string', default: path.join(os.tmpdir(), 'vesk-search-bench', 'queries.json') },
    mode: { type: 'string', default: 'bm25' },
    rounds: { type: 'string', default: '3' },
  },
});
const rounds = Number(args.rounds);
if (!args.url || !args.index) throw new Error('--url and --index are needed');
if (!['bm25', 'vesk'].includes(args.mode)) throw new Error('--mode is bm25 or vesk (one ranking request a search)');
if (!(Number.isInteger(rounds) && rounds >= 2)) throw new Error('--rounds takes a whole number of at least 2');

function summary(xs) {
  const sorted = [...xs].sort((a, b) => a - b);
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  return `took p50 ${sorted[sorted.length >> 1]} ms, mean ${mean.toFixed(2)} ms`;
}

async function main() {
  const { Client } = require('@opensearch-project/opensearch');
  const client = new Client({ nodes: [args.url] });
  // The store's last request of a search is its ranking: kept to be sent again.
  const send = client.msearch.bind(client);
  let last = null;
  client.msearch = (params) => {
    last = params;
    return send(params);
  };
  const store = await openStore({ client, index: args.index });
  const queries = JSON.parse(fs.readFileSync(args.queries, 'utf8'));
  const options = { scoring: args.mode, k: 10, feedback: feedbackSettings(undefined, args.mode) };
  const requests = [];
  for (const q of queries) {
    await store.search(q, options);
    requests.push(last.body.slice(-2));
  }
  await store.close();
  const took = { 'as sent': [], 'every match scored': [] };
  for (let round = 0; round < rounds; round++) {
    for (const [header, body] of requests) {
      for (const [name, count] of [['as sent', body.track_total_hits ?? false], ['every match scored', true]]) {
        const reply = await send({ index: args.index, body: [header, { ...body, track_total_hits: count }] });
        const response = (reply.body ?? reply).responses[0];
        if (response.error) throw new Error(`OpenSearch refused a replayed request: ${JSON.stringify(response.error)}`);
        if (round > 0) took[name].push(response.took);
      }
    }
  }
  for (const [name, xs] of Object.entries(took)) console.log(`${args.index} ${args.mode}, ${name}: ${summary(xs)}`);
  await client.close();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
