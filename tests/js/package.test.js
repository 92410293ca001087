'use strict';
// The published package: `npm pack` gives a tarball holding a stripped prebuilt module; it installs
// into an empty project with no compiler on the PATH, loads there from CommonJS and ES modules,
// its `vesk` command gets a model into a cache and embeds with it, and the Hub variables of the
// environment (HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE) and error.cause work from there.
const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { REPO_ROOT, REAL_REPOSITORY, TINY_REPOSITORY, makeTempDir, realModelAvailable } = require('./helpers/model_cache');
const { startFakeHub } = require('./helpers/fake_hub');

const { Vesk } = require(REPO_ROOT);
// The Python environment tools/setup.sh prepares for the model build tools.
const VENV_PYTHON = path.join(REPO_ROOT, '.venv', 'bin', 'python');
const buildPython = !fs.existsSync(VENV_PYTHON) && 'no Python environment for the model build (.venv)';

// Every packed path must match one of these; what the README and the command need must be there.
const ALLOWED = [/^(README\.md|LICENSE|package\.json)$/, /^index\.(js|mjs|d\.ts|d\.mts)$/, /^bin\/vesk\.js$/,
  /^lib\/[a-z_]+\/[a-z_]+\.js$/, /^lib\/serve\/page\/(index\.html|page\.css|page\.js)$/, /^prebuilds\/linux-x64\/(vesk\.napi\.glibc\.node|libonnxruntime\.so\.1|libprotobuf-lite\.so\.\d+)$/,
  /^scripts\/(install\.js|build_model_repo\.py|requirements(-nodeps)?\.txt|model_repo\/[a-z_]+\.py)$/];
const REQUIRED = ['LICENSE', 'README.md', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'bin/vesk.js',
  'lib/cli/common.js', 'lib/cli/embed.js', 'lib/cli/explain.js', 'lib/cli/model.js', 'lib/cli/cache.js',
  'lib/serve/page/index.html', 'lib/serve/page/page.css', 'lib/serve/page/page.js',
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
  const vesk = (args, input, variables = {}) => spawnSync(process.execPath,
    [path.join(app, 'node_modules', '.bin', 'vesk'), ...args],
    { cwd: app, env: { ...env, ...variables }, input, encoding: 'utf8' });

  before(() => {
    const packDir = makeTempDir('vesk-pack-');
    const out = execFileSync('npm', ['pack', '--json', '--pack-destination', packDir],
      { cwd: REPO_ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    [packed] = JSON.parse(out);
    env = { ...process.env, PATH: bareBin() };
    for (const name of ['HF_ENDPOINT', 'HF_TOKEN', 'HF_HUB_OFFLINE']) delete env[name];
    assert.notEqual(spawnSync('sh', ['-c', 'command -v cc || command -v c++ || command -v cmake'], { env }).status, 0);
    app = makeTempDir('vesk-app-');
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    // Optional dependencies (the SQLite store's driver) would fetch prebuilt binaries from outside the registry.
    execFileSync('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', '--omit=optional',
      path.join(packDir, packed.filename)], { cwd: app, env, stdio: 'pipe' });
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
    // It carries its own libstdc++ and needs no newer C library than the documented one.
    const symbols = spawnSync('bash', [path.join(REPO_ROOT, 'tools', 'check_symbols.sh'), path.dirname(module)],
      { encoding: 'utf8' });
    assert.equal(symbols.status, 0, symbols.stdout + symbols.stderr);
    assert.match(symbols.stdout, /needs GLIBC_[0-9.]+, GLIBCXX_none, CXXABI_none/);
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

  it('gives types to both entries', () => {
    const dir = path.join(app, 'types');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'esm.mts'), `import vesk, { Vesk, type SparseEmbedding } from 'vesk';
      const v: Vesk = new vesk.Vesk({ alpha: 0.5 });
      export const out: Promise<SparseEmbedding[]> = new Vesk().embedAsync(['x']);
      export const bad: number = v.embed(['x']);\n`);
    fs.writeFileSync(path.join(dir, 'cjs.cts'), `import { Vesk, SparseEmbedding } from 'vesk';
      export const out: SparseEmbedding[] = new Vesk({ cacheDir: 'c' }).queryEmbed(['x']);
      export const bad: string = Vesk;\n`);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { module: 'nodenext', moduleResolution: 'nodenext', strict: true, noEmit: true, target: 'es2022' },
      files: ['esm.mts', 'cjs.cts'],
    }));
    const tsc = spawnSync(process.execPath, [path.join(REPO_ROOT, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', dir],
      { encoding: 'utf8' });
    // Exactly the two deliberate mistakes are reported: everything else resolved and checked.
    const errors = tsc.stdout.trim().split('\n');
    assert.equal(errors.length, 2, tsc.stdout);
    assert.match(errors.find((e) => e.includes('esm.mts')) ?? '',
      /\(4,\d+\): error TS2322: Type 'SparseEmbedding\[\]' is not assignable to type 'number'/);
    assert.match(errors.find((e) => e.includes('cjs.cts')) ?? '',
      /\(3,\d+\): error TS2322: Type 'typeof Vesk' is not assignable to type 'string'/);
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

  it('builds the model repository with the Python tools it ships', { skip: buildPython, timeout: 600000 }, () => {
    const built = path.join(app, 'built-models');
    const result = vesk(['model', 'build', '--python', VENV_PYTHON, '--cache-dir', built]);
    assert.equal(result.status, 0, result.stderr);
    const commit = /commit ([0-9a-f]{40})/.exec(result.stdout)[1];
    if (realModelAvailable()) {
      // The build is deterministic: the same files as the checkout's own build.
      const own = vesk(['model', 'install', REAL_REPOSITORY, '--cache-dir', path.join(app, 'own-models')]);
      assert.equal(/commit ([0-9a-f]{40})/.exec(own.stdout)[1], commit);
    }
    const script = `const { Vesk } = require('vesk');
      console.log(new Vesk({ cacheDir: process.argv[1] }).embed(['wing in a slipstream'])[0].indices.length);`;
    assert.equal(execFileSync(process.execPath, ['-e', script, built], { cwd: app, env, encoding: 'utf8' }).trim(), '2');
  });

  it('follows the Hub conventions of the environment and gives the cause of a failure', async () => {
    const hub = await startFakeHub(TINY_REPOSITORY);
    try {
      const folder = makeTempDir('vesk-hub-env-');
      fs.writeFileSync(path.join(folder, 'token'), 'file-token');
      const mirrored = path.join(folder, 'cache');
      const empty = path.join(folder, 'empty');
      const input = '{"id": 1, "text": "the cat runs"}\n';
      const [vector] = new Vesk({ cacheDir, showDownloadProgress: false }).queryEmbed(['the cat runs']);
      const expected = `${JSON.stringify({ id: 1, ...vector })}\n`;

      // An empty cache fills from the mirror, sending the variable's token rather than the file's.
      const fetched = vesk(['embed', '--queries', '--cache-dir', mirrored], input,
        { HF_ENDPOINT: hub.endpoint, HF_TOKEN: 'env-token' });
      assert.equal(fetched.status, 0, fetched.stderr);
      assert.equal(fetched.stdout, expected);
      const requests = await hub.takeRequests();
      assert.equal(requests.length, 12);
      for (const r of requests) assert.equal(r.headers.authorization, 'Bearer env-token');

      // Offline, the filled cache serves and an empty one fails with the cause, without a request.
      const offline = { HF_ENDPOINT: hub.endpoint, HF_HUB_OFFLINE: '1' };
      assert.equal(vesk(['embed', '--queries', '--cache-dir', mirrored], input, offline).stdout, expected);
      const failed = vesk(['embed', '--cache-dir', empty], input, offline);
      assert.equal(failed.status, 1);
      assert.match(failed.stderr,
        /Failed to retrieve model file: model\.onnx: File model\.onnx is not cached and offline mode is on/);
      assert.match(failed.stderr, /vesk model install <folder>/);
      const script = `const { Vesk } = require('vesk');
        try { new Vesk({ cacheDir: process.argv[1] }); } catch (e) {
          console.log(JSON.stringify({ message: e.message, cause: e.cause instanceof Error && e.cause.message })); }`;
      const thrown = JSON.parse(execFileSync(process.execPath, ['-e', script, empty],
        { cwd: app, env: { ...env, ...offline }, encoding: 'utf8' }));
      assert.equal(thrown.message, 'Failed to retrieve model file: model.onnx');
      assert.match(thrown.cause, /^File model\.onnx is not cached and offline mode is on \(HF_HUB_OFFLINE\): the cache folder /);
      assert.deepEqual(await hub.takeRequests(), []);
    } finally {
      await hub.stop();
    }
  });

  it('says what it lacks when no prebuilt module matches and it holds no sources', () => {
    const result = spawnSync(process.execPath, [path.join(app, 'node_modules', 'vesk', 'scripts', 'install.js')],
      { env: { ...env, npm_config_arch: 'arm64' }, encoding: 'utf8' });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /^vesk: no native module loads on this machine \(linux-arm64, glibc [0-9.]+, Node\.js /);
    assert.match(result.stderr, /tried prebuilds\/: a module for linux-x64 only, none for linux-arm64\n/);
    assert.match(result.stderr, /supports Linux x64 with glibc 2\.34 or newer .*; here the processor is arm64, not x64\.\n/);
    assert.match(result.stderr, /build it from source: install vesk from a source checkout or as a git dependency .*apt-get install/);
    assert.match(result.stderr, /or use a supported platform/);
    assert.doesNotMatch(result.stderr, /install on Linux x64|No native build was found/);
  });

  it('says what was tried, what is supported and the two ways out when its module is missing or broken', () => {
    // Copies of the installed package beside it (so that node-gyp-build resolves), without a usable module.
    const installedPackage = path.join(app, 'node_modules', 'vesk');
    const cases = [
      ['no prebuilds', (dir) => fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true }),
        /tried prebuilds\/: no prebuilt module in this package\n/, false],
      ['a broken module', (dir) => fs.writeFileSync(path.join(dir, 'prebuilds', 'linux-x64', 'vesk.napi.glibc.node'), 'not ELF'),
        /tried prebuilds\/linux-x64\/vesk\.napi\.glibc\.node: does not load: .*vesk\.napi\.glibc\.node: (file too short|invalid ELF header)\n/, true],
    ];
    for (const [name, spoil, tried, hasCause] of cases) {
      const dir = path.join(app, 'node_modules', `vesk-${name.replace(/ /g, '-')}`);
      fs.cpSync(installedPackage, dir, { recursive: true });
      spoil(dir);
      const script = `try { require(process.argv[1]); } catch (e) {
        console.log(JSON.stringify({ message: e.message, cause: e.cause instanceof Error })); }`;
      const out = JSON.parse(execFileSync(process.execPath, ['-e', script, dir], { cwd: app, env, encoding: 'utf8' }));
      assert.match(out.message, /^vesk: no native module loads on this machine \(linux-x64, glibc [0-9.]+, Node\.js [0-9.]+\)\.\n/, name);
      assert.match(out.message, /tried build\/bin\/vesk\.node, build\/Release\/vesk\.node: not built\n/, name);
      assert.match(out.message, tried, name);
      assert.match(out.message, /Two ways out:\n  - build it from source: .*CMake 3\.22.*\n  - or use a supported platform/, name);
      assert.equal(out.cause, hasCause, name);
    }
  });
});

describe('building from a source checkout', () => {
  it('names every missing tool before compiling anything', () => {
    // A source tree as far as the install step can tell, on a PATH without build tools.
    const tree = makeTempDir('vesk-src-');
    fs.mkdirSync(path.join(tree, 'scripts'));
    fs.copyFileSync(path.join(REPO_ROOT, 'scripts', 'install.js'), path.join(tree, 'scripts', 'install.js'));
    fs.mkdirSync(path.join(tree, 'lib', 'native'), { recursive: true });
    fs.copyFileSync(path.join(REPO_ROOT, 'lib', 'native', 'platform.js'), path.join(tree, 'lib', 'native', 'platform.js'));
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

describe('the SQLite store', () => {
  it('says npm rebuild better-sqlite3 when the driver is installed but its native part is not built', async () => {
    // The search front and a copy of the driver without its build folder, as an install that skipped
    // the driver's build step leaves it.
    const dir = makeTempDir('vesk-unbuilt-');
    fs.cpSync(path.join(REPO_ROOT, 'lib'), path.join(dir, 'lib'), { recursive: true });
    for (const name of ['better-sqlite3', 'bindings', 'file-uri-to-path']) {
      fs.cpSync(path.join(REPO_ROOT, 'node_modules', name), path.join(dir, 'node_modules', name), { recursive: true });
    }
    fs.rmSync(path.join(dir, 'node_modules', 'better-sqlite3', 'build'), { recursive: true, force: true });
    const script = `require(process.argv[1]).openStore({ path: ':memory:' }).then(
      () => console.log('opened'), (e) => console.log(e.message));`;
    const out = execFileSync(process.execPath, ['-e', script, path.join(dir, 'lib', 'search', 'sqlite_store.js')],
      { encoding: 'utf8' });
    assert.match(out, /^The npm package better-sqlite3 is installed but its native part does not load \(Could not locate the bindings file\..*\): npm rebuild better-sqlite3\n$/);
  });
});
