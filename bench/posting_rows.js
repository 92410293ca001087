// Writes a sample of a SQLite store's posting rows, whole (split rows joined again), for
// vesk_decode_bench: each row as a u32 little-endian length then its bytes.
//
//   node bench/posting_rows.js STORE.db OUT [EVERY=40]   (every EVERY-th row in term order)
'use strict';
const fs = require('fs');
const Database = require('better-sqlite3');

const [dbPath, outPath, everyText] = process.argv.slice(2);
if (!dbPath || !outPath) {
  console.error('usage: node bench/posting_rows.js STORE.db OUT [EVERY]');
  process.exit(2);
}
const every = Number(everyText || 40);
const db = new Database(dbPath, { readonly: true });
const chunk = db.prepare('SELECT body FROM vesk_chunks WHERE id = ?').pluck();
const parts = [];
let rows = 0;
let bytes = 0;
let n = 0;
for (const row of db.prepare('SELECT postings, chunk FROM vesk_postings ORDER BY term, segment').iterate()) {
  if (n++ % every !== 0) continue;
  let whole = row.postings;
  if (row.chunk !== null) {
    // A split row: its frame and headers, then its chunks' bodies in order.
    const blocks = whole.readUInt32LE(4);
    const headerBytes = 12 + 20 * blocks;
    const chunks = whole.readUInt32LE(headerBytes);
    const pieces = [whole.subarray(0, headerBytes)];
    for (let c = 0; c < chunks; c++) pieces.push(chunk.get(row.chunk + c));
    whole = Buffer.concat(pieces);
  }
  const length = Buffer.alloc(4);
  length.writeUInt32LE(whole.length);
  parts.push(length, whole);
  rows += 1;
  bytes += whole.length;
}
fs.writeFileSync(outPath, Buffer.concat(parts));
console.log(`${rows} rows, ${bytes} bytes`);
