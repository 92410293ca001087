'use strict';
// A fake Hub on 127.0.0.1 in a worker thread (construction blocks the main thread while
// it downloads), serving one repository folder as "Talvix/wordscore_encoder" at "main"
// and recording every request.
const { Worker } = require('node:worker_threads');

const COMMIT = '0123456789abcdef0123456789abcdef01234567';

const SOURCE = `
  const { parentPort, workerData } = require('node:worker_threads');
  const crypto = require('node:crypto');
  const fs = require('node:fs');
  const http = require('node:http');
  const path = require('node:path');
  const prefix = '/Talvix/wordscore_encoder/resolve/main/';
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    const name = req.url.startsWith(prefix) ? decodeURIComponent(req.url.slice(prefix.length)) : null;
    const file = name && !workerData.skip.includes(name) ? path.join(workerData.repository, name) : null;
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('Entry not found');
      return;
    }
    const body = fs.readFileSync(file);
    const etag = crypto.createHash('sha256').update(body).digest('hex');
    const headers = { etag: '"' + etag + '"', 'x-repo-commit': workerData.commit };
    if (req.headers.range === 'bytes=0-0') {
      res.writeHead(206, { ...headers, 'content-range': 'bytes 0-0/' + body.length, 'content-length': 1 });
      res.end(body.subarray(0, 1));
    } else {
      res.writeHead(200, { ...headers, 'content-length': body.length });
      res.end(body);
    }
  });
  server.listen(0, '127.0.0.1', () => parentPort.postMessage({ port: server.address().port }));
  parentPort.on('message', (message) => {
    if (message === 'requests') parentPort.postMessage({ requests: requests.splice(0) });
    if (message === 'stop') server.close(() => process.exit(0));
  });
`;

// Starts the hub for `repository` (a folder of repository files); files named in `skip`
// answer 404. Resolves to { endpoint, takeRequests(), stop() }: takeRequests() resolves
// to the requests received since the last call, oldest first.
function startFakeHub(repository, { skip = [] } = {}) {
  const worker = new Worker(SOURCE, { eval: true, workerData: { repository, skip, commit: COMMIT } });
  const next = () => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return next().then(({ port }) => ({
    endpoint: `http://127.0.0.1:${port}`,
    takeRequests() {
      const reply = next();
      worker.postMessage('requests');
      return reply.then((message) => message.requests);
    },
    stop() {
      return worker.terminate();
    },
  }));
}

module.exports = { startFakeHub, COMMIT };
