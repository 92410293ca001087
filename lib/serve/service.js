'use strict';
// The HTTP service of `vesk serve`: a JSON API over one Vesk and, optionally, one index, and the
// search page (lib/serve/page/). Built on node:http alone.
//
// Routes:
//   POST   /embed      { texts, queries }              -> { vectors }
//   POST   /explain    { text }                        -> { words }
//   POST   /documents  [{ id, text }]                  -> { stored, documents }   (with an index)
//   DELETE /documents  { ids }                         -> { removed, documents }  (with an index)
//   POST   /search     { query, k, scoring, lambda, feedback, explain, withText } -> { hits }
//   GET    /health, GET /stats, GET / (the page) and its files
//
// Work that takes time (embedding, adding, searching) runs through the Promise methods, so the
// event loop stays free; at most `concurrency` such requests run at once and at most `queue`
// wait, beyond which a request is answered 503. A client that disconnects aborts its request:
// waiting, it leaves the queue; running, its AbortSignal cancels the embedding.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const DEFAULT_LIMITS = Object.freeze({
  maxBodyBytes: 4 * 1024 * 1024,
  maxTexts: 256,
  maxTextLength: 65536,
  maxK: 1000,
  concurrency: 4,
  queue: 64,
  keepText: 65536,
  requestTimeoutMs: 60000,
});

const JSON_TYPE = 'application/json; charset=utf-8';
const PAGE_DIR = path.join(__dirname, 'page');
const PAGE_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/page.css': ['page.css', 'text/css; charset=utf-8'],
  '/page.js': ['page.js', 'text/javascript; charset=utf-8'],
};
// The native module's codes for an argument it refused.
const ARGUMENT_CODES = new Set(['InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'NumberExpected',
  'BooleanExpected', 'ArrayExpected']);
// Words of a text as the highlighting sees them: runs of letters, marks and digits.
const WORD = /[\p{L}\p{M}\p{N}]+/gu;
const LATENCY_WINDOW = 1024;

// An answer other than 200: its status and message, sent as { "error": message }.
class HttpError extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return typeof value;
}

// The body's object, refusing fields other than `fields`.
function fieldsOf(body, route, fields) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new HttpError(400, `${route}: the body must be a JSON object { ${fields.map((f) => `"${f}"`).join(', ')} }, got ${describe(body)}`);
  }
  for (const name of Object.keys(body)) {
    if (!fields.includes(name)) {
      throw new HttpError(400, `${route}: unknown field ${JSON.stringify(name)}; expected ${fields.map((f) => `"${f}"`).join(', ')}`);
    }
  }
  return body;
}

function checkTexts(texts, route, limits, what = 'texts') {
  if (!Array.isArray(texts)) return;
  if (texts.length > limits.maxTexts) {
    throw new HttpError(413, `${route}: at most ${limits.maxTexts} ${what} a request, got ${texts.length}`);
  }
  texts.forEach((text, n) => {
    const value = what === 'texts' ? text : text?.text;
    if (typeof value === 'string' && value.length > limits.maxTextLength) {
      throw new HttpError(413, `${route}: ${what === 'texts' ? 'text' : 'document'} ${n} has ${value.length} characters; at most ${limits.maxTextLength}`);
    }
  });
}

// Turns a refusal of the API into a 400 with its message; anything else stays a failure.
function apiError(error) {
  if (error instanceof HttpError || error?.name === 'AbortError') return error;
  if (ARGUMENT_CODES.has(error?.code)) return new HttpError(400, error.message);
  // The index front refuses its arguments with plain Errors named after the method.
  if (error?.constructor === Error && /^(add|search|remove): /.test(error.message) && !/the index is closed$/.test(error.message)) {
    return new HttpError(400, error.message);
  }
  return error;
}

// Runs at most `concurrency` jobs at once; up to `limit` more wait in arrival order.
class WorkQueue {
  #concurrency;
  #limit;
  #active = 0;
  #waiting = [];

  constructor(concurrency, limit) {
    this.#concurrency = concurrency;
    this.#limit = limit;
  }

  get active() { return this.#active; }
  get waiting() { return this.#waiting.length; }

  async run(signal, job) {
    if (this.#active >= this.#concurrency) {
      if (this.#waiting.length >= this.#limit) {
        throw new HttpError(503, `busy: ${this.#active} requests running and ${this.#waiting.length} waiting; try again later`,
          { 'Retry-After': '1' });
      }
      await new Promise((resolve, reject) => {
        const entry = { resolve, reject };
        const onAbort = () => {
          const at = this.#waiting.indexOf(entry);
          if (at !== -1) this.#waiting.splice(at, 1);
          reject(signal.reason);
        };
        entry.resolve = () => {
          signal.removeEventListener('abort', onAbort);
          resolve();
        };
        signal.addEventListener('abort', onAbort, { once: true });
        this.#waiting.push(entry);
      });
    } else {
      this.#active += 1;
    }
    try {
      signal.throwIfAborted();
      return await job();
    } finally {
      const next = this.#waiting.shift();
      if (next) next.resolve(); // the slot passes to the next job
      else this.#active -= 1;
    }
  }
}

// Durations of the last LATENCY_WINDOW requests of one route, and counts.
class RouteStats {
  count = 0;
  errors = 0;
  #times = [];

  record(ms, failed) {
    this.count += 1;
    if (failed) this.errors += 1;
    if (this.#times.length === LATENCY_WINDOW) this.#times.shift();
    this.#times.push(ms);
  }

  summary() {
    const sorted = [...this.#times].sort((a, b) => a - b);
    const at = (q) => (sorted.length === 0 ? null : Number(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(3)));
    return { count: this.count, errors: this.errors, p50Ms: at(0.5), p99Ms: at(0.99), maxMs: sorted.length ? Number(sorted[sorted.length - 1].toFixed(3)) : null };
  }
}

function readPageFiles() {
  const files = new Map();
  for (const [route, [name, type]] of Object.entries(PAGE_FILES)) {
    files.set(route, { body: fs.readFileSync(path.join(PAGE_DIR, name)), type });
  }
  return files;
}

// Reads the request's body as JSON, at most `limit` bytes.
function readJson(req, limit, signal) {
  return new Promise((resolve, reject) => {
    signal.addEventListener('abort', () => reject(signal.reason), { once: true });
    const type = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      reject(new HttpError(415, 'the body must be JSON, sent with "Content-Type: application/json"'));
      return;
    }
    const declared = Number(req.headers['content-length']);
    if (declared > limit) {
      reject(new HttpError(413, `the body has ${declared} bytes; at most ${limit}`));
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        done = true;
        reject(new HttpError(413, `the body is longer than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('error', (e) => {
      if (!done) { done = true; reject(e); }
    });
    req.on('end', () => {
      if (done) return;
      done = true;
      let text;
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.concat(chunks));
      } catch {
        reject(new HttpError(400, 'the body is not valid UTF-8'));
        return;
      }
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(new HttpError(400, `the body is not valid JSON: ${e.message}`));
      }
    });
  });
}

// Where each of the hits' texts holds a word whose stem is one the hit matched:
// [[start, end, index], ...] in UTF-16 offsets, index unsigned. A matched word the query does
// not hold (one feedback added) is named after its first occurrence in the text.
async function markMatches(vesk, hits, signal) {
  const withText = hits.filter((h) => typeof h.text === 'string' && h.explain);
  if (withText.length === 0) return;
  const unique = new Map();
  for (const hit of withText) for (const m of hit.text.matchAll(WORD)) unique.set(m[0], null);
  const words = [...unique.keys()];
  const vectors = words.length ? await vesk.queryEmbedAsync(words, { signal }) : [];
  words.forEach((w, n) => unique.set(w, vectors[n].indices.map((i) => i >>> 0)));
  for (const hit of withText) {
    const matched = new Map(hit.explain.words.map((w) => [w.index >>> 0, w]));
    const marks = [];
    for (const m of hit.text.matchAll(WORD)) {
      const index = unique.get(m[0]).find((i) => matched.has(i));
      if (index === undefined) continue;
      marks.push([m.index, m.index + m[0].length, index]);
      const word = matched.get(index);
      if (word.word === null) word.word = m[0].toLowerCase();
    }
    hit.marks = marks;
  }
}

// Names each explained word by the query's words that hash to its index (null for a word that
// feedback added), and says which are the query's own (`feedback: false`).
async function nameWords(vesk, query, hits, signal) {
  if (!hits.some((h) => h.explain)) return;
  const words = [...new Set((query.match(WORD) ?? []).map((w) => w.toLowerCase()))];
  const vectors = words.length ? await vesk.queryEmbedAsync(words, { signal }) : [];
  const names = new Map();
  words.forEach((w, n) => {
    for (const i of vectors[n].indices) {
      const index = i >>> 0;
      if (!names.has(index)) names.set(index, []);
      if (!names.get(index).includes(w)) names.get(index).push(w);
    }
  });
  const [ownVector] = await vesk.queryEmbedAsync([query], { signal });
  const own = new Set(ownVector.indices.map((i) => i >>> 0));
  for (const hit of hits) {
    for (const w of hit.explain?.words ?? []) {
      w.word = (names.get(w.index >>> 0) ?? []).join(' / ') || null;
      w.feedback = !own.has(w.index >>> 0);
    }
  }
}

// `explainer` answers /explain off the event loop (lib/serve/explainer.js); without one, /explain
// runs vesk.explain on the event loop.
function createService({ vesk, index = null, explainer = null, limits: given = {} }) {
  const limits = { ...DEFAULT_LIMITS, ...given };
  const queue = new WorkQueue(limits.concurrency, limits.queue);
  const page = readPageFiles();
  const started = Date.now();
  const routes = new Map();
  const running = new Set(); // AbortControllers of the requests in progress
  let stopping = null;

  const route = (method, pathname, handler, { queued = false, needsIndex = false } = {}) => {
    if (!routes.has(pathname)) routes.set(pathname, new Map());
    routes.get(pathname).set(method, { handler, queued, needsIndex, stats: new RouteStats() });
  };

  route('POST', '/embed', async (body, signal) => {
    const { texts, queries = false } = fieldsOf(body, '/embed', ['texts', 'queries']);
    if (typeof queries !== 'boolean') throw new HttpError(400, `/embed: "queries" must be true or false, got ${describe(queries)}`);
    checkTexts(texts, '/embed', limits);
    const vectors = await (queries ? vesk.queryEmbedAsync(texts, { signal }) : vesk.embedAsync(texts, { signal }));
    return { vectors };
  }, { queued: true });

  route('POST', '/explain', async (body, signal) => {
    const { text } = fieldsOf(body, '/explain', ['text']);
    if (typeof text === 'string' && text.length > limits.maxTextLength) {
      throw new HttpError(413, `/explain: the text has ${text.length} characters; at most ${limits.maxTextLength}`);
    }
    return { words: explainer ? await explainer.explain(text, signal) : vesk.explain(text) };
  }, { queued: true });

  route('POST', '/documents', async (body) => {
    checkTexts(body, '/documents', limits, 'documents');
    if (Array.isArray(body)) {
      body.forEach((doc, n) => {
        const extra = doc !== null && typeof doc === 'object' ? Object.keys(doc).find((f) => f !== 'id' && f !== 'text') : undefined;
        if (extra !== undefined) throw new HttpError(400, `/documents: document ${n} has an unknown field ${JSON.stringify(extra)}; expected "id", "text"`);
      });
    }
    await index.add(body, limits.keepText > 0 ? { keepText: limits.keepText } : undefined);
    return { stored: body.length, documents: await index.count() };
  }, { queued: true, needsIndex: true });

  route('DELETE', '/documents', async (body) => {
    const { ids } = fieldsOf(body, '/documents', ['ids']);
    if (Array.isArray(ids) && ids.length > limits.maxTexts * 16) {
      throw new HttpError(413, `/documents: at most ${limits.maxTexts * 16} ids a request, got ${ids.length}`);
    }
    const removed = await index.remove(ids);
    return { removed, documents: await index.count() };
  }, { queued: true, needsIndex: true });

  route('POST', '/search', async (body, signal) => {
    const fields = ['query', 'k', 'scoring', 'lambda', 'feedback', 'explain', 'withText'];
    const { query, k, scoring, lambda, feedback, explain, withText } = fieldsOf(body, '/search', fields);
    if (typeof query === 'string' && query.length > limits.maxTextLength) {
      throw new HttpError(413, `/search: the query has ${query.length} characters; at most ${limits.maxTextLength}`);
    }
    if (typeof k === 'number' && k > limits.maxK) throw new HttpError(400, `/search: k must be at most ${limits.maxK}, got ${k}`);
    for (const [name, value] of [['explain', explain], ['withText', withText]]) {
      if (value !== undefined && typeof value !== 'boolean') {
        throw new HttpError(400, `/search: "${name}" must be true or false, got ${describe(value)}`);
      }
    }
    const options = {};
    for (const [name, value] of Object.entries({ k, scoring, lambda, feedback, explain, withText })) {
      if (value !== undefined) options[name] = value;
    }
    const hits = await index.search(query, options);
    signal.throwIfAborted();
    if (explain) {
      await nameWords(vesk, query, hits, signal);
      await markMatches(vesk, hits, signal);
    }
    return { hits };
  }, { queued: true, needsIndex: true });

  route('GET', '/health', async () => ({ status: 'ok', store: index !== null }));

  route('GET', '/stats', async () => {
    const byRoute = {};
    let total = 0;
    for (const [pathname, methods] of routes) {
      for (const [method, r] of methods) {
        if (r.stats.count === 0) continue;
        byRoute[`${method} ${pathname}`] = r.stats.summary();
        total += r.stats.count;
      }
    }
    return {
      documents: index ? await index.count() : null,
      uptimeSeconds: Math.round((Date.now() - started) / 1000),
      requests: { total, running: queue.active, waiting: queue.waiting, limits: { concurrency: limits.concurrency, queue: limits.queue } },
      routes: byRoute,
      limits: {
        maxBodyBytes: limits.maxBodyBytes, maxTexts: limits.maxTexts, maxTextLength: limits.maxTextLength,
        maxK: limits.maxK, keepText: limits.keepText,
      },
    };
  });

  const send = (res, status, value, headers = {}) => {
    if (res.headersSent || res.destroyed) return;
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { 'Content-Type': JSON_TYPE, 'Content-Length': body.length, 'Cache-Control': 'no-store', ...headers });
    res.end(body);
  };

  async function handle(req, res) {
    const began = process.hrtime.bigint();
    let pathname;
    try {
      pathname = new URL(req.url, 'http://localhost').pathname;
    } catch {
      pathname = '';
    }
    const file = page.get(pathname);
    if (file) {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        send(res, 405, { error: `${req.method} is not allowed on ${pathname}` }, { Allow: 'GET, HEAD' });
        return;
      }
      res.writeHead(200, {
        'Content-Type': file.type, 'Content-Length': file.body.length, 'Cache-Control': 'no-cache',
        'Content-Security-Policy': "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:",
        'X-Content-Type-Options': 'nosniff',
      });
      res.end(req.method === 'HEAD' ? undefined : file.body);
      return;
    }
    const methods = routes.get(pathname);
    if (!methods) {
      req.resume();
      send(res, 404, { error: `no such route: ${pathname}` });
      return;
    }
    const r = methods.get(req.method);
    if (!r) {
      req.resume();
      send(res, 405, { error: `${req.method} is not allowed on ${pathname}` }, { Allow: [...methods.keys()].join(', ') });
      return;
    }
    const controller = new AbortController();
    const { signal } = controller;
    res.on('close', () => {
      if (!res.writableFinished) controller.abort();
    });
    running.add(controller);
    let status = 200;
    try {
      if (r.needsIndex && index === null) throw new HttpError(404, `${pathname} needs a store: start the service with --store`);
      const body = req.method === 'GET' ? undefined : await readJson(req, limits.maxBodyBytes, signal);
      const work = () => r.handler(body, signal);
      const value = r.queued ? await queue.run(signal, work) : await work();
      send(res, 200, value);
    } catch (thrown) {
      const error = apiError(thrown);
      if (error instanceof HttpError) {
        status = error.status;
        if (status === 413) error.headers = { ...error.headers, Connection: 'close' };
        send(res, status, { error: error.message }, error.headers);
      } else if (error?.name === 'AbortError') {
        status = 499; // the client left: nobody to answer
        if (!res.destroyed) send(res, 503, { error: 'the request was cancelled: the service is stopping' });
      } else {
        status = 500;
        send(res, 500, { error: `internal error: ${error?.message ?? String(error)}` });
      }
    } finally {
      running.delete(controller);
      r.stats.record(Number(process.hrtime.bigint() - began) / 1e6, status !== 200);
    }
  }

  const server = http.createServer({ requestTimeout: limits.requestTimeoutMs, headersTimeout: Math.min(limits.requestTimeoutMs, 20000) }, (req, res) => {
    if (stopping) res.setHeader('Connection', 'close');
    handle(req, res).catch((e) => {
      if (!res.headersSent) send(res, 500, { error: `internal error: ${e.message}` });
      else res.destroy();
    });
  });
  server.keepAliveTimeout = 5000;

  return {
    server,
    limits,
    // Resolves to the address once listening.
    listen(port, host) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.removeListener('error', reject);
          resolve(server.address());
        });
      });
    },
    // Stops accepting, lets the requests in progress finish for up to `deadlineMs`, then cancels
    // the rest, and closes the index. Resolves to { finished, cancelled } request counts.
    stop(deadlineMs = 10000) {
      if (stopping) return stopping;
      stopping = (async () => {
        const atStart = running.size;
        const closed = new Promise((resolve) => server.close(resolve));
        server.closeIdleConnections();
        const idle = setInterval(() => server.closeIdleConnections(), 100);
        let timer;
        const deadline = new Promise((resolve) => { timer = setTimeout(resolve, deadlineMs, 'deadline'); });
        const outcome = await Promise.race([closed.then(() => 'closed'), deadline]);
        let cancelled = 0;
        if (outcome === 'deadline') {
          cancelled = running.size;
          for (const c of running) c.abort();
          // Give cancelled work a moment to answer, then drop the connections.
          await new Promise((resolve) => setTimeout(resolve, 200));
          server.closeAllConnections();
          await closed;
        }
        clearTimeout(timer);
        clearInterval(idle);
        if (explainer) await explainer.close();
        if (index) await index.close();
        return { finished: atStart - cancelled, cancelled };
      })();
      return stopping;
    },
  };
}

module.exports = { createService, DEFAULT_LIMITS, WorkQueue };
