'use strict';
// The `vesk` command from the source tree: dispatch and help, how embed treats its input,
// the cache layout model install writes, and cache prune.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { REPO_ROOT, TINY_REPOSITORY, makeTempDir, layCache, tinyModelCache } = require('./helpers/model_cache');

const BIN = path.join(REPO_ROOT, 'bin', 'vesk.js');
const { Vesk } = require(REPO_ROOT);

// Runs bin/vesk.js with the Hub cache variables unset unless `env` sets them.
function vesk(args, { input, cwd, env = {} } = {}) {
  const base = { ...process.env };
  delete base.HF_HUB_CACHE;
  delete base.HF_HOME;
  return spawnSync(process.execPath, [BIN, ...args], { input, cwd, encoding: 'utf8', env: { ...base, ...env } });
}

// Every file under `dir` as "path -> link target" or "path = content digest", sorted.
function tree(dir) {
  const out = [];
  const walk = (folder) => {
    for (const name of fs.readdirSync(folder).sort()) {
      const full = path.join(folder, name);
      const rel = path.relative(dir, full);
      const stat = fs.lstatSync(full);
      if (stat.isSymbolicLink()) out.push(`${rel} -> ${fs.readlinkSync(full)}`);
      else if (stat.isDirectory()) walk(full);
      else out.push(`${rel} = ${fs.readFileSync(full).toString('base64').slice(0, 40)} ${stat.size}`);
    }
  };
  walk(dir);
  return out;
}

describe('vesk dispatch', () => {
  it('lists every command and gives each its usage', () => {
    const overview = vesk(['--help']);
    assert.equal(overview.status, 0);
    const commands = [...overview.stdout.matchAll(/^  ([a-z]+) +\S/gm)].map((m) => m[1]);
    // Every command module in lib/cli/ is reachable by a command of its own.
    const modules = fs.readdirSync(path.join(REPO_ROOT, 'lib', 'cli')).filter((f) => f.endsWith('.js') && f !== 'common.js');
    assert.equal(commands.length, modules.length, `commands ${commands} for modules ${modules}`);
    for (const name of commands) {
      const help = vesk([name, '--help']);
      assert.equal(help.status, 0, name);
      assert.match(help.stdout, new RegExp(`^usage: vesk ${name}`, 'i'), name);
    }
  });

  it('prints its version', () => {
    const result = vesk(['--version']);
    assert.deepEqual([result.status, result.stdout], [0, `${require(path.join(REPO_ROOT, 'package.json')).version}\n`]);
  });

  it('tells an app to run it through npx', () => {
    const app = makeTempDir();
    const cli = path.join(app, 'node_modules', 'vesk', 'lib', 'cli');
    fs.mkdirSync(cli, { recursive: true });
    for (const name of ['common.js', 'model.js']) fs.copyFileSync(path.join(REPO_ROOT, 'lib', 'cli', name), path.join(cli, name));
    assert.match(require(path.join(cli, 'model.js')).usage, /From this app, run it as 'npx vesk model build'/);
    assert.doesNotMatch(require(path.join(REPO_ROOT, 'lib', 'cli', 'model.js')).usage, /npx/);
  });

  it('finds the cache in HF_HUB_CACHE, else $HF_HOME/hub, unless --cache-dir names one', () => {
    const home = makeTempDir();
    const hubCache = makeTempDir();
    const cases = [
      [{ HF_HUB_CACHE: hubCache, HF_HOME: home }, [], path.join(hubCache, 'tmp')],
      [{ HF_HOME: home }, [], path.join(home, 'hub', 'tmp')],
      [{ HF_HUB_CACHE: '', HF_HOME: home }, ['--cache-dir', hubCache], path.join(hubCache, 'tmp')],
      [{}, [], path.join('.vesk_cache', 'tmp')],
    ];
    for (const [env, args, tmp] of cases) {
      const result = vesk(['cache', 'prune', ...args], { env, cwd: makeTempDir() });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, `removed 0 partial downloads (0.0 MiB) from ${tmp}\n`, JSON.stringify(env));
    }
  });

  it('rejects unknown commands and bad options with status 2', () => {
    for (const [args, message] of [
      [[], /usage: vesk <command>/],
      [['frobnicate'], /unknown command 'frobnicate'/],
      [['embed', '--alpha', 'x'], /--alpha must be a number, not 'x'/],
      [['embed', '--batch', '0'], /--batch must be an integer from 1 to 65536/],
      [['embed', '--batch', '2.5'], /--batch must be an integer/],
      [['embed', '--bogus'], /Unknown option '--bogus'/],
      [['embed', 'stray'], /Unexpected argument 'stray'/],
      [['explain'], /give the text to explain/],
      [['model'], /say install or build/],
      [['model', 'install'], /install takes one repository folder/],
      [['cache', 'shrink'], /unknown action 'shrink'/],
    ]) {
      const result = vesk(args);
      assert.equal(result.status, 2, args.join(' '));
      assert.match(result.stderr, message, args.join(' '));
    }
  });
});

describe('vesk embed', () => {
  const cacheDir = tinyModelCache();
  const run = (input, ...flags) => vesk(['embed', '--cache-dir', cacheDir, ...flags], { input });

  it('writes one line per input line, in order, across batches, exactly as the module gives them', () => {
    const texts = ['the cat runs', '', 'dogs ran quickly', 'naïve café', 'wing\u0000hidden', 'the cat runs'];
    const ids = [1, 'two', 3.5, 'vier', 5, -6];
    const input = texts.map((text, k) => JSON.stringify({ id: ids[k], text, extra: [k] })).join('\r\n');
    const expected = new Vesk({ cacheDir, showDownloadProgress: false }).embed(texts)
      .map((v, k) => `${JSON.stringify({ id: ids[k], indices: v.indices, values: v.values })}\n`).join('');
    for (const batch of ['1', '4', '32']) {
      const result = run(input, '--batch', batch);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, expected, `batch ${batch}`);
    }
    assert.equal(run('').stdout, '');
  });

  it('echoes ids exactly as written, and skips blank lines wherever they are', () => {
    const ids = ['1234567890123456789', '1234567890123456790', '1e400', '-0.50', '7', '"a\\u0000b"'];
    const input = `\n${ids.map((id) => `{"text": "the cat", "id": ${id}}`).join('\n  \n')}\n\n`;
    const result = run(input);
    assert.equal(result.status, 0, result.stderr);
    const lines = result.stdout.split('\n').filter(Boolean);
    assert.deepEqual(lines.map((l) => /^\{"id":(.*?),"indices":/.exec(l)[1]), ids);
    for (const line of lines) assert.equal(typeof JSON.parse(line).indices[0], 'number');
  });

  it('stops at the first line that is not a record, after writing every earlier one', () => {
    const good = '{"id": 1, "text": "the cat"}\n{"id": 2, "text": "a dog"}\n';
    for (const [bad, reason] of [
      ['not json', /line 3: not valid JSON/],
      ['[1, 2]', /line 3: not a JSON object/],
      ['null', /line 3: not a JSON object/],
      ['{"id": 3}', /line 3: "text" must be a string/],
      ['{"id": 3, "text": 7}', /line 3: "text" must be a string/],
      ['{"text": "no id"}', /line 3: "id" must be a string or a number/],
      ['{"id": {"a": 1}, "text": "x"}', /line 3: "id" must be a string or a number/],
      [Buffer.from([0x7b, 0xff, 0x7d]), /line 3: not valid UTF-8/],
    ]) {
      const input = Buffer.concat([Buffer.from(good), Buffer.from(bad), Buffer.from('\n{"id": 4, "text": "after"}\n')]);
      const result = run(input, '--batch', '5');
      assert.equal(result.status, 1, String(bad));
      assert.equal(result.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l).id).join(), '1,2', String(bad));
      assert.match(result.stderr, reason);
    }
  });
});

describe('vesk and its standard output', () => {
  it('fails when standard output cannot take what it writes', () => {
    const cacheDir = tinyModelCache();
    const input = '{"id": 1, "text": "the cat"}\n';
    for (const [stdout, message] of [
      ['closed', /^vesk: standard output is closed: what the command writes would be lost\n$/],
      [fs.openSync('/dev/full', 'w'), /^vesk: cannot write to standard output: ENOSPC/],
    ]) {
      const stdio = ['pipe', stdout === 'closed' ? 'ignore' : stdout, 'pipe'];
      // 'ignore' would give /dev/null; a closed descriptor is what the shell's >&- leaves.
      const args = stdout === 'closed' ? ['-c', `exec "$0" "$@" >&-`, process.execPath, BIN, 'embed', '--cache-dir', cacheDir]
        : [BIN, 'embed', '--cache-dir', cacheDir];
      const result = spawnSync(stdout === 'closed' ? 'sh' : process.execPath, args, { input, stdio, encoding: 'utf8' });
      assert.equal(result.status, 1, String(stdout));
      assert.match(result.stderr, message);
    }
    // Redirected to /dev/null on purpose is fine.
    const devNull = spawnSync(process.execPath, [BIN, '--version'], { stdio: ['pipe', fs.openSync('/dev/null', 'w'), 'pipe'] });
    assert.equal(devNull.status, 0);
  });
});

describe('vesk model install', () => {
  it('lays the same cache as the repository tools do, and repairs one laid before', () => {
    // The six files plus a nested file (its link climbs one more level) and a dot file (left out).
    const repository = makeTempDir();
    fs.cpSync(TINY_REPOSITORY, repository, { recursive: true });
    fs.mkdirSync(path.join(repository, 'onnx'));
    fs.writeFileSync(path.join(repository, 'onnx', 'notes.txt'), 'nested');
    fs.writeFileSync(path.join(repository, '.build_stamp'), 'left out');
    const ours = makeTempDir();
    const result = vesk(['model', 'install', repository, '--cache-dir', ours]);
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /, 7 files\)/);
    const theirs = layCache(repository);
    assert.deepEqual(tree(ours), tree(theirs));
    assert.ok(tree(ours).some((line) => / -> \.\.\/\.\.\/\.\.\/blobs\//.test(line)));

    // A damaged blob and a wrong link are put right by installing again.
    const repo = path.join(ours, 'models--Talvix--wordscore_encoder');
    const commit = fs.readFileSync(path.join(repo, 'refs', 'main'), 'utf8');
    const entry = path.join(repo, 'snapshots', commit, 'stopwords.txt');
    fs.writeFileSync(path.resolve(path.dirname(entry), fs.readlinkSync(entry)), 'damaged');
    const config = path.join(repo, 'snapshots', commit, 'config.json');
    fs.unlinkSync(config);
    fs.symlinkSync('../../blobs/missing', config);
    assert.equal(vesk(['model', 'install', repository, '--cache-dir', ours]).status, 0);
    assert.deepEqual(tree(ours), tree(theirs));
    assert.doesNotThrow(() => new Vesk({ cacheDir: ours, showDownloadProgress: false }));
  });

  it('refuses a folder that is not a model repository, naming what it lacks', () => {
    const partial = makeTempDir();
    for (const name of ['config.json', 'tokenizer.json']) {
      fs.copyFileSync(path.join(TINY_REPOSITORY, name), path.join(partial, name));
    }
    const cacheDir = path.join(makeTempDir(), 'cache');
    for (const [folder, message] of [
      [partial,
        /is not a model repository: it has no model\.onnx, special_tokens_map\.json, stopwords\.txt, tokenizer_config\.json$/m],
      [path.join(partial, 'absent'), /is not a folder/],
    ]) {
      const result = vesk(['model', 'install', folder, '--cache-dir', cacheDir]);
      assert.equal(result.status, 1);
      assert.match(result.stderr, message);
    }
    assert.equal(fs.existsSync(cacheDir), false);
  });

  it('refuses links that leave the folder, and never makes a file more readable than its source', () => {
    const outside = makeTempDir();
    fs.writeFileSync(path.join(outside, 'secret'), 'secret');
    const leaky = makeTempDir();
    fs.cpSync(TINY_REPOSITORY, leaky, { recursive: true });
    fs.symlinkSync(path.join(outside, 'secret'), path.join(leaky, 'notes.txt'));
    const cacheDir = path.join(makeTempDir(), 'cache');
    const refused = vesk(['model', 'install', leaky, '--cache-dir', cacheDir]);
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /notes\.txt links to .*secret, outside /);
    assert.equal(fs.existsSync(cacheDir), false);

    // A link inside the folder is fine; a private file stays private in the cache.
    const repository = makeTempDir();
    fs.cpSync(TINY_REPOSITORY, repository, { recursive: true });
    fs.chmodSync(path.join(repository, 'stopwords.txt'), 0o600);
    fs.symlinkSync('config.json', path.join(repository, 'copy.json'));
    const blobMode = (name) => {
      const commit = fs.readFileSync(path.join(cacheDir, 'models--Talvix--wordscore_encoder', 'refs', 'main'), 'utf8');
      return fs.statSync(path.join(cacheDir, 'models--Talvix--wordscore_encoder', 'snapshots', commit, name)).mode & 0o777;
    };
    assert.equal(vesk(['model', 'install', repository, '--cache-dir', cacheDir]).status, 0);
    assert.deepEqual([blobMode('stopwords.txt'), blobMode('copy.json')], [0o600, 0o644 & fs.statSync(path.join(repository, 'config.json')).mode]);
    // A blob laid before from a readable copy is narrowed too.
    fs.chmodSync(path.join(repository, 'tokenizer.json'), 0o600);
    assert.equal(vesk(['model', 'install', repository, '--cache-dir', cacheDir]).status, 0);
    assert.equal(blobMode('tokenizer.json'), 0o600);
  });

  it('build says what Python it needs when it cannot run one', () => {
    const result = vesk(['model', 'build', '--python', path.join(makeTempDir(), 'python3')]);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /cannot run .*python3/);
    assert.match(result.stderr, /pip install -r .*requirements\.txt/);
  });
});

describe('vesk cache prune', () => {
  it('removes stale partial downloads and nothing else', () => {
    const cacheDir = makeTempDir();
    const tmp = path.join(cacheDir, 'tmp');
    fs.mkdirSync(path.join(tmp, 'Folder7'), { recursive: true });
    const hourAgo = new Date(Date.now() - 3600 * 1000);
    for (const [name, old] of [['aB3dE5g', true], ['Zz9Yy8x', false], ['notatemp', true], ['.hidden', true]]) {
      fs.writeFileSync(path.join(tmp, name), 'partial');
      if (old) fs.utimesSync(path.join(tmp, name), hourAgo, hourAgo);
    }
    fs.symlinkSync(path.join(tmp, 'notatemp'), path.join(tmp, 'Link7ab'));
    const left = () => fs.readdirSync(tmp).sort();

    const first = vesk(['cache', 'prune', '--cache-dir', cacheDir]);
    assert.equal(first.status, 0, first.stderr);
    assert.match(first.stdout, /removed 1 partial download .* kept 1 /);
    assert.deepEqual(left(), ['.hidden', 'Folder7', 'Link7ab', 'Zz9Yy8x', 'notatemp']);

    assert.equal(vesk(['cache', 'prune', '--all', '--cache-dir', cacheDir]).status, 0);
    assert.deepEqual(left(), ['.hidden', 'Folder7', 'Link7ab', 'notatemp']);

    // A tmp/ that is a link (to a folder outside the cache, or anywhere) is refused untouched.
    const elsewhere = makeTempDir();
    fs.writeFileSync(path.join(elsewhere, 'LICENSE'), 'keep');
    fs.utimesSync(path.join(elsewhere, 'LICENSE'), hourAgo, hourAgo);
    fs.writeFileSync(path.join(elsewhere, 'aB3dE5g'), 'keep');
    fs.utimesSync(path.join(elsewhere, 'aB3dE5g'), hourAgo, hourAgo);
    const linked = makeTempDir();
    fs.symlinkSync(elsewhere, path.join(linked, 'tmp'));
    const refused = vesk(['cache', 'prune', '--all', '--cache-dir', linked]);
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /tmp is not a folder of the cache \(a symbolic link\); nothing removed/);
    assert.deepEqual(fs.readdirSync(elsewhere).sort(), ['LICENSE', 'aB3dE5g']);

    const none = vesk(['cache', 'prune', '--cache-dir', path.join(cacheDir, 'absent')]);
    assert.equal(none.status, 0);
    assert.match(none.stdout, /removed 0 partial downloads/);
  });
});
