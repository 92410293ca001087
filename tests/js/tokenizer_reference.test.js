// Differential test: our tokenizer (through load_tokenizer, driven by
// vesk_tokenize_dump) against the reference tokenizer package set up the same way,
// on the Cranfield documents and queries and on hand-made hard cases.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const corpus = require('../tools/tokenizer_corpus.js');
const cranfield = require('./helpers/cranfield');

const BATCH = 64;

function texts() {
  const { documents, queries } = corpus.loadCranfield();
  assert.ok(documents.length >= 1400 && queries.length >= 225, 'the Cranfield collection is incomplete');
  return [...documents, ...queries, ...corpus.HARD_CASES];
}

async function referenceEncodings(tokenizer, all, batchSize) {
  const out = [];
  if (!batchSize) {
    for (const t of all) out.push(corpus.plain(await tokenizer.encode(t)));
    return out;
  }
  for (let i = 0; i < all.length; i += batchSize) {
    const group = await tokenizer.encodeBatch(all.slice(i, i + batchSize));
    out.push(...group.map(corpus.plain));
  }
  return out;
}

function compare(all, ours, theirs) {
  assert.strictEqual(ours.length, all.length, 'one encoding per text');
  const mismatches = [];
  for (let i = 0; i < all.length; i++) {
    for (const field of ['ids', 'tokens', 'attention_mask', 'type_ids']) {
      if (JSON.stringify(ours[i][field]) !== JSON.stringify(theirs[i][field])) {
        mismatches.push({ index: i, text: all[i].slice(0, 200), field, ours: ours[i][field].slice(0, 40), theirs: theirs[i][field].slice(0, 40) });
        break;
      }
    }
  }
  assert.deepStrictEqual(mismatches.slice(0, 5), [], `${mismatches.length} of ${all.length} texts differ`);
  return all.length;
}

// A repository folder whose special_tokens_map.json adds tokens with every flag.
function oddRepo(repoDir) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-tok-'));
  for (const f of corpus.REPO_FILES) fs.copyFileSync(path.join(repoDir, f), path.join(dir, f));
  const specials = JSON.parse(fs.readFileSync(path.join(repoDir, 'special_tokens_map.json'), 'utf8'));
  Object.assign(specials, {
    a_left: { content: '<left>', lstrip: true, rstrip: false, single_word: false, normalized: false },
    b_right: { content: '<RIGHT>', lstrip: false, rstrip: true, single_word: false, normalized: true },
    c_word: { content: 'solo', lstrip: false, rstrip: false, single_word: true, normalized: false, special: false },
    d_both: { content: 'wing', lstrip: true, rstrip: true, single_word: true, normalized: true },
    e_longer: { content: '<left>>', lstrip: false, rstrip: false, single_word: false, normalized: false },
    mask_token: { content: '[MASK]', lstrip: true, rstrip: false, single_word: false, normalized: false },
  });
  fs.writeFileSync(path.join(dir, 'special_tokens_map.json'), JSON.stringify(specials));
  return dir;
}

const ODD_CASES = [
  'a <left> b', 'a<left>b', 'x    <left>    y', '<left><left>>', 'a <RIGHT>   b', 'a <right>b', '<Right>',
  'solo', 'a solo b', 'solos', 'unsolo', 'solo_', 'solo.', '(solo)', 'the wing of a wing', 'wingspan', 'a WING b',
  '  [MASK] x', 'y   [MASK]', '[mask]', '<left>[MASK]<RIGHT>solo wing',
];

const repoDir = corpus.findRepoDir();
const missing = cranfield.available() ? false : 'the Cranfield collection is missing';
const all = missing ? [] : texts();

for (const maxLength of [128, 512]) {
  for (const batchSize of [0, BATCH]) {
    const mode = batchSize ? `batches of ${batchSize}` : 'one text at a time';
    test(`matches the reference at max_length ${maxLength}, ${mode}`, { skip: missing }, async () => {
      const reference = corpus.referenceTokenizer(repoDir, maxLength);
      const theirs = await referenceEncodings(reference, all, batchSize);
      const ours = corpus.dumpEncodings(repoDir, maxLength, all, batchSize);
      const n = compare(all, ours, theirs);
      console.log(`# ${n} texts identical (${all.length - corpus.HARD_CASES.length} corpus, ${corpus.HARD_CASES.length} hard cases)`);
    });
  }
}

test('matches the reference with stripping, single-word and raw added tokens', async () => {
  const dir = oddRepo(repoDir);
  try {
    const cases = [...ODD_CASES, ...corpus.HARD_CASES];
    for (const batchSize of [0, 8]) {
      const theirs = await referenceEncodings(corpus.referenceTokenizer(dir, 128), cases, batchSize);
      const ours = corpus.dumpEncodings(dir, 128, cases, batchSize);
      compare(cases, ours, theirs);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Every Unicode scalar value, 64 to a text: once separated by spaces, once run
// together so that marks and decompositions meet their neighbours.
function everyCodePoint() {
  const chars = [];
  for (let c = 1; c <= 0x10ffff; c++) {
    if (c < 0xd800 || c > 0xdfff) chars.push(String.fromCodePoint(c));
  }
  const out = [];
  for (let i = 0; i < chars.length; i += 64) {
    const group = chars.slice(i, i + 64);
    out.push(group.join(' '), 'x' + group.join(''));
  }
  return out;
}

test('matches the reference on every code point', async () => {
  const cases = everyCodePoint();
  const theirs = await referenceEncodings(corpus.referenceTokenizer(repoDir, 512), cases, 256);
  const ours = corpus.dumpEncodings(repoDir, 512, cases, 256);
  compare(cases, ours, theirs);
});

test('a literal [MASK] comes back as the normalized text with the id of [MASK]', async () => {
  const [ours] = corpus.dumpEncodings(repoDir, 512, ['a [MASK] b']);
  const reference = corpus.referenceTokenizer(repoDir, 512);
  const maskId = reference.tokenToId('[MASK]');
  assert.deepStrictEqual(ours.tokens, ['[CLS]', 'a', '[mask]', 'b', '[SEP]']);
  assert.strictEqual(ours.ids[2], maskId);
});
