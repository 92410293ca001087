'use strict';
// The published package: `npm pack` gives a tarball holding a stripped prebuilt module; it installs
// into an empty project with no compiler on the PATH, loads there from CommonJS and ES modules,
// and its `vesk` command gets a model into a cache and embeds with it.
const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { REPO_ROOT, TINY_REPOSITORY, makeTempDir } = require('./helpers/model_cache');

const { Vesk } = require(REPO_ROOT);

// Every packed path must match one of these; what the README and the command need must be there.
const ALLOWED = [/^(README\.md|LICENSE|package\.json)$/, /^index\.(js|mjs|d\.ts|d\.mts)$/, /^bin\/vesk\.js$/,
  /^lib\/[a-z_]+\/[a-z_]+\.js$/, /^prebuilds\/linux-x64\/(vesk\.napi\.glibc\.node|libonnxruntime\.so\.1)$/,
  /^scripts\/(install\.js|build_model_repo\.py|requirements(-nodeps)?\.txt|model_repo\/[a-z_]+\.py)$/];
const REQUIRED = ['LICENSE', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'bin/vesk.js',
  'lib/cli/common.js', 'lib/cli/embed.js', 'lib/cli/explain.js', 'lib/cli/model.js', 'lib/cli/cache.js',
  'prebuilds/linux-x64/vesk.napi.glibc.node', 'prebuilds/linux-x64/libonnxruntime.so.1', 'scripts/install.js',
  'scripts/build_model_repo.py', 'scripts/model_repo/verify.py', 'scripts/requirements.txt'];

// A PATH holding only node, npm and sh, so that no compiler or build tool can be found.
function bareBin() {
  const dir = makeTempDir('vesk-bin-');
  for (const tool of ['node', 'npm', 'sh']) {
    const found = execFileSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim();
    fs.symlinkSync(fs.realpathSync(found), path.join(dir, tool));
  }
  return dir;
}

describe('the packed tarball', () => {
  let packed;
  let app;
  let env;
  let cacheDir;
  let installed;
  const vesk = (args, input) => spawnSync(process.execPath, [path.join(app, 'node_modules', '.bin', 'vesk'), ...args],
    { cwd: app, env, input, encoding: 'utf8' });

  before(() => {
    const packDir = makeTempDir('vesk-pack-');
    const out = execFileSync('npm', ['pack', '--json', '--pack-destination', packDir],
      { cwd: REPO_ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    [packed] = JSON.parse(out);
    env = { ...process.env, PATH: bareBin() };
    assert.notEqual(spawnSync('sh', ['-c', 'command -v cc || command -v c++ || command -v cmake'], { env }).status, 0);
    app = makeTempDir('vesk-app-');
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    execFileSync('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', path.join(packDir, packed.filename)],
      { cwd: app, env, stdio: 'pipe' });
    cacheDir = path.join(app, 'models');
    installed = vesk(['model', 'install', TINY_REPOSITORY, '--cache-dir', cacheDir]);
  }, { timeout: 900000 });

  it('holds the stripped prebuilt module, the runtime beside it, and only what a user needs', () => {
    const paths = packed.files.map((f) => f.path);
    for (const p of paths) assert.ok(ALLOWED.some((re) => re.test(p)), `${p} should not be packed`);
    for (const p of REQUIRED) assert.ok(paths.includes(p), `${p} is missing`);
    const module = path.join(app, 'node_modules', 'vesk', 'prebuilds', 'linux-x64', 'vesk.napi.glibc.node');
    assert.ok(fs.statSync(module).size <= 8 * 1024 * 1024, 'the module is at most 8 MB');
    const sections = execFileSync('readelf', ['-S', '--wide', module], { encoding: 'utf8' });
    assert.doesNotMatch(sections, /\.symtab|\.debug_/);
  });

  it('installs its command and lays a model folder into a cache as the Hub client would', () => {
    const result = installed;
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /installed Talvix\/wordscore_encoder \(commit [0-9a-f]{40}, 6 files\)/);
    const repo = path.join(cacheDir, 'models--Talvix--wordscore_encoder');
    const commit = fs.readFileSync(path.join(repo, 'refs', 'main'), 'utf8');
    const entry = path.join(repo, 'snapshots', commit, 'model.onnx');
    assert.match(fs.readlinkSync(entry), /^\.\.\/\.\.\/blobs\/[0-9a-f]{64}$/);
    assert.deepEqual(fs.readFileSync(entry), fs.readFileSync(path.join(TINY_REPOSITORY, 'model.onnx')));
  });

  it('loads from CommonJS and ES modules, offline, from the installed model', () => {
    const script = `
      const cjs = require('vesk');
      import('vesk').then((esm) => {
        const v = new esm.Vesk({ cacheDir: process.argv[1], showDownloadProgress: false });
        console.log(JSON.stringify({ same: esm.Vesk === cjs.Vesk && esm.default.Vesk === cjs.Vesk,
          openIndex: typeof cjs.openIndex === 'function' && esm.openIndex === cjs.openIndex,
          from: require.resolve('vesk'), doc: v.embed(['the cat runs'])[0], query: v.queryEmbed(['cats'])[0] }));
      });`;
    const out = JSON.parse(execFileSync(process.execPath, ['-e', script, cacheDir], { cwd: app, env, encoding: 'utf8' }));
    assert.equal(out.same, true);
    assert.equal(out.openIndex, true);
    assert.ok(out.from.startsWith(path.join(app, 'node_modules', 'vesk')));
    const reference = new Vesk({ cacheDir, showDownloadProgress: false });
    assert.deepEqual(out.doc, reference.embed(['the cat runs'])[0]);
    assert.deepEqual(out.query, reference.queryEmbed(['cats'])[0]);
  });

  it('embeds documents and queries from JSON Lines and stops at a bad line', () => {
    const texts = ['the cat runs', 'a dog ran quickly', 'wing slipstream'];
    const input = texts.map((text, k) => JSON.stringify({ id: `d${k}`, text })).join('\n');
    const reference = new Vesk({ cacheDir, showDownloadProgress: false });
    const lines = (vectors) => vectors.map((v, k) => `${JSON.stringify({ id: `d${k}`, ...v })}\n`).join('');
    for (const [flags, expected] of [[[], reference.embed(texts)], [['--queries'], reference.queryEmbed(texts)]]) {
      const result = vesk(['embed', '--cache-dir', cacheDir, ...flags], `${input}\n`);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, lines(expected));
      assert.equal(result.stderr, '', 'no progress line when standard error is not a terminal');
    }
    const bad = vesk(['embed', '--cache-dir', cacheDir, '--batch', '2'],
      `${input}\n{"id": "x"}\n{"id": "y", "text": "after"}\n`);
    assert.equal(bad.status, 1);
    assert.equal(bad.stdout, lines(reference.embed(texts)));
    assert.match(bad.stderr, /line 4: "text" must be a string/);
  });

  it('explains each word of a text', () => {
    const result = vesk(['explain', '--cache-dir', cacheDir, '--json', 'The cat runs.']);
    assert.equal(result.status, 0, result.stderr);
    const reference = new Vesk({ cacheDir, showDownloadProgress: false });
    assert.deepEqual(JSON.parse(result.stdout), reference.explain('The cat runs.'));
  });

  it('says what it lacks when no prebuilt module matches and it holds no sources', () => {
    const result = spawnSync(process.execPath, [path.join(app, 'node_modules', 'vesk', 'scripts', 'install.js')],
      { env: { ...env, npm_config_arch: 'arm64' }, encoding: 'utf8' });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /no prebuilt module matches linux-arm64 .* no sources to build one from/);
  });
});

describe('building from a source checkout', () => {
  it('names every missing tool before compiling anything', () => {
    // A source tree as far as the install step can tell, on a PATH without build tools.
    const tree = makeTempDir('vesk-src-');
    fs.mkdirSync(path.join(tree, 'scripts'));
    fs.copyFileSync(path.join(REPO_ROOT, 'scripts', 'install.js'), path.join(tree, 'scripts', 'install.js'));
    fs.copyFileSync(path.join(REPO_ROOT, 'package.json'), path.join(tree, 'package.json'));
    fs.writeFileSync(path.join(tree, 'CMakeLists.txt'), '');
    const result = spawnSync(process.execPath, [path.join(tree, 'scripts', 'install.js')],
      { env: { ...process.env, PATH: bareBin(), CXX: '' }, encoding: 'utf8' });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /missing cmake \(3\.22 or newer\), a C\+\+20 compiler .*, ninja or make/);
    assert.match(result.stderr, /apt-get install .*libstemmer-dev/);
    assert.equal(fs.existsSync(path.join(tree, 'build-release')), false);
  });
});
