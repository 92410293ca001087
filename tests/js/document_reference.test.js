'use strict';
// Document vectors of the real model checked against a reference computed here, from
// the raw attention_6 that onnxruntime-node returns for ids from the reference
// tokenizer (npm "tokenizers"): head average, mask, word pieces summed, strongest
// occurrence, (ln(1 + b))^alpha, all in single precision with Math.fround. Only the
// word -> index step (stem and hash) is taken from the module, through queryEmbed of
// the single word.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');
const REPOSITORY = path.join(ROOT, '.models', 'wordscore_encoder');
const CRANFIELD = path.join(process.env.CRANFIELD_DIR || require('../../tools/lib/cranfield.js').DEFAULT_DIR, 'cran.all.1400');
const PUNCTUATION = new Set('!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~'.split(''));

const missing = [path.join(REPOSITORY, 'model.onnx'), CRANFIELD].find((f) => !fs.existsSync(f));

function readJson(name) {
  return JSON.parse(fs.readFileSync(path.join(REPOSITORY, name), 'utf8'));
}

function cranfieldTexts(count) {
  const { loadDocuments } = require('../../tools/lib/cranfield.js');
  return loadDocuments(path.dirname(CRANFIELD)).slice(0, count).map((d) => d.text);
}

// Words of one text: pieces joined, special tokens skipped, stopwords and
// punctuation dropped; each with the positions of its tokens.
function words(tokens, specials, stopwords) {
  const out = [];
  let word = '';
  let positions = [];
  tokens.forEach((token, position) => {
    if (specials.has(token)) return;
    if (token.startsWith('##')) {
      word += token.slice(2);
      positions.push(position);
      return;
    }
    if (word !== '') {
      out.push({ word, positions });
      positions = [];
    }
    word = token;
    positions.push(position);
  });
  if (word !== '') out.push({ word, positions });
  return out.filter((w) => !stopwords.has(w.word) && !PUNCTUATION.has(w.word));
}

// Distance in units in the last place between two 32-bit floats.
function ulps(a, b) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat32(0, a);
  view.setFloat32(4, b);
  const ordered = (bits) => (bits < 0 ? -(bits & 0x7fffffff) : bits);
  return Math.abs(ordered(view.getInt32(0)) - ordered(view.getInt32(4)));
}

test('document values equal a reference computed from the raw attention', { skip: missing && `${missing} is missing` }, async (t) => {
  const { Vesk } = require('../../index.js');
  const ort = require('onnxruntime-node');
  const { Tokenizer } = require('tokenizers');

  const cacheDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-reference-'));
  try {
    execFileSync('python3', [path.join(ROOT, 'tools', 'lay_cache.py'), REPOSITORY, cacheDir], { stdio: 'ignore' });
    const alpha = 0.5;
    const vesk = new Vesk({ cacheDir, showDownloadProgress: false, alpha });
    const texts = cranfieldTexts(40);
    assert.equal(texts.length, 40);
    const ours = vesk.embed(texts);

    const tokenizerConfig = readJson('tokenizer_config.json');
    const config = readJson('config.json');
    const specials = new Set(
      Object.values(readJson('special_tokens_map.json')).map((v) => (typeof v === 'string' ? v : v.content)),
    );
    const stopwords = new Set(fs.readFileSync(path.join(REPOSITORY, 'stopwords.txt'), 'utf8').split('\n'));
    stopwords.delete('');
    const tokenizer = Tokenizer.fromFile(path.join(REPOSITORY, 'tokenizer.json'));
    tokenizer.setTruncation(Math.min(Math.trunc(Math.fround(tokenizerConfig.model_max_length)), 512));
    tokenizer.setPadding({ padId: config.pad_token_id ?? 0, padToken: tokenizerConfig.pad_token });
    const encodings = await tokenizer.encodeBatch(texts, { addSpecialTokens: true });

    const N = encodings.length;
    const L = encodings[0].getIds().length;
    const ids = BigInt64Array.from(encodings.flatMap((e) => e.getIds().map(BigInt)));
    const session = await ort.InferenceSession.create(path.join(REPOSITORY, 'model.onnx'), {
      graphOptimizationLevel: 'all',
      intraOpNumThreads: os.availableParallelism(),
    });
    const outputs = await session.run({ input_ids: new ort.Tensor('int64', ids, [N, L]) });
    const attention = outputs.attention_6;
    assert.deepEqual(attention.dims.slice(0, 1).concat(attention.dims.slice(2)), [N, L, L]);
    const H = attention.dims[1];
    const A = attention.data;

    // word -> index through the module's own query path.
    const perText = encodings.map((e) => words(e.getTokens(), specials, stopwords));
    const vocabulary = [...new Set(perText.flat().map((w) => w.word))];
    const indexOf = new Map();
    vesk.queryEmbed(vocabulary).forEach((q, k) => {
      assert.equal(q.indices.length, 1, `word "${vocabulary[k]}" gives ${q.indices.length} query entries`);
      indexOf.set(vocabulary[k], q.indices[0]);
    });

    let compared = 0;
    let worst = 0;
    for (let i = 0; i < N; i++) {
      const mask = encodings[i].getAttentionMask();
      const weights = new Float32Array(L);
      for (let j = 0; j < L; j++) {
        let sum = 0;
        for (let h = 0; h < H; h++) sum = Math.fround(sum + A[(i * H + h) * L * L + j]);
        weights[j] = Math.fround(Math.fround(sum / H) * mask[j]);
      }
      const strongest = new Map();
      for (const { word, positions } of perText[i]) {
        let weight = 0;
        for (const p of positions) weight = Math.fround(weight + weights[p]);
        const index = indexOf.get(word);
        const stored = strongest.get(index) ?? 0;
        strongest.set(index, Number.isNaN(weight) ? stored : Math.max(stored, weight));
      }
      const got = new Map(ours[i].indices.map((index, k) => [index, ours[i].values[k]]));
      assert.equal(got.size, ours[i].indices.length, `text ${i}: an index occurs twice`);
      assert.deepEqual([...got.keys()].sort(), [...strongest.keys()].sort(), `text ${i}: indices differ`);
      for (const [index, weight] of strongest) {
        const expected = Math.fround(Math.pow(Math.fround(Math.log(Math.fround(weight + 1))), alpha));
        const distance = ulps(got.get(index), expected);
        worst = Math.max(worst, distance);
        // logf and powf may differ from the correctly rounded results by one unit.
        assert.ok(distance <= 2, `text ${i}, index ${index}: ${got.get(index)} vs reference ${expected}`);
        compared++;
      }
    }
    assert.ok(compared > 40 * 10, `only ${compared} entries compared`);
    t.diagnostic(`${compared} entries compared, largest difference ${worst} ulp`);
  } finally {
    fs.rmSync(cacheDir, { recursive: true, force: true });
  }
});
