'use strict';
// `vesk serve`: the JSON API and the search page over HTTP (lib/serve/service.js).
const fs = require('node:fs');
const { CACHE_DIR_OPTION, CommandError, cacheDirOf, parseCommandArgs, numberOption, openVesk } = require('./common.js');

const summary = 'answer embeddings, explanations and searches over HTTP, with a search page';

const usage = `usage: vesk serve [--store S] [--host 127.0.0.1] [--port 8080] [--cache-dir DIR] [--threads N] [limits]

Loads the model once and answers JSON over HTTP: POST /embed, POST /explain, and with a store
POST /documents, DELETE /documents and POST /search; GET /health, GET /stats; GET / is a
search page. There is no authentication: it listens on 127.0.0.1 unless --host says otherwise;
put it behind a proxy that authenticates to reach it from elsewhere. SIGINT or SIGTERM stops it:
no new connections, the requests in progress finish (up to --stop-timeout), the store is closed.

  --store S              "sqlite:PATH", ":memory:" or "opensearch:http://HOST:PORT/INDEX";
                         without it only /embed and /explain answer
  --host H               the address to listen on (default 127.0.0.1)
  --port P               the port (default 8080; 0 picks a free one)
  --cache-dir DIR        the model cache (default ".vesk_cache")
  --threads N            threads of the model's runs (default: the processors available)
limits:
  --max-body BYTES       the largest request body (default 4194304)
  --max-texts N          texts of an /embed, documents of a POST /documents (default 256)
  --max-text-length N    characters of a text, a document or a query (default 65536)
  --max-k N              the largest k of a search (default 1000)
  --concurrency N        requests worked on at once (default 4)
  --queue N              requests that may wait for them; more are answered 503 (default 64)
  --keep-text N          characters of each added document's text kept for the page (default
                         65536; 0 keeps none)
  --stop-timeout MS      how long a stop waits for requests in progress (default 10000)
  --help                 print this text
`;

const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost']);

// A Vesk whose document runs use `threads` threads (openVesk opens one with the default).
function openWithThreads(values, threads) {
  const { Vesk } = require('../../index.js');
  try {
    return new Vesk({ cacheDir: cacheDirOf(values), showDownloadProgress: false, threads });
  } catch (e) {
    let message = e.message;
    for (let cause = e.cause; cause instanceof Error && cause !== e; cause = cause.cause) message += `: ${cause.message}`;
    throw new CommandError(message);
  }
}

async function main(args, io, { signals = process } = {}) {
  const { values } = parseCommandArgs(args, {
    ...CACHE_DIR_OPTION,
    store: { type: 'string' },
    host: { type: 'string' },
    port: { type: 'string' },
    threads: { type: 'string' },
    'max-body': { type: 'string' },
    'max-texts': { type: 'string' },
    'max-text-length': { type: 'string' },
    'max-k': { type: 'string' },
    concurrency: { type: 'string' },
    queue: { type: 'string' },
    'keep-text': { type: 'string' },
    'stop-timeout': { type: 'string' },
  });
  const whole = (name, fallback, min, max = Number.MAX_SAFE_INTEGER) => numberOption(values, name, fallback, { integer: true, min, max });
  const host = values.host ?? '127.0.0.1';
  const port = whole('port', 8080, 0, 65535);
  const threads = whole('threads', undefined, 1, 1024);
  const limits = {
    maxBodyBytes: whole('max-body', undefined, 1024),
    maxTexts: whole('max-texts', undefined, 1),
    maxTextLength: whole('max-text-length', undefined, 1),
    maxK: whole('max-k', undefined, 1),
    concurrency: whole('concurrency', undefined, 1, 1024),
    queue: whole('queue', undefined, 0),
    keepText: whole('keep-text', undefined, 0, 1048576),
  };
  for (const key of Object.keys(limits)) if (limits[key] === undefined) delete limits[key];
  const stopTimeout = whole('stop-timeout', 10000, 0);

  const { createService } = require('../serve/service.js');
  const { openIndex, parseStore } = require('../search/open_index.js');
  if (values.store !== undefined) {
    let parsed;
    try {
      parsed = parseStore(values.store);
    } catch (e) {
      throw new CommandError(e.message);
    }
    if (parsed.kind === 'sqlite' && parsed.spec.path !== ':memory:' && !fs.existsSync(parsed.spec.path)) {
      io.stderr.write(`vesk serve: creating a new index at ${parsed.spec.path}\n`);
    }
  }
  return serve(threads === undefined ? openVesk(values, io) : openWithThreads(values, threads));

  async function serve(model) {
    let index = null;
    if (values.store !== undefined) {
      try {
        index = await openIndex({ vesk: model, store: values.store });
      } catch (e) {
        throw new CommandError(e.message);
      }
    }
    const { Explainer } = require('../serve/explainer.js');
    const explainer = new Explainer({ cacheDir: cacheDirOf(values), ...(threads === undefined ? {} : { threads }) });
    const service = createService({ vesk: model, index, explainer, limits });
    let address;
    try {
      address = await service.listen(port, host);
    } catch (e) {
      await explainer.close();
      if (index) await index.close();
      throw new CommandError(`cannot listen on ${host}:${port}: ${e.message}`);
    }
    const shown = address.family === 'IPv6' ? `[${address.address}]` : address.address;
    const url = `http://${shown}:${address.port}/`;
    const reach = LOOPBACK.has(host) ? `on ${host} only (this machine), no authentication`
      : `on ${host}, reachable from other machines, WITHOUT authentication (put a proxy in front)`;
    const store = values.store === undefined ? 'no store' : `store ${values.store}`;
    io.stdout.write(`vesk serve: ${store}; listening ${reach}; stop with Ctrl-C: ${url}\n`);

    return new Promise((resolve) => {
      let stopped = false;
      const stop = (name) => {
        if (stopped) return;
        stopped = true;
        io.stderr.write(`vesk serve: ${name}: finishing the requests in progress (up to ${stopTimeout} ms)\n`);
        service.stop(stopTimeout).then(({ finished, cancelled }) => {
          io.stderr.write(`vesk serve: stopped (${finished} requests finished, ${cancelled} cancelled)\n`);
          signals.removeListener('SIGINT', onInt);
          signals.removeListener('SIGTERM', onTerm);
          resolve(0);
        }, (e) => {
          io.stderr.write(`vesk serve: stopping failed: ${e.message}\n`);
          resolve(1);
        });
      };
      const onInt = () => stop('SIGINT');
      const onTerm = () => stop('SIGTERM');
      signals.on('SIGINT', onInt);
      signals.on('SIGTERM', onTerm);
    });
  }
}

module.exports = { summary, usage, main };
