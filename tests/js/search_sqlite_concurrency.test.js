'use strict';
// The SQLite store beside other processes and damaged files: concurrent writers all succeed, a
// held write lock is named, readers never wait and opening writes nothing, a damaged file is
// refused by add and reported by search.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const { openStore } = require('../../lib/search/sqlite_store');
const { makeTempDir } = require('./helpers/model_cache');
const { makeDocs } = require('./helpers/search_fixture');

const STORE = path.join(__dirname, '..', '..', 'lib', 'search', 'sqlite_store.js');
const FIXTURE = path.join(__dirname, 'helpers', 'search_fixture.js');
const query = { text: '', vector: { indices: [0, 1, 7], values: [1, 1, 1] }, terms: { indices: [0, 1, 7], counts: [1, 1, 1], length: 3 } };

function run(script, args) {
  const child = spawn(process.execPath, ['-e', script, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (b) => { out += b; });
  child.stderr.on('data', (b) => { err += b; });
  const done = new Promise((resolve) => child.on('close', (code) => resolve({ code, out, err })));
  return { child, done, output: () => out };
}

// A process holding a write transaction on `file` until its standard input closes.
async function holdWriteLock(file) {
  const script = `
    const db = new (require('better-sqlite3'))(process.argv[1]);
    db.exec('BEGIN IMMEDIATE');
    process.stdout.write('locked\\n');
    process.stdin.resume();
    process.stdin.on('end', () => { db.exec('ROLLBACK'); db.close(); });`;
  const holder = run(script, [file]);
  while (!holder.output().includes('locked')) {
    const exited = await Promise.race([holder.done, new Promise((r) => setTimeout(r, 20))]);
    if (exited) throw new Error(`the lock holder exited: ${exited.err}`);
  }
  return { pid: holder.child.pid, release: async () => { holder.child.stdin.end(); await holder.done; } };
}

const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('four processes adding into one file at once all succeed', { timeout: 120000 }, async () => {
  const file = path.join(makeTempDir('vesk-writers-'), 'index.db');
  (await openStore({ path: file })).close();
  const script = `
    const { openStore } = require(process.argv[1]);
    const { makeDocs } = require(process.argv[2]);
    const shard = process.argv[4];
    (async () => {
      const store = await openStore({ path: process.argv[3] });
      for (let call = 0; call < 40; call++) await store.upsert(makeDocs(25, call + 1000 * Number(shard), shard + '-' + call + '-'));
      await store.close();
    })().catch((e) => { console.error(e.message); process.exit(1); });`;
  const writers = [0, 1, 2, 3].map((shard) => run(script, [STORE, FIXTURE, file, String(shard)]).done);
  const results = await Promise.all(writers);
  results.forEach((r, n) => assert.equal(r.code, 0, `writer ${n}: ${r.err}`));
  const store = await openStore({ path: file });
  assert.equal(await store.count(), 4 * 40 * 25);
  await store.close();
});

test('a held write lock: the add names its holder, readers neither wait nor write', { timeout: 60000 }, async (t) => {
  const file = path.join(makeTempDir('vesk-locked-'), 'index.db');
  const writer = await openStore({ path: file });
  await writer.upsert(makeDocs(20, 1));
  const before = await writer.search(query, { k: 5, scoring: 'bm25' });
  await writer.close();
  const unchanged = digest(file);

  const lock = await holdWriteLock(file);
  t.after(() => lock.release());
  // Without any wait allowed, opening and searching succeed: they take no lock.
  for (const readOnly of [false, true]) {
    const reader = await openStore({ path: file, readOnly, busyTimeout: 0 });
    assert.deepEqual(await reader.search(query, { k: 5, scoring: 'bm25' }), before);
    assert.equal(await reader.count(), 20);
    await reader.close();
  }
  const blocked = await openStore({ path: file, busyTimeout: 100 });
  await assert.rejects(blocked.upsert(makeDocs(1, 2, 'x')), (e) => {
    assert.match(e.message, new RegExp(`add: the SQLite index .*index\\.db is locked: (process ${lock.pid} .*holds a write transaction on it|another connection is writing to it), and it was not released within 0\\.1 s`));
    if (process.platform === 'linux') assert.match(e.message, new RegExp(`process ${lock.pid} \\(.*node`));
    return true;
  });
  await assert.rejects(blocked.remove(['d0']), /remove: .* is locked/);
  await blocked.close();
  await lock.release();
  assert.equal(digest(file), unchanged, 'opening and searching wrote nothing');

  const readOnly = await openStore({ path: file, readOnly: true });
  await assert.rejects(readOnly.upsert(makeDocs(1, 3, 'y')), /add: the SQLite index .* is open read-only/);
  await assert.rejects(readOnly.remove(['d0']), /remove: the SQLite index .* is open read-only/);
  await readOnly.close();
  const missing = path.join(path.dirname(file), 'missing.db');
  await assert.rejects(openStore({ path: missing, readOnly: true }), /Cannot open the SQLite index .*missing\.db/);
  assert.equal(fs.existsSync(missing), false);
});

test('a damaged file: add refuses it and changes nothing, search reports it', async () => {
  const file = path.join(makeTempDir('vesk-damaged-'), 'index.db');
  const store = await openStore({ path: file });
  await store.upsert(makeDocs(400, 4));
  await store.close();
  // Garbage over a page in the middle of the file, the header and the first pages left intact.
  const bytes = fs.readFileSync(file);
  // The header's page size; 1 stands for 65536.
  const pageSize = bytes.readUInt16BE(16) === 1 ? 65536 : bytes.readUInt16BE(16);
  const middle = Math.floor(bytes.length / pageSize / 2) * pageSize;
  bytes.fill(0x5a, middle, middle + pageSize);
  fs.writeFileSync(file, bytes);
  const damaged = digest(file);

  const reopened = await openStore({ path: file });
  await assert.rejects(reopened.upsert(makeDocs(1, 5, 'new')),
    /add: the SQLite index .*index\.db is damaged \(.*\); nothing was changed\. Index the documents again into a new file/);
  // Every word of the vocabulary: the search reads every posting, has() every id.
  const words = [...new Set(makeDocs(400, 4).flatMap((d) => d.vector.indices))];
  const everything = { text: '', vector: { indices: words, values: words.map(() => 1) }, terms: { indices: words, counts: words.map(() => 1), length: words.length } };
  // Together they read every page of the index: each that meets the damage says so.
  const failures = [];
  for (const read of [() => reopened.search(everything, { k: 1000, scoring: 'hybrid', explain: true }), () => reopened.has(makeDocs(400, 4).map((d) => d.id))]) {
    await read().catch((e) => failures.push(e));
  }
  assert.ok(failures.length > 0, 'a read met the damage');
  for (const e of failures) assert.match(e.message, /(search|has): the SQLite index .*index\.db is damaged/);
  await reopened.close();
  assert.equal(digest(file), damaged, 'the refused add wrote nothing');
});
