'use strict';
// The hub client's libcurl and TLS stack inside a Node process: plain HTTP downloads
// from several threads at once, a self-signed HTTPS server refused, and Node's own
// https working in the same process afterwards.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const probePath = path.resolve(__dirname, '../..', process.env.VESK_BUILD_DIR || 'build', 'bin/hub_probe.node');

// A fake Hub in a worker thread: the probe blocks this thread while it downloads.
function startServer({ tls } = {}) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const body = Buffer.from('hello from the fake hub\\n'.repeat(1000));
    const handler = (req, res) => {
      const headers = { etag: '"abc123"', 'x-repo-commit': 'c0ffee' };
      if (req.headers.range === 'bytes=0-0') {
        res.writeHead(206, { ...headers, 'content-range': 'bytes 0-0/' + body.length, 'content-length': 1 });
        res.end(body.subarray(0, 1));
      } else {
        res.writeHead(200, { ...headers, 'content-length': body.length });
        res.end(body);
      }
    };
    const server = workerData.tls
      ? require('node:https').createServer({ key: workerData.key, cert: workerData.cert }, handler)
      : require('node:http').createServer(handler);
    server.listen(0, '127.0.0.1', () => parentPort.postMessage(server.address().port));
    parentPort.on('message', () => server.close(() => process.exit(0)));
  `;
  const worker = new Worker(source, { eval: true, workerData: { tls: !!tls, ...(tls || {}) } });
  return new Promise((resolve, reject) => {
    worker.once('message', (port) => resolve({ port, stop: () => worker.terminate() }));
    worker.once('error', reject);
  });
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-hub-node-'));
}

test('hub client inside Node', { skip: !fs.existsSync(probePath) && 'build/bin/hub_probe.node not built' }, async (t) => {
  const probe = require(probePath);
  const plain = await startServer();
  t.after(() => plain.stop());
  const endpoint = `http://127.0.0.1:${plain.port}`;

  await t.test('downloads into the cache on the main thread', () => {
    const cache = tempDir();
    const file = probe.fetchFile(endpoint, cache, 'Talvix/wordscore_encoder', 'model.onnx');
    assert.strictEqual(fs.readFileSync(file, 'utf8'), 'hello from the fake hub\n'.repeat(1000));
    assert.strictEqual(fs.readlinkSync(file), '../../blobs/abc123');
  });

  await t.test('downloads from several worker threads at once into one cache', async () => {
    const cache = tempDir();
    const workers = Array.from({ length: 4 }, (_, i) => new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const probe = require(workerData.probePath);
       const out = [];
       for (let k = 0; k < 5; k++) out.push(probe.fetchFile(workerData.endpoint, workerData.cache, 'Talvix/repo' + workerData.i, 'f' + k + '.bin'));
       parentPort.postMessage(out);`,
      { eval: true, workerData: { probePath, endpoint, cache, i } },
    ));
    const results = await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
    })));
    for (const files of results) {
      assert.strictEqual(files.length, 5);
      for (const f of files) assert.strictEqual(fs.statSync(f).size, 24000);
    }
  });

  await t.test('a self-signed HTTPS server is refused, and Node https still works', async (t2) => {
    let key, cert;
    const dir = tempDir();
    try {
      execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
        '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')],
      { stdio: 'ignore' });
      key = fs.readFileSync(path.join(dir, 'key.pem'), 'utf8');
      cert = fs.readFileSync(path.join(dir, 'cert.pem'), 'utf8');
    } catch {
      t2.skip('openssl is not available');
      return;
    }
    const secure = await startServer({ tls: { key, cert } });
    t2.after(() => secure.stop());
    const cache = tempDir();
    assert.throws(
      () => probe.fetchFile(`https://127.0.0.1:${secure.port}`, cache, 'Talvix/wordscore_encoder', 'model.onnx'),
      (e) => e.message.startsWith('request error: ') && /certificate|SSL|TLS/i.test(e.message),
    );
    assert.ok(!fs.existsSync(path.join(cache, 'models--Talvix--wordscore_encoder', 'snapshots')));

    const body = await new Promise((resolve, reject) => {
      https.get({ host: '127.0.0.1', port: secure.port, path: '/x', ca: cert }, (res) => {
        let data = '';
        res.on('data', (c) => (data += c));
        res.on('end', () => resolve(data));
      }).on('error', reject);
    });
    assert.strictEqual(body.length, 24000);
  });
});
