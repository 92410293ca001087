'use strict';
// The published package: `npm pack` gives a tarball that installs into an empty
// project and loads there, finding its ONNX Runtime library wherever npm put it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { makeTempDir, tinyModelCache } = require('./helpers/model_cache');

const ROOT = path.resolve(__dirname, '..', '..');

test('npm pack installs into an empty project and loads', { timeout: 180000 }, () => {
  const packDir = makeTempDir('vesk-pack-');
  const out = execFileSync('npm', ['pack', '--json', '--pack-destination', packDir], { cwd: ROOT, encoding: 'utf8' });
  const [info] = JSON.parse(out);
  const packed = info.files.map((f) => f.path).sort();
  assert.deepStrictEqual(packed, [
    'README.md', 'build/bin/libonnxruntime.so.1', 'build/bin/vesk.node', 'index.d.ts', 'index.js',
    'lib/cli/index.js', 'lib/cli/search.js', 'lib/index/index.js', 'lib/index/scoring.js', 'lib/index/sqlite_store.js',
    'package.json',
  ]);

  const app = makeTempDir('vesk-app-');
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', path.join(packDir, info.filename)], {
    cwd: app,
    stdio: 'pipe',
  });

  // Run from the app folder in a fresh process, so nothing resolves back into the source tree.
  const script = `
    const { Vesk, openIndex } = require('vesk');
    const v = new Vesk({ cacheDir: process.argv[1], showDownloadProgress: false });
    const [d] = v.embed(['the cat runs']);
    const [q] = v.queryEmbed(['cats']);
    console.log(JSON.stringify({ d: d.indices.length, shared: q.indices.every((i) => d.indices.includes(i)), openIndex: typeof openIndex }));`;
  const result = JSON.parse(execFileSync(process.execPath, ['-e', script, tinyModelCache()], { cwd: app, encoding: 'utf8' }));
  assert.ok(result.d > 0);
  assert.strictEqual(result.shared, true);
  assert.strictEqual(result.openIndex, 'function');
  const installed = path.join(app, 'node_modules', 'vesk', 'build', 'bin');
  assert.ok(fs.existsSync(path.join(installed, 'libonnxruntime.so.1')));
});
