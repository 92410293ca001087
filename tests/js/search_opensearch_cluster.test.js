'use strict';
// A three-node cluster (3 shards, 1 replica) keeps answering with every document after a node dies.
const test = require('node:test');
const assert = require('node:assert');
const { Client } = require('@opensearch-project/opensearch');

const { openStore } = require('../../lib/search/opensearch_store.js');
const { startCluster, uniqueIndex } = require('./helpers/opensearch.js');
const { makeDocs, QUERIES, assertRanking, engineView } = require('./helpers/search_fixture.js');
const { BruteForceIndex } = require('./helpers/brute_force');

const COMMON = 31337; // an index every document has, so that one query finds them all

function withCommon(doc) {
  return {
    id: doc.id,
    vector: { indices: [...doc.vector.indices, COMMON], values: [...doc.vector.values, 1] },
    terms: { indices: [...doc.terms.indices, COMMON], counts: [...doc.terms.counts, 1], length: doc.terms.length + 1 },
  };
}

const ALL = { text: '', vector: { indices: [COMMON], values: [1] }, terms: { indices: [COMMON], counts: [1], length: 1 } };

async function assertComplete(store, docs, label) {
  assert.strictEqual(await store.count(), docs.length, `${label}: count`);
  for (const scoring of ['vesk', 'bm25']) {
    const all = await store.search(ALL, { k: docs.length + 10, scoring });
    assert.deepStrictEqual(all.map((h) => h.id).sort(), docs.map((d) => d.id).sort(), `${label}: every document by ${scoring}`);
  }
  const scan = new BruteForceIndex(docs.map(engineView));
  for (const query of QUERIES.slice(0, 3)) {
    assertRanking(await store.search(query, { k: 50, scoring: 'vesk' }), scan.search(query, { k: Infinity, scoring: 'vesk' }), 50, label);
  }
}

test('a three-node cluster answers with every document after one node is killed', { timeout: 900000 }, async (t) => {
  const cluster = await startCluster({ nodes: 3, heap: '384m' });
  const admin = new Client({ nodes: cluster.urls });
  t.after(async () => {
    await admin.close();
    await cluster.stop();
  });
  let docs = makeDocs(300, 7).map(withCommon);
  const index = uniqueIndex();
  const store = await openStore({ url: cluster.urls, index, shards: 3, replicas: 1 });
  await store.upsert(docs);
  await admin.cluster.health({ index, wait_for_status: 'green', timeout: '60s' });
  await assertComplete(store, docs, 'three nodes');

  // Kill the elected cluster manager outright: searches must not wait for the new election.
  const manager = (await admin.cat.cluster_manager({ format: 'json' })).body[0].node;
  const victim = Number(manager.replace('node-', ''));
  process.kill(cluster.pids[victim], 'SIGKILL');
  for (let round = 0; round < 5; round++) await assertComplete(store, docs, `round ${round} after the kill`);

  // Once the two nodes have settled, writes go on too.
  const health = await admin.cluster.health({ wait_for_nodes: '2', wait_for_status: 'yellow', timeout: '90s' });
  assert.strictEqual(health.body.timed_out, false, 'the two remaining nodes settle');
  const more = makeDocs(20, 8, 'late').map(withCommon);
  await store.upsert(more);
  assert.strictEqual(await store.remove(['d0', 'd1']), 2);
  docs = [...docs.filter((d) => d.id !== 'd0' && d.id !== 'd1'), ...more];
  await assertComplete(store, docs, 'two nodes');
  await store.close();
});
