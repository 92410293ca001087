'use strict';
// OpenSearch clusters for the tests, started and stopped through tools/opensearch.sh on free
// loopback ports. $VESK_OPENSEARCH_URL names a running cluster to use instead of a new one-node one.
const fs = require('fs');
const net = require('net');
const path = require('path');
const { execFile } = require('child_process');
const { promisify } = require('util');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const SCRIPT = path.join(REPO_ROOT, 'tools', 'opensearch.sh');
const STATE = process.env.VESK_OPENSEARCH_HOME || path.join(REPO_ROOT, '.opensearch');
const run = promisify(execFile);

// The servers are not ours to instrument: a sanitizer runtime preloaded into the tests'
// processes (tools/test_sanitized.sh) stays out of the JVMs.
function serverEnv() {
  const env = { ...process.env };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'NODE_OPTIONS']) delete env[name];
  return env;
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A base port P with P..P+n-1 and P+100..P+100+n-1 free on loopback.
async function freePortBase(nodes) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 250) * 100;
    const ports = [];
    for (let i = 0; i < nodes; i++) ports.push(base + i, base + 100 + i);
    const free = await Promise.all(ports.map(portFree));
    if (free.every(Boolean)) return base;
  }
  throw new Error('no free ports for an OpenSearch cluster');
}

// Starts a fresh cluster of `nodes` nodes; resolves to { urls, pids, stop() }.
async function startCluster({ nodes = 1, heap = '512m' } = {}) {
  const port = await freePortBase(nodes);
  const args = [SCRIPT, 'start', '--fresh', '--nodes', String(nodes), '--port', String(port), '--heap', heap];
  try {
    await run('bash', args, { timeout: 400000, maxBuffer: 1 << 24, env: serverEnv() });
  } catch (err) {
    // A start cut short by the timeout leaves its nodes behind: end them.
    await run('bash', [SCRIPT, 'stop', '--port', String(port)], { timeout: 120000, env: serverEnv() }).catch(() => {});
    throw new Error(`tools/opensearch.sh start failed:\n${err.stderr || err.message}`);
  }
  const dir = path.join(STATE, `cluster-${port}`);
  const urls = [];
  const pids = [];
  for (let i = 0; i < nodes; i++) {
    urls.push(`http://127.0.0.1:${port + i}`);
    pids.push(Number(fs.readFileSync(path.join(dir, `node-${i}.pid`), 'utf8')));
  }
  let stopped = false;
  return {
    urls,
    pids,
    async stop() {
      if (stopped) return;
      stopped = true;
      await run('bash', [SCRIPT, 'stop', '--port', String(port)], { timeout: 120000, env: serverEnv() });
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The URL of a cluster to test against and a function that releases it.
async function testCluster() {
  if (process.env.VESK_OPENSEARCH_URL) return { url: process.env.VESK_OPENSEARCH_URL, stop: async () => {} };
  const cluster = await startCluster();
  return { url: cluster.urls[0], stop: () => cluster.stop() };
}

let counter = 0;
// An index name no other test uses.
function uniqueIndex(prefix = 'vesk-test') {
  counter += 1;
  return `${prefix}-${process.pid}-${Date.now().toString(36)}-${counter}`;
}

module.exports = { startCluster, testCluster, uniqueIndex };
