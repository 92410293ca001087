'use strict';
// openIndex over the SQLite store with the tiny model: store strings, rankings equal to a
// brute-force scan of what the model gave, replace/remove/reopen, bad input that stores
// nothing, and closing while calls are in progress.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { REPO_ROOT, makeTempDir, tinyModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);
const { parseStore } = require('../../lib/search/open_index');
const { SCORINGS } = require('../../lib/search/modes');
const { BruteForceIndex } = require('./helpers/brute_force');

const WORDS = ('wing slipstream propeller lift span loading curves stream velocity attack angles model ' +
  'search vector text cat dog mat fox jump theoretical evidence increment study order').split(' ');

function random(seed) {
  return () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
}

function makeTexts(count, seed) {
  const rand = random(seed);
  return Array.from({ length: count }, () => {
    const words = Array.from({ length: 2 + Math.floor(rand() * 12) }, () => WORDS[Math.floor(rand() ** 1.5 * WORDS.length)]);
    return `The ${words.join(' and the ')}.`;
  });
}

// The tiny model, seen through a wrapper that keeps what it gave for each text, so that the
// reference ranks exactly the vectors the index was handed.
function recordingVesk() {
  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const vectors = new Map();
  const calls = [];
  const record = (texts, out) => {
    calls.push(texts.length);
    texts.forEach((t, n) => vectors.set(t, out[n].vector));
    return out;
  };
  return {
    vesk,
    vectors,
    calls,
    embedWholeWithTermsAsync: async (texts) => record(texts, await vesk.embedWholeWithTermsAsync(texts)),
    embedWithTermsAsync: async (texts) => record(texts, await vesk.embedWithTermsAsync(texts)),
    queryEmbed: (texts) => vesk.queryEmbed(texts),
    termCounts: (texts) => vesk.termCounts(texts),
  };
}

function reference(model, docs) {
  return new BruteForceIndex([...docs].map(([id, text]) => ({ id, vector: model.vectors.get(text), terms: model.termCounts([text])[0] })));
}

function query(model, text) {
  return { vector: model.queryEmbed([text])[0], terms: model.termCounts([text])[0] };
}


test('store strings', () => {
  const client = { fake: true };
  const cases = [
    [undefined, undefined, { kind: 'sqlite', spec: { path: 'vesk-index.db' } }],
    [':memory:', undefined, { kind: 'sqlite', spec: { path: ':memory:' } }],
    ['sqlite::memory:', undefined, { kind: 'sqlite', spec: { path: ':memory:' } }],
    ['sqlite:data/my index.db', undefined, { kind: 'sqlite', spec: { path: 'data/my index.db' } }],
    ['opensearch:http://127.0.0.1:9200/docs', undefined, { kind: 'opensearch', spec: { url: 'http://127.0.0.1:9200', index: 'docs', client: undefined } }],
    ['opensearch:https://user:pw@search.example:443/docs/', undefined, { kind: 'opensearch', spec: { url: 'https://user:pw@search.example', index: 'docs', client: undefined } }],
    ['opensearch:http://127.0.0.1:9200/docs', client, { kind: 'opensearch', spec: { url: 'http://127.0.0.1:9200', index: 'docs', client } }],
    ['opensearch:docs', client, { kind: 'opensearch', spec: { url: undefined, index: 'docs', client } }],
  ];
  for (const [store, c, expected] of cases) assert.deepEqual(parseStore(store, c), expected, String(store));

  const bad = [
    ['sqlite:', undefined, /names no file/],
    ['index.db', undefined, /unknown store "index\.db"; expected "sqlite:PATH"/],
    [42, undefined, /store must be a string/],
    ['opensearch:docs', undefined, /needs a URL \(opensearch:http:\/\/HOST:PORT\/INDEX\) or a client/],
    ['opensearch:http://127.0.0.1:9200', undefined, /must end in one index name/],
    ['opensearch:http://127.0.0.1:9200/a/b', undefined, /must end in one index name/],
    ['opensearch:http://127.0.0.1:9200/a?x=1', undefined, /must end in one index name/],
    ['opensearch:http://[bad/docs', undefined, /no valid URL/],
    ['sqlite:x.db', client, /a client is only used by an OpenSearch store/],
    [undefined, client, /a client is given but no store/],
  ];
  for (const [store, c, message] of bad) assert.throws(() => parseStore(store, c), message, String(store));
});

test('openIndex refuses what is not a model, and bad stores, before opening anything', async () => {
  await assert.rejects(openIndex(), /options must be an object/);
  await assert.rejects(openIndex({ store: ':memory:' }), /vesk must be a Vesk object/);
  await assert.rejects(openIndex({ vesk: { embed() {} }, store: ':memory:' }), /vesk must be a Vesk object/);
  await assert.rejects(openIndex({ vesk: recordingVesk(), store: 'index.db' }), /unknown store/);
});

test('the index ranks like a brute-force scan of the vectors it was given, through replace, remove and reopen', async () => {
  const model = recordingVesk();
  const file = path.join(makeTempDir('vesk-front-'), 'docs.db');
  const texts = makeTexts(70, 5);
  const live = new Map(texts.map((t, n) => [`doc-${n}`, t]));
  let index = await openIndex({ vesk: model, store: `sqlite:${file}` });
  await index.add([...live].map(([id, text]) => ({ id, text })));
  // One native call for the whole add: the native side plans its own runs.
  assert.deepEqual(model.calls, [70]);

  const queries = ['wing lift', 'the cat and the dog', 'propeller slipstream velocity attack', 'nothing matches this'];
  const check = async (label) => {
    const ref = reference(model, live);
    assert.equal(await index.count(), live.size, label);
    for (const q of queries) {
      for (const options of [{ k: 1 }, { k: 200 }, ...SCORINGS.map((scoring) => ({ k: 10, scoring })),
        { k: 10, scoring: 'hybrid', lambda: 0.4, feedback: false }, { k: 10, scoring: 'bm25', feedback: { documents: 3 } }]) {
        assert.deepEqual(await index.search(q, options), ref.search(query(model, q), options), `${label}: ${q}, ${JSON.stringify(options)}`);
      }
    }
  };
  await check('after adding');

  const changed = makeTexts(10, 99).map((text, n) => ({ id: `doc-${n * 7}`, text }));
  await index.add(changed);
  changed.forEach((d) => live.set(d.id, d.text));
  assert.equal(await index.remove(['doc-1', 'doc-2', 'absent']), 2);
  live.delete('doc-1');
  live.delete('doc-2');
  await check('after replacing and removing');

  await index.close();
  index = await openIndex({ vesk: model, store: `sqlite:${file}` });
  await check('after reopening');
  assert.deepEqual(await index.has(['doc-0', 'doc-1']), new Set(['doc-0']));
  // By default k is 10 and the scoring hybrid with lambda 0.7 and feedback of 15 documents, 30 words, weight 0.2.
  const defaults = { k: 10, scoring: 'hybrid', lambda: 0.7, feedback: { documents: 15, terms: 30, weight: 0.2 } };
  const wing = reference(model, live).search(query(model, 'the wing lift'), defaults);
  assert.notDeepEqual(wing, reference(model, live).search(query(model, 'the wing lift'), { ...defaults, feedback: false }));
  assert.equal(wing.length, 10);
  assert.deepEqual(await index.search('the wing lift'), wing);
  await index.close();
});

test('bad input rejects with an Error and stores nothing of that call', async () => {
  const model = recordingVesk();
  const index = await openIndex({ vesk: model, store: ':memory:' });
  await index.add([{ id: 'kept', text: 'the wing in the slipstream' }]);
  const before = await index.search('wing', { k: 5 });
  const good = { id: 'new', text: 'a propeller' };
  const badAdds = [
    ['not an array', { id: 'x', text: 'y' }, /documents must be an array/],
    ['a null document', [good, null], /document 1 must be an object/],
    ['a number id', [good, { id: 7, text: 'wing' }], /document 1: id must be a string, got number/],
    ['a missing id', [good, { text: 'wing' }], /document 1: id must be a string, got undefined/],
    ['a lone surrogate in the id', [good, { id: 'a\ud800', text: 'wing' }], /not well-formed Unicode/],
    ['a missing text', [good, { id: 'z' }], /document 1 \(id "z"\): text must be a string/],
    ['a hole in the array', [good, , good], /document 1 must be an object \{ id, text \}, got undefined/],
    ['a text that is an array', [good, { id: 'z', text: ['wing'] }], /text must be a string, got an array/],
  ];
  for (const [label, docs, message] of badAdds) {
    await assert.rejects(index.add(docs), (e) => e instanceof Error && message.test(e.message), label);
  }
  const badSearches = [
    [undefined, undefined, /the query must be a string, got undefined/],
    [['wing'], undefined, /the query must be a string, got an array/],
    ['wing', 5, /options must be an object/],
    ['wing', { k: 0 }, /k must be a whole number of at least 1, got 0/],
    ['wing', { k: -3 }, /k must be a whole number/],
    ['wing', { k: 2.5 }, /k must be a whole number/],
    ['wing', { k: '3' }, /k must be a whole number/],
    ['wing', { k: Infinity }, /k must be a whole number/],
    ['wing', { scoring: 'cosine' }, /unknown scoring "cosine"; expected one of "vesk", "bm25", "hybrid"/],
    ['wing', { scoring: 'hybrid', lambda: -1 }, /lambda must be a finite number of at least 0, got -1/],
    ['wing', { lambda: NaN }, /lambda must be a finite number/],
    ['wing', { lambda: '1' }, /lambda must be a finite number/],
    ['wing', { scoring: 'vesk', feedback: true }, /feedback expands the BM25 part/],
    ['wing', { feedback: 'on' }, /feedback must be true, false or/],
    ['wing', { feedback: { documents: 0 } }, /feedback.documents must be a whole number/],
  ];
  for (const [text, options, message] of badSearches) {
    await assert.rejects(index.search(text, options), (e) => e instanceof Error && message.test(e.message), `${text} ${JSON.stringify(options)}`);
  }
  await assert.rejects(index.remove('kept'), /ids must be an array of strings/);
  await assert.rejects(index.remove(['new', 3]), /ids\[1\]: id must be a string/);
  await assert.rejects(index.has([null]), /ids\[0\]: id must be a string/);
  await assert.rejects(index.remove(['kept', , 'new']), /ids\[1\]: id must be a string, got undefined/);
  assert.equal(await index.count(), 1);
  assert.deepEqual(await index.search('wing', { k: 5 }), before);
  assert.deepEqual(await index.search('propeller', { k: 5 }), []);
  await index.close();
});

test('a failure while embedding stores nothing of the call', async () => {
  const model = recordingVesk();
  let batches = 0;
  const failing = { ...model, embedWholeWithTermsAsync: async (texts) => { if (++batches === 1) throw new Error('model failed'); return model.embedWholeWithTermsAsync(texts); } };
  const index = await openIndex({ vesk: failing, store: ':memory:' });
  const docs = makeTexts(40, 3).map((text, n) => ({ id: String(n), text }));
  await assert.rejects(index.add(docs), /model failed/);
  assert.equal(await index.count(), 0);
  await index.add(docs);
  assert.equal(await index.count(), 40);
  await index.close();
});

test('close waits for calls in progress; later calls reject; the default store is vesk-index.db', async () => {
  const dir = makeTempDir('vesk-front-default-');
  const cwd = process.cwd();
  process.chdir(dir);
  try {
    const model = recordingVesk();
    const index = await openIndex({ vesk: model });
    const adding = index.add(makeTexts(50, 8).map((text, n) => ({ id: `d${n}`, text })));
    let added = false;
    adding.then(() => { added = true; });
    const first = index.close();
    // A second close resolves only once the first has waited for the add.
    await index.close();
    assert.equal(added, true);
    await first;
    await adding;
    assert.ok(fs.existsSync(path.join(dir, 'vesk-index.db')));
    await assert.rejects(index.count(), /count: the index is closed/);
    await assert.rejects(index.add([]), /add: the index is closed/);
    await index.close();
    const reopened = await openIndex({ vesk: model, store: 'sqlite:vesk-index.db' });
    assert.equal(await reopened.count(), 50);
    await reopened.close();
  } finally {
    process.chdir(cwd);
  }
});
