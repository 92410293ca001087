'use strict';
// Model caches for the JavaScript tests: temporary cache directories laid out from the
// tiny fixture repository or from the real model repository, so that construction
// runs offline.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const TINY_REPOSITORY = path.join(REPO_ROOT, 'tests', 'fixtures', 'tiny_model');
const REAL_REPOSITORY = path.join(REPO_ROOT, '.models', 'wordscore_encoder');
const LAY_CACHE = path.join(REPO_ROOT, 'tools', 'lay_cache.py');

const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A new empty directory, removed when the process exits.
function makeTempDir(prefix = 'vesk-js-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// Lays `repository` into `cacheDir` (created when missing) and returns `cacheDir`;
// `extra` are further arguments of tools/lay_cache.py, such as ['--skip', 'file'].
function layCache(repository, cacheDir = makeTempDir(), extra = []) {
  execFileSync('python3', [LAY_CACHE, repository, cacheDir, ...extra], { stdio: 'pipe' });
  return cacheDir;
}

let tinyCache = null;
// A cache holding the tiny fixture repository, laid once per process.
function tinyModelCache() {
  if (tinyCache === null) tinyCache = layCache(TINY_REPOSITORY);
  return tinyCache;
}

// True when the real model repository has been built (tools/setup.sh does it).
function realModelAvailable() {
  return fs.existsSync(path.join(REAL_REPOSITORY, 'model.onnx')) &&
    fs.existsSync(path.join(REAL_REPOSITORY, 'stopwords.txt'));
}

let realCache = null;
// A cache holding the real model repository, laid once per process.
function realModelCache() {
  if (realCache === null) realCache = layCache(REAL_REPOSITORY);
  return realCache;
}

module.exports = {
  REPO_ROOT,
  TINY_REPOSITORY,
  REAL_REPOSITORY,
  makeTempDir,
  layCache,
  tinyModelCache,
  realModelAvailable,
  realModelCache,
};
