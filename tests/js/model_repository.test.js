'use strict';
// The model repository tools: the fixture and real repositories pass their
// check, the check catches broken repositories, the fixture is reproducible,
// and lay_cache.py lays the cache layout the module reads.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const VENV_PYTHON = path.join(ROOT, '.venv', 'bin', 'python');
const TINY = path.join(ROOT, 'tests', 'fixtures', 'tiny_model');
const REAL = path.join(ROOT, '.models', 'wordscore_encoder');
const TOOLS = path.join(ROOT, 'tools');
const REPO_FOLDER = 'models--Talvix--wordscore_encoder';
const noVenv = fs.existsSync(VENV_PYTHON) ? false : 'needs the Python environment in .venv';

function run(python, script, args) {
  return spawnSync(python, [path.join(TOOLS, script), ...args], { encoding: 'utf8' });
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-repo-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

describe('check_model_repo.py', { skip: noVenv }, () => {
  test('accepts the tiny fixture', () => {
    const r = run(VENV_PYTHON, 'check_model_repo.py', [TINY]);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /ok/);
  });

  test('accepts the real repository', { skip: !fs.existsSync(REAL) && 'not built' }, () => {
    const r = run(VENV_PYTHON, 'check_model_repo.py', [REAL]);
    assert.equal(r.status, 0, r.stderr);
  });

  const breakages = [
    ['a missing stopwords.txt', (dir) => fs.rmSync(path.join(dir, 'stopwords.txt')),
      /stopwords\.txt is missing/],
    ['a config.json that does not describe the graph', (dir) => {
      const file = path.join(dir, 'config.json');
      const config = JSON.parse(fs.readFileSync(file, 'utf8'));
      config.layer_norm_eps = 10;
      fs.writeFileSync(file, JSON.stringify(config));
    }, /differs from the reference/],
    ['a stopwords.txt that is not UTF-8', (dir) =>
      fs.writeFileSync(path.join(dir, 'stopwords.txt'), Buffer.from([0x61, 0x0a, 0xff, 0x0a])),
    /not UTF-8/],
    ['a pad token whose id is not pad_token_id', (dir) => {
      const file = path.join(dir, 'config.json');
      const config = JSON.parse(fs.readFileSync(file, 'utf8'));
      config.pad_token_id = 1;
      fs.writeFileSync(file, JSON.stringify(config));
    }, /pad_token_id/],
  ];
  for (const [name, breakIt, message] of breakages) {
    test(`rejects ${name}`, (t) => {
      const dir = tempDir(t);
      fs.cpSync(TINY, dir, { recursive: true });
      breakIt(dir);
      const r = run(VENV_PYTHON, 'check_model_repo.py', [dir]);
      assert.equal(r.status, 1, r.stdout);
      assert.match(r.stderr, message);
    });
  }
});

test('make_tiny_model.py reproduces the committed fixture byte for byte', { skip: noVenv }, (t) => {
  const out = tempDir(t);
  const r = run(VENV_PYTHON, 'make_tiny_model.py', ['--out', out]);
  assert.equal(r.status, 0, r.stderr);
  const names = fs.readdirSync(TINY).sort();
  assert.deepEqual(fs.readdirSync(out).sort(), names);
  for (const name of names) {
    assert.equal(sha256(path.join(out, name)), sha256(path.join(TINY, name)), name);
  }
});

test('the tiny tokenizer splits words into the promised pieces', async () => {
  const { Tokenizer } = require('tokenizers');
  const tokenizer = Tokenizer.fromString(fs.readFileSync(path.join(TINY, 'tokenizer.json'), 'utf8'));
  tokenizer.disablePadding();
  const encoding = await tokenizer.encode('Running cats, unbelievable!');
  assert.deepEqual(encoding.getTokens(), ['[CLS]', 'run', '##ning', 'cat', '##s', ',', 'un',
    '##believ', '##able', '!', '[SEP]']);
  assert.ok(!encoding.getTokens().includes('[UNK]'));
});

describe('lay_cache.py', () => {
  const lay = (args) => run('python3', 'lay_cache.py', args);
  const repoRoot = (cache) => path.join(cache, REPO_FOLDER);
  const commitOf = (cache) => fs.readFileSync(path.join(repoRoot(cache), 'refs', 'main'), 'utf8');
  const files = fs.readdirSync(TINY).sort();

  test('lays refs, content files and relative snapshot links', (t) => {
    const cache = tempDir(t);
    const r = lay([TINY, cache]);
    assert.equal(r.status, 0, r.stderr);
    const commit = commitOf(cache);
    assert.match(commit, /^[0-9a-f]{40}$/);
    const snapshot = path.join(repoRoot(cache), 'snapshots', commit);
    assert.deepEqual(fs.readdirSync(snapshot).sort(), files);
    for (const name of files) {
      const entry = path.join(snapshot, name);
      const etag = sha256(path.join(TINY, name));
      assert.ok(fs.lstatSync(entry).isSymbolicLink(), name);
      assert.equal(fs.readlinkSync(entry), `../../blobs/${etag}`);
      assert.ok(fs.readFileSync(entry).equals(fs.readFileSync(path.join(TINY, name))), name);
    }
    assert.equal(fs.readdirSync(path.join(repoRoot(cache), 'blobs')).length, files.length);
  });

  test('--skip and --only keep the commit, and laying again completes and repairs', (t) => {
    const cache = tempDir(t);
    assert.equal(lay([TINY, cache, '--skip', 'stopwords.txt,config.json']).status, 0);
    const commit = commitOf(cache);
    const snapshot = path.join(repoRoot(cache), 'snapshots', commit);
    assert.deepEqual(fs.readdirSync(snapshot).sort(),
      files.filter((f) => f !== 'stopwords.txt' && f !== 'config.json'));

    const stopwordsBlob = path.join(repoRoot(cache), 'blobs', sha256(path.join(TINY, 'stopwords.txt')));
    assert.equal(lay([TINY, cache, '--only', 'stopwords.txt']).status, 0);
    assert.equal(commitOf(cache), commit);
    assert.ok(fs.existsSync(path.join(snapshot, 'stopwords.txt')));
    assert.ok(!fs.existsSync(path.join(snapshot, 'config.json')));

    fs.rmSync(stopwordsBlob);
    fs.writeFileSync(path.join(repoRoot(cache), 'refs', 'main'), `${commit}\n`);
    assert.equal(lay([TINY, cache]).status, 0);
    assert.equal(commitOf(cache), commit);
    assert.deepEqual(fs.readdirSync(snapshot).sort(), files);
    assert.equal(fs.readFileSync(path.join(snapshot, 'stopwords.txt'), 'utf8'),
      fs.readFileSync(path.join(TINY, 'stopwords.txt'), 'utf8'));
  });

  test('honours --commit, --repo-id, nested revisions and nested file names', (t) => {
    const repo = tempDir(t);
    const cache = tempDir(t);
    fs.mkdirSync(path.join(repo, 'onnx'));
    fs.writeFileSync(path.join(repo, 'onnx', 'model.onnx'), 'weights');
    fs.writeFileSync(path.join(repo, 'config.json'), '{}');
    fs.writeFileSync(path.join(repo, '.build_stamp'), 'not a repository file');
    const r = lay([repo, cache, '--repo-id', 'someone/other', '--revision', 'refs/pr/1',
      '--commit', 'abc123']);
    assert.equal(r.status, 0, r.stderr);
    const root = path.join(cache, 'models--someone--other');
    assert.equal(fs.readFileSync(path.join(root, 'refs', 'refs', 'pr', '1'), 'utf8'), 'abc123');
    const snapshot = path.join(root, 'snapshots', 'abc123');
    assert.equal(fs.readlinkSync(path.join(snapshot, 'onnx', 'model.onnx')),
      `../../../blobs/${crypto.createHash('sha256').update('weights').digest('hex')}`);
    assert.equal(fs.readFileSync(path.join(snapshot, 'onnx', 'model.onnx'), 'utf8'), 'weights');
    assert.deepEqual(fs.readdirSync(snapshot).sort(), ['config.json', 'onnx']);
  });

  test('fails on a file name the repository does not have', (t) => {
    const r = lay([TINY, tempDir(t), '--skip', 'nonexistent.txt']);
    assert.equal(r.status, 1);
    assert.match(r.stderr, /nonexistent\.txt is not a file/);
  });
});

test('vesk model build --int8 makes a quantized repository that installs and embeds like any other',
  { skip: noVenv || (!fs.existsSync(REAL) && 'the float repository is not built'), timeout: 600000 }, (t) => {
    const out = tempDir(t);
    const cache = tempDir(t);
    const r = spawnSync(process.execPath, [path.join(ROOT, 'bin', 'vesk.js'), 'model', 'build', '--int8',
      '--python', VENV_PYTHON, '--out', out, '--cache-dir', cache], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /installed .* in /);
    const model = fs.readFileSync(path.join(out, 'model.onnx'));
    assert.ok(model.includes('MatMulInteger'), 'the weights are quantized');
    assert.ok(model.length < fs.statSync(path.join(REAL, 'model.onnx')).size / 3);
    const stamp = JSON.parse(fs.readFileSync(path.join(out, '.build_stamp'), 'utf8'));
    assert.ok(stamp.check.attention_max_abs_diff > 1e-4, 'int8 vectors differ from the float reference');

    const { Vesk } = require(ROOT);
    const text = 'the boundary layer of a wing in a supersonic slipstream';
    const [int8] = new Vesk({ cacheDir: cache, showDownloadProgress: false }).embed([text]);
    const floatCache = tempDir(t);
    require('../../tools/lib/model_cache').ensureModelCache(floatCache, REAL);
    const [float] = new Vesk({ cacheDir: floatCache, showDownloadProgress: false }).embed([text]);
    assert.deepEqual([...int8.indices], [...float.indices]);
    assert.notDeepEqual([...int8.values], [...float.values]);
  });
