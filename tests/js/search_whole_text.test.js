'use strict';
// add() over the whole of each text: a word the encoder's first window does not reach is
// found by every mode, and wholeText: false gives the first window's vector and counts.
const test = require('node:test');
const assert = require('node:assert/strict');

const { REPO_ROOT, tinyModelCache, realModelAvailable, realModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);

const HEAD = 'wing slipstream propeller lift span loading curves stream velocity attack angles model'.split(' ');

// `count` words of the head vocabulary in sentences of 12, then `tail`.
function longText(count, tail) {
  const words = Array.from({ length: count }, (_, k) => HEAD[(k * 7) % HEAD.length] + (k % 12 === 11 ? '.' : ''));
  return `${words.join(' ')} ${tail}`;
}

const MODELS = [['tiny', () => tinyModelCache()]];
if (realModelAvailable()) MODELS.push(['real', () => realModelCache()]);

const DOCS = [
  { id: 'long', text: longText(600, 'the zebra grazed') },
  { id: 'short', text: 'a wing in a slipstream' },
  { id: 'other', text: 'propeller loading at high angles of attack' },
];

for (const [name, cache] of MODELS) {
  test(`${name} model: a word after 600 words is found in every mode, and only with wholeText`, async () => {
    const vesk = new Vesk({ cacheDir: cache(), showDownloadProgress: false });
    const whole = await openIndex({ vesk, store: ':memory:' });
    const first = await openIndex({ vesk, store: ':memory:' });
    await whole.add(DOCS);
    await first.add(DOCS, { wholeText: false });
    const scored = async (index, scoring) => (await index.search('zebra', { scoring })).filter((h) => h.score > 0).map((h) => h.id);
    for (const scoring of ['vesk', 'bm25', 'hybrid']) {
      // (hybrid's feedback words may bring in more documents after it)
      assert.equal((await scored(whole, scoring))[0], 'long', scoring);
      if (scoring !== 'hybrid') assert.deepEqual(await scored(whole, scoring), ['long'], scoring);
      assert.deepEqual(await scored(first, scoring), [], scoring);
    }
    // Each form stores exactly what its embedding call gives, texts alone or not.
    const [asWhole, asFirst] = await Promise.all([
      vesk.embedWholeWithTermsAsync(DOCS.map((d) => d.text)),
      vesk.embedWithTermsAsync(DOCS.map((d) => d.text)),
    ]);
    assert.deepEqual(asFirst[1], asWhole[1]);  // a short text is one window: the same either way
    assert.ok(asWhole[0].terms.length > asFirst[0].terms.length);
    for (const [index, made] of [[whole, asWhole], [first, asFirst]]) {
      const given = await openIndex({ vesk, store: ':memory:' });
      await given.add(DOCS.map((d, n) => ({ id: d.id, ...made[n] })));
      for (const scoring of ['vesk', 'bm25', 'hybrid']) {
        for (const query of ['wing slipstream', 'propeller angles', 'zebra lift']) {
          assert.deepEqual(await index.search(query, { scoring }), await given.search(query, { scoring }), `${scoring} ${query}`);
        }
      }
      await given.close();
    }
    await Promise.all([whole.close(), first.close()]);
  });
}

test('wholeText must be true or false; a bad one stores nothing; an aborted call rejects with its reason', async () => {
  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const reason = new Error('stop');
  const controller = new AbortController();
  const texts = Array.from({ length: 300 }, (_, k) => longText(200 + k, 'zebra'));
  await assert.rejects(vesk.embedWholeWithTermsAsync(texts, { signal: controller.signal, onProgress: () => controller.abort(reason) }),
    (error) => error === reason);
  await assert.rejects(vesk.embedWholeWithTermsAsync(['a'], { signal: AbortSignal.abort(reason) }), (error) => error === reason);
  const index = await openIndex({ vesk, store: ':memory:' });
  for (const wholeText of ['yes', null, 1, 0]) {
    await assert.rejects(index.add(DOCS, { wholeText }), { message: `add: wholeText must be true or false, got ${String(wholeText)}` });
  }
  assert.equal(await index.count(), 0);
  await index.close();
});
