'use strict';
// The SQLite store's add path: the fresh rows a connection remembers writing must be forgotten
// whenever it may not know them all, or a move of the fresh segments would lose or repeat postings.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { openStore } = require('../../lib/search/sqlite_store');
const { assertRanksLikeScan, randomDocs, randomQueries } = require('./helpers/store_cases');
const { random } = require('./helpers/search_fixture');
const { makeTempDir } = require('./helpers/model_cache');

test('connections taking turns at adding, one failing midway: every move of the fresh rows ranks like the scan', async () => {
  const rand = random(71);
  const file = path.join(makeTempDir('vesk-sqlite-turns-'), 'index.db');
  const stores = [await openStore({ path: file }), await openStore({ path: file })];
  const queries = randomQueries(rand);
  const live = new Map();
  // Runs of adds by one connection, then the other: the fresh segments move every eight adds,
  // so moves fall both inside a run and right after the other connection wrote.
  const turns = [0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1];
  for (const [call, who] of turns.entries()) {
    // Some calls replace documents of earlier ones, so that moves also drop the dead.
    const docs = randomDocs(40, rand, `c${call}-`).map((d, j) => (call > 3 && j < 5 ? { ...d, id: `c${call - 3}-${j}` } : d));
    if (call === 12) {
      // A call that fails midway (an id that throws when read again) leaves nothing behind.
      let reads = 0;
      const late = { ...docs[1], get id() { reads += 1; if (reads > 1) throw new Error('late failure'); return 'late'; } };
      await assert.rejects(stores[who].upsert([docs[0], late]), /late failure/);
    }
    await stores[who].upsert(docs);
    docs.forEach((d) => live.set(d.id, d));
  }
  for (const store of stores) await assertRanksLikeScan(store, [...live.values()], queries, 'after the turns');
  for (const store of stores) await store.close();
  const reopened = await openStore({ path: file, readOnly: true });
  await assertRanksLikeScan(reopened, [...live.values()], queries, 'reopened');
  await reopened.close();
});
