'use strict';
// MurmurHash3 (x86, 32-bit, seed 0) in JavaScript, and its inverse over the last block,
// used to build words whose index is chosen in advance.

const C1 = 0xcc9e2d51;
const C2 = 0x1b873593;

const rotl = (x, r) => ((x << r) | (x >>> (32 - r))) >>> 0;
const rotr = (x, r) => ((x >>> r) | (x << (32 - r))) >>> 0;
const mul = (a, b) => Math.imul(a, b) >>> 0;

// Inverse of an odd number modulo 2^32 (Newton's iteration).
function inverse(a) {
  let x = a;
  for (let i = 0; i < 5; i++) x = mul(x, (2 - mul(a, x)) >>> 0);
  return x;
}

function mixBlock(h, k) {
  k = mul(rotl(mul(k, C1), 15), C2);
  h = rotl((h ^ k) >>> 0, 13);
  return (mul(h, 5) + 0xe6546b64) >>> 0;
}

function fmix(h) {
  h = (h ^ (h >>> 16)) >>> 0;
  h = mul(h, 0x85ebca6b);
  h = (h ^ (h >>> 13)) >>> 0;
  h = mul(h, 0xc2b2ae35);
  return (h ^ (h >>> 16)) >>> 0;
}

function unfmix(h) {
  h = (h ^ (h >>> 16)) >>> 0;
  h = mul(h, inverse(0xc2b2ae35));
  h = (h ^ (h >>> 13) ^ (h >>> 26)) >>> 0;
  h = mul(h, inverse(0x85ebca6b));
  return (h ^ (h >>> 16)) >>> 0;
}

// Hash of a byte array (Buffer or Uint8Array), as an unsigned 32-bit number.
function murmur3(bytes) {
  let h = 0;
  const blocks = bytes.length >> 2;
  for (let i = 0; i < blocks; i++) {
    const k = (bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (bytes[4 * i + 3] << 24)) >>> 0;
    h = mixBlock(h, k);
  }
  let k = 0;
  const tail = blocks * 4;
  switch (bytes.length & 3) {
    case 3: k ^= bytes[tail + 2] << 16; // falls through
    case 2: k ^= bytes[tail + 1] << 8; // falls through
    case 1:
      k ^= bytes[tail];
      k = mul(rotl(mul(k >>> 0, C1), 15), C2);
      h = (h ^ k) >>> 0;
  }
  return fmix((h ^ bytes.length) >>> 0);
}

// The index a stem gets: the absolute value of its hash read as signed, written back
// as the signed 32-bit number JavaScript receives.
function indexOfStem(stem) {
  const signed = murmur3(Buffer.from(stem, 'utf8')) | 0;
  return Math.abs(signed) | 0;
}

// The four bytes that, appended to `prefix` (a multiple of 4 bytes long), make the
// hash equal `target`.
function lastBlockFor(prefix, target) {
  let h = 0;
  for (let i = 0; i < prefix.length; i += 4) {
    h = mixBlock(h, (prefix[i] | (prefix[i + 1] << 8) | (prefix[i + 2] << 16) | (prefix[i + 3] << 24)) >>> 0);
  }
  const afterBlocks = (unfmix(target >>> 0) ^ (prefix.length + 4)) >>> 0;
  const rotated = mul((afterBlocks - 0xe6546b64) >>> 0, inverse(5));
  const mixedKey = (rotr(rotated, 13) ^ h) >>> 0;
  const k = mul(rotr(mul(mixedKey, inverse(C2)), 15), inverse(C1));
  return Buffer.from([k & 0xff, (k >>> 8) & 0xff, (k >>> 16) & 0xff, k >>> 24]);
}

// The first eight-letter lowercase word, in a fixed search order, whose hash is
// `target` and which stemming leaves alone: its last letter ends no English suffix.
function wordWithHash(target) {
  const letter = (c) => c >= 0x61 && c <= 0x7a;
  const safeLast = new Set(Buffer.from('bfhjkpqvwxz'));
  const prefix = Buffer.alloc(4);
  for (let n = 0; n < 26 ** 4; n++) {
    for (let i = 0, m = n; i < 4; i++, m = Math.floor(m / 26)) prefix[i] = 0x61 + (m % 26);
    const last = lastBlockFor(prefix, target);
    if (last.every(letter) && safeLast.has(last[3])) return Buffer.concat([prefix, last]).toString('latin1');
  }
  throw new Error('no word found');
}

module.exports = { murmur3, indexOfStem, lastBlockFor, wordWithHash };
