'use strict';
// The HTTP service of `vesk serve`, on a real server on 127.0.0.1 with the tiny model: every
// route against the API it fronts, every error, abort on disconnect, the queue limit, stopping.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { REPO_ROOT, makeTempDir, tinyModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);
const { createService } = require('../../lib/serve/service.js');
const { Explainer } = require('../../lib/serve/explainer.js');

const DOCS = [
  { id: 'a', text: 'The wings of supersonic aircraft in the slipstream of a propeller.' },
  { id: 'b', text: 'Heat transfer in laminar boundary layers at high speed.' },
  { id: 'c', text: 'Lift distribution along the span of swept wings.' },
  { id: 'd', text: 'A cat sat on the mat.' },
];

const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });

// Sends one request; resolves to { status, headers, body (parsed JSON when it is JSON), raw }.
function request(base, method, route, body, { headers = {}, raw } = {}) {
  return new Promise((resolve, reject) => {
    const payload = raw ?? (body === undefined ? undefined : Buffer.from(JSON.stringify(body)));
    const req = http.request(new URL(route, base), {
      method,
      headers: { ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed = text;
        if (/json/.test(res.headers['content-type'] ?? '')) parsed = JSON.parse(text);
        resolve({ status: res.statusCode, headers: res.headers, body: parsed, raw: text });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

async function start(options) {
  const service = createService(options);
  const { port } = await service.listen(0, '127.0.0.1');
  return { service, base: `http://127.0.0.1:${port}/` };
}

// A Vesk whose embedAsync waits, once called, until the test lets it go (release) or the call
// is aborted; the real model does the work. `calls` records each call and its signal.
function heldVesk() {
  const calls = [];
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  const embedAsync = (texts, options) => {
    const signal = options?.signal;
    const call = { signal, settled: null };
    calls.push(call);
    const work = new Promise((resolve, reject) => {
      signal?.addEventListener('abort', () => reject(signal.reason), { once: true });
      gate.then(() => vesk.embedAsync(texts, options)).then(resolve, reject);
    });
    work.then(() => { call.settled = 'resolved'; }, (e) => { call.settled = e.name; });
    return work;
  };
  return {
    calls,
    release: () => open(),
    vesk: {
      embedAsync, queryEmbedAsync: (t, o) => vesk.queryEmbedAsync(t, o), explain: (t) => vesk.explain(t),
      queryEmbed: (t) => vesk.queryEmbed(t), termCounts: (t) => vesk.termCounts(t),
    },
  };
}

const until = async (condition, what) => {
  for (let n = 0; n < 500; n++) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
};

const messageOf = async (work) => {
  try {
    await work();
  } catch (e) {
    return e.message;
  }
  assert.fail('the API accepted the input');
};

test('every route answers what the API gives', async (t) => {
  const index = await openIndex({ vesk, store: ':memory:' });
  const explainer = new Explainer({ cacheDir: tinyModelCache() });
  const { service, base } = await start({ vesk, index, explainer });
  t.after(() => service.stop(1000));

  const texts = DOCS.map((d) => d.text);
  const embedded = await request(base, 'POST', '/embed', { texts });
  assert.equal(embedded.status, 200);
  assert.deepEqual(embedded.body, { vectors: vesk.embed(texts) });
  const queries = await request(base, 'POST', '/embed', { texts, queries: true });
  assert.deepEqual(queries.body, { vectors: vesk.queryEmbed(texts) });
  const explained = await request(base, 'POST', '/explain', { text: DOCS[0].text });
  assert.deepEqual(explained.body, { words: vesk.explain(DOCS[0].text) });

  const stored = await request(base, 'POST', '/documents', DOCS);
  assert.deepEqual([stored.status, stored.body], [200, { stored: 4, documents: 4 }]);
  for (const options of [{}, { k: 2, scoring: 'bm25' }, { scoring: 'hybrid', lambda: 0.5, feedback: false }, { scoring: 'vesk' }]) {
    const found = await request(base, 'POST', '/search', { query: 'wings slipstream', ...options });
    assert.equal(found.status, 200);
    assert.deepEqual(found.body.hits.map(({ id, score }) => ({ id, score })), await index.search('wings slipstream', options), JSON.stringify(options));
  }
  // With explain and withText: the same ranking, the kept texts, the words named, their places marked.
  const plain = await index.search('wings slipstream', {});
  const { hits } = (await request(base, 'POST', '/search', { query: 'wings slipstream', explain: true, withText: true })).body;
  assert.deepEqual(hits.map(({ id, score }) => ({ id, score })), plain);
  const direct = await index.search('wings slipstream', { explain: true, withText: true });
  for (const [n, hit] of hits.entries()) {
    assert.equal(hit.text, DOCS.find((d) => d.id === hit.id).text);
    assert.deepEqual(hit.explain.words.map(({ word, feedback, ...rest }) => rest), direct[n].explain.words);
    for (const w of hit.explain.words.filter((x) => !x.feedback)) assert.match(w.word, /^(wings|slipstream)$/);
    for (const [start, end, index] of hit.marks) {
      const word = hit.explain.words.find((w) => w.index === index);
      assert.ok(word, `mark ${start}-${end} of ${hit.id} is a matched word`);
      if (!word.feedback) assert.equal(hit.text.slice(start, end).toLowerCase(), word.word);
    }
  }
  assert.deepEqual(hits[0].marks.map(([s, e]) => hits[0].text.slice(s, e)).filter((w) => /wings|slipstream/.test(w)), ['wings', 'slipstream']);
  const removed = await request(base, 'DELETE', '/documents', { ids: ['d', 'zz'] });
  assert.deepEqual(removed.body, { removed: 1, documents: 3 });

  assert.deepEqual((await request(base, 'GET', '/health')).body, { status: 'ok', store: true });
  const stats = (await request(base, 'GET', '/stats')).body;
  assert.equal(stats.documents, 3);
  assert.equal(stats.routes['POST /search'].count, 5);
  assert.equal(stats.routes['POST /embed'].count, 2);
  assert.ok(stats.routes['POST /search'].p99Ms >= stats.routes['POST /search'].p50Ms);

  for (const [route, type] of [['/', 'text/html'], ['/page.css', 'text/css'], ['/page.js', 'text/javascript']]) {
    const file = await request(base, 'GET', route);
    assert.equal(file.status, 200, route);
    assert.match(file.headers['content-type'], new RegExp(type));
  }
  // The page loads nothing from elsewhere.
  const html = (await request(base, 'GET', '/')).raw;
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//);
  assert.match((await request(base, 'GET', '/')).headers['content-security-policy'], /default-src 'self'/);
});

test('bad requests get 4xx answers, with the messages of the API for what it refuses', async (t) => {
  const index = await openIndex({ vesk, store: ':memory:' });
  const limits = { maxBodyBytes: 2048, maxTexts: 3, maxTextLength: 100, maxK: 50 };
  const { service, base } = await start({ vesk, index, limits });
  t.after(() => service.stop(1000));
  const api = {
    embedNumber: await messageOf(() => vesk.embedAsync([1])),
    embedNotArray: await messageOf(() => vesk.embedAsync('text')),
    explainNumber: await messageOf(async () => vesk.explain(5)),
    k: await messageOf(() => index.search('x', { k: 0 })),
    scoring: await messageOf(() => index.search('x', { scoring: 'cosine' })),
    lambda: await messageOf(() => index.search('x', { lambda: -1 })),
    query: await messageOf(() => index.search(7)),
    addNotArray: await messageOf(() => index.add({ id: 'a', text: 'b' })),
    addNoText: await messageOf(() => index.add([{ id: 'a' }])),
    removeIds: await messageOf(() => index.remove('a')),
  };
  const exact = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  const cases = [
    ['POST', '/embed', { texts: [1] }, 400, exact(api.embedNumber)],
    ['POST', '/embed', { texts: 'text' }, 400, exact(api.embedNotArray)],
    ['POST', '/embed', { texts: ['a'], queries: 'yes' }, 400, /"queries" must be true or false/],
    ['POST', '/embed', { texts: ['a'], query: true }, 400, /unknown field "query"/],
    ['POST', '/embed', ['a'], 400, /the body must be a JSON object/],
    ['POST', '/embed', { texts: ['a', 'b', 'c', 'd'] }, 413, /at most 3 texts/],
    ['POST', '/embed', { texts: ['x'.repeat(101)] }, 413, /text 0 has 101 characters; at most 100/],
    ['POST', '/explain', { text: 5 }, 400, exact(api.explainNumber)],
    ['POST', '/explain', { text: 'y'.repeat(101) }, 413, /at most 100/],
    ['POST', '/search', { query: 'x', k: 0 }, 400, exact(api.k)],
    ['POST', '/search', { query: 'x', k: 51 }, 400, /k must be at most 50/],
    ['POST', '/search', { query: 'x', scoring: 'cosine' }, 400, exact(api.scoring)],
    ['POST', '/search', { query: 'x', lambda: -1 }, 400, exact(api.lambda)],
    ['POST', '/search', { query: 7 }, 400, exact(api.query)],
    ['POST', '/search', { query: 'x', explain: 1 }, 400, /"explain" must be true or false/],
    ['POST', '/search', { query: 'x', limit: 3 }, 400, /unknown field "limit"/],
    ['POST', '/documents', { id: 'a', text: 'b' }, 400, exact(api.addNotArray)],
    ['POST', '/documents', [{ id: 'a' }], 400, exact(api.addNoText)],
    ['POST', '/documents', [{ id: 'a', text: 'z'.repeat(101) }], 413, /document 0 has 101 characters/],
    ['POST', '/documents', [{ id: 'a', text: 'b' }, { id: 'c', text: 'd', title: 'e' }], 400, /document 1 has an unknown field "title"/],
    ['DELETE', '/documents', { ids: 'a' }, 400, exact(api.removeIds)],
    ['GET', '/embed', undefined, 405, /GET is not allowed on \/embed/],
    ['PUT', '/documents', undefined, 405, /PUT is not allowed/],
    ['POST', '/', undefined, 405, /POST is not allowed/],
    ['GET', '/nowhere', undefined, 404, /no such route: \/nowhere/],
  ];
  for (const [method, route, body, status, message] of cases) {
    const answer = await request(base, method, route, body);
    assert.equal(answer.status, status, `${method} ${route} ${JSON.stringify(body)}: ${answer.raw}`);
    assert.match(answer.body.error, message, `${method} ${route} ${JSON.stringify(body)}`);
  }
  assert.equal((await request(base, 'GET', '/embed')).headers.allow, 'POST');
  assert.equal((await request(base, 'PUT', '/documents')).headers.allow, 'POST, DELETE');

  const raw = [
    [Buffer.from('{"texts": ['), {}, 400, /not valid JSON/],
    [Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x7d]), {}, 400, /not valid UTF-8/],
    [Buffer.from('{"texts":["a"]}'), { 'Content-Type': 'text/plain' }, 415, /Content-Type: application\/json/],
    [Buffer.from(`{"texts":["${'w '.repeat(1100)}"]}`), {}, 413, /at most 2048|longer than 2048/],
  ];
  for (const [payload, headers, status, message] of raw) {
    const answer = await request(base, 'POST', '/embed', undefined, { raw: payload, headers });
    assert.equal(answer.status, status, answer.raw);
    assert.match(answer.body.error, message);
  }
  // A body longer than it says is cut by the limit while it streams, not only by its header.
  const streamed = await new Promise((resolve, reject) => {
    const req = http.request(new URL('/embed', base), { method: 'POST', headers: { 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' } }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.write(`{"texts":["${'w'.repeat(1500)}`);
    req.end(`${'w'.repeat(1500)}"]}`);
  });
  assert.equal(streamed.status, 413);
  assert.match(streamed.text, /longer than 2048 bytes/);
  // Nothing bad was stored, and the service still answers.
  assert.equal(await index.count(), 0);
  assert.equal((await request(base, 'GET', '/health')).status, 200);
});

test('without a store the index routes say so, and embed and explain still answer', async (t) => {
  const { service, base } = await start({ vesk });
  t.after(() => service.stop(1000));
  for (const [method, route, body] of [['POST', '/search', { query: 'x' }], ['POST', '/documents', []], ['DELETE', '/documents', { ids: [] }]]) {
    const answer = await request(base, method, route, body);
    assert.equal(answer.status, 404);
    assert.match(answer.body.error, /needs a store: start the service with --store/);
  }
  assert.deepEqual((await request(base, 'GET', '/health')).body, { status: 'ok', store: false });
  assert.equal((await request(base, 'GET', '/stats')).body.documents, null);
  assert.equal((await request(base, 'POST', '/embed', { texts: ['wings'] })).status, 200);
  assert.equal((await request(base, 'POST', '/explain', { text: 'wings' })).status, 200);
});

test('a client that disconnects aborts its work, running or waiting', async (t) => {
  const held = heldVesk();
  const { service, base } = await start({ vesk: held.vesk, limits: { concurrency: 1, queue: 4 } });
  t.after(() => service.stop(1000));
  const send = () => {
    const req = http.request(new URL('/embed', base), { method: 'POST', headers: { 'Content-Type': 'application/json' } });
    req.on('error', () => {});
    req.end(JSON.stringify({ texts: ['the wing', 'the span'] }));
    return req;
  };
  const running = send();
  await until(() => held.calls.length === 1, 'the first embed to start');
  const waiting = send();
  const waitingCount = async () => (await request(base, 'GET', '/stats')).body.requests.waiting;
  await until(async () => (await waitingCount()) === 1, 'the second request to wait');
  waiting.destroy();
  // A waiting request leaves the queue when its client goes.
  await until(async () => (await waitingCount()) === 0, 'the waiting request to leave the queue');
  running.destroy();
  await until(() => held.calls[0].settled !== null, 'the running embed to end');
  assert.equal(held.calls[0].signal.aborted, true);
  assert.equal(held.calls[0].settled, 'AbortError');
  // The slot is free again and the waiting request never ran.
  held.release();
  const answer = await request(base, 'POST', '/embed', { texts: ['the wing'] });
  assert.deepEqual(answer.body, { vectors: vesk.embed(['the wing']) });
  assert.equal(held.calls.length, 2);
});

test('more waiting requests than the queue holds get 503, the rest are answered in turn', async (t) => {
  const held = heldVesk();
  const { service, base } = await start({ vesk: held.vesk, limits: { concurrency: 1, queue: 1 } });
  t.after(() => service.stop(1000));
  const first = request(base, 'POST', '/embed', { texts: ['one wing'] });
  await until(() => held.calls.length === 1, 'the first embed to start');
  const second = request(base, 'POST', '/embed', { texts: ['two wings'] });
  await until(async () => (await request(base, 'GET', '/stats')).body.requests.waiting === 1, 'the second request to wait');
  const third = await request(base, 'POST', '/embed', { texts: ['three'] });
  assert.equal(third.status, 503);
  assert.match(third.body.error, /^busy: 1 requests running and 1 waiting/);
  assert.equal(third.headers['retry-after'], '1');
  // /health does not queue.
  assert.equal((await request(base, 'GET', '/health')).status, 200);
  held.release();
  assert.deepEqual((await first).body, { vectors: vesk.embed(['one wing']) });
  assert.deepEqual((await second).body, { vectors: vesk.embed(['two wings']) });
});

test('stopping refuses new connections, lets running work finish, then closes the store', async (t) => {
  const held = heldVesk();
  const index = await openIndex({ vesk, store: ':memory:' });
  const { service, base } = await start({ vesk: held.vesk, index });
  const port = new URL(base).port;
  const running = request(base, 'POST', '/embed', { texts: ['the wing'] });
  await until(() => held.calls.length === 1, 'the embed to start');
  const stopped = service.stop(5000);
  await new Promise((resolve) => setTimeout(resolve, 50));
  await assert.rejects(new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(); });
    socket.on('error', reject);
  }), { code: 'ECONNREFUSED' });
  held.release();
  assert.equal((await running).status, 200);
  assert.deepEqual(await stopped, { finished: 1, cancelled: 0 });
  await assert.rejects(index.count(), /closed/);

  // Past the deadline the work still running is cancelled and answered 503.
  const stuck = heldVesk();
  const second = await start({ vesk: stuck.vesk });
  t.after(() => stuck.release());
  const cancelled = request(second.base, 'POST', '/embed', { texts: ['the wing'] });
  await until(() => stuck.calls.length === 1, 'the embed to start');
  assert.deepEqual(await second.service.stop(100), { finished: 0, cancelled: 1 });
  const answer = await cancelled;
  assert.equal(answer.status, 503);
  assert.match(answer.body.error, /the service is stopping/);
});

test('vesk serve: binds 127.0.0.1 and says so with the URL last; SIGTERM and SIGINT exit 0 and keep what was stored', async () => {
  const dir = makeTempDir('vesk-serve-');
  const store = `sqlite:${path.join(dir, 'serve.db')}`;
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const child = spawn(process.execPath, [path.join(REPO_ROOT, 'bin', 'vesk.js'), 'serve', '--store', store, '--port', '0',
      '--cache-dir', tinyModelCache()], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
    await until(() => out.includes('\n') || child.exitCode !== null, 'the start line');
    const line = out.split('\n')[0];
    assert.match(line, /listening on 127\.0\.0\.1 only/);
    const url = /(http:\/\/\S+)$/.exec(line)?.[1];
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/$/, line);
    if (signal === 'SIGTERM') {
      assert.equal((await request(url, 'POST', '/documents', DOCS)).status, 200);
    } else {
      assert.equal((await request(url, 'GET', '/stats')).body.documents, DOCS.length);
    }
    child.kill(signal);
    assert.deepEqual(await exited, { code: 0, sig: null }, err);
    assert.match(err, new RegExp(`${signal}: finishing the requests in progress[\\s\\S]*stopped`));
  }
  const reopened = await openIndex({ vesk, store });
  assert.equal(await reopened.count(), DOCS.length);
  await reopened.close();
});
