'use strict';
// The Hub conventions of the environment (HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE) and
// error.cause on construction failures, against a fake Hub on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { REPO_ROOT, TINY_REPOSITORY, makeTempDir, tinyModelCache } = require('./helpers/model_cache');
const { startFakeHub, COMMIT } = require('./helpers/fake_hub');

const { Vesk } = require(REPO_ROOT);

const FILES = ['model.onnx', 'tokenizer.json', 'config.json', 'special_tokens_map.json', 'tokenizer_config.json',
  'stopwords.txt'];
const VARIABLES = ['HF_ENDPOINT', 'HF_TOKEN', 'HF_HUB_OFFLINE', 'HF_HUB_CACHE', 'HF_HOME'];

// Runs `body` with the given variables set (undefined: unset) and restores them after.
async function withEnvironment(values, body) {
  const saved = Object.fromEntries(VARIABLES.map((name) => [name, process.env[name]]));
  const assign = (name, value) => {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  };
  for (const name of VARIABLES) assign(name, values[name]);
  try {
    return await body();
  } finally {
    for (const name of VARIABLES) assign(name, saved[name]);
  }
}

// A new cache directory inside its own folder, so that a token file can sit beside it.
function freshCache(token) {
  const folder = makeTempDir('vesk-env-');
  if (token !== undefined) fs.writeFileSync(path.join(folder, 'token'), token);
  return path.join(folder, 'cache');
}

const construct = (cacheDir) => new Vesk({ cacheDir, showDownloadProgress: false });

test('HF_ENDPOINT sends every request to the mirror, and HF_TOKEN wins over the token file', async (t) => {
  const hub = await startFakeHub(TINY_REPOSITORY);
  t.after(() => hub.stop());
  const cases = [
    { token: undefined, file: 'file-token\n', authorization: 'Bearer file-token' },
    { token: ' env-token\n', file: 'file-token\n', authorization: 'Bearer env-token' },
    { token: '   ', file: 'file-token\n', authorization: 'Bearer file-token' },
    { token: undefined, file: undefined, authorization: undefined },
  ];
  for (const c of cases) {
    const cacheDir = freshCache(c.file);
    const vesk = await withEnvironment({ HF_ENDPOINT: `${hub.endpoint}/`, HF_TOKEN: c.token }, () => construct(cacheDir));
    assert.ok(vesk.queryEmbed(['wing flow'])[0].indices.length > 0);
    const requests = await hub.takeRequests();
    // Metadata then download, for each file in construction order.
    assert.deepEqual(requests.map((r) => r.url),
      FILES.flatMap((f) => [`/Talvix/wordscore_encoder/resolve/main/${f}`, `/Talvix/wordscore_encoder/resolve/main/${f}`]));
    for (const r of requests) assert.equal(r.headers.authorization, c.authorization, JSON.stringify(c));
    const snapshot = path.join(cacheDir, 'models--Talvix--wordscore_encoder', 'snapshots', COMMIT);
    assert.deepEqual(fs.readdirSync(snapshot).sort(), [...FILES].sort());
  }
});

test('HF_HUB_OFFLINE serves the cache and fails a missing file without any request', async (t) => {
  const hub = await startFakeHub(TINY_REPOSITORY);
  t.after(() => hub.stop());
  for (const offline of ['1', 'true', 'YES', 'on']) {
    const env = { HF_ENDPOINT: hub.endpoint, HF_HUB_OFFLINE: offline };
    const cached = await withEnvironment(env, () => construct(tinyModelCache()));
    assert.ok(cached.embed(['wing flow'])[0].indices.length > 0);

    const empty = freshCache();
    await withEnvironment(env, () => assert.throws(() => construct(empty), (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.code, 'GenericFailure');
      assert.equal(error.message, 'Failed to retrieve model file: model.onnx');
      assert.ok(error.cause instanceof Error);
      // The cause names the folder looked in and what fills it; the message stays as it was.
      assert.equal(error.cause.message, 'File model.onnx is not cached and offline mode is on (HF_HUB_OFFLINE): ' +
        `the cache folder ${empty} has no copy; install the model there with 'vesk model install <folder> ` +
        `--cache-dir ${empty}', or unset HF_HUB_OFFLINE to download it`);
      return true;
    }));
    assert.equal(fs.existsSync(empty), false);
  }
  assert.deepEqual(await hub.takeRequests(), []);

  // Any other value is online.
  const online = freshCache();
  await withEnvironment({ HF_ENDPOINT: hub.endpoint, HF_HUB_OFFLINE: '0' }, () => construct(online));
  assert.equal((await hub.takeRequests()).length, 2 * FILES.length);
});

test('without cacheDir the cache is HF_HUB_CACHE, else $HF_HOME/hub, else .vesk_cache', async () => {
  const hubCache = tinyModelCache();
  const home = makeTempDir('vesk-home-');
  fs.symlinkSync(hubCache, path.join(home, 'hub'));
  const offline = { HF_HUB_OFFLINE: '1', HF_ENDPOINT: 'http://127.0.0.1:9' };
  const expected = construct(hubCache).queryEmbed(['wing flow']);
  for (const env of [{ HF_HUB_CACHE: hubCache, HF_HOME: freshCache() }, { HF_HOME: home }, { HF_HUB_CACHE: '', HF_HOME: home }]) {
    const vesk = await withEnvironment({ ...offline, ...env }, () => new Vesk({ showDownloadProgress: false }));
    assert.deepEqual(vesk.queryEmbed(['wing flow']), expected, JSON.stringify(env));
  }
  // cacheDir given wins over both; neither set leaves .vesk_cache in the working directory.
  const empty = freshCache();
  await withEnvironment({ ...offline, HF_HUB_CACHE: hubCache, HF_HOME: home },
    () => assert.throws(() => construct(empty), { message: 'Failed to retrieve model file: model.onnx' }));
  const cwd = process.cwd();
  const work = makeTempDir('vesk-cwd-');
  process.chdir(work);
  try {
    await withEnvironment(offline, () => assert.throws(() => new Vesk({ showDownloadProgress: false }), (error) =>
      error.cause.message.includes(`the cache folder ${path.join(fs.realpathSync(work), '.vesk_cache')} has no copy`)));
  } finally {
    process.chdir(cwd);
  }
});

test('a cacheDir holding U+0000 is refused before anything is written', async () => {
  const folder = makeTempDir('vesk-zero-');
  await withEnvironment({ HF_ENDPOINT: 'http://127.0.0.1:9' }, () => assert.throws(
    () => construct(path.join(folder, 'cache\u0000more')), (error) => {
      assert.equal(error.message, 'Failed to retrieve model file: model.onnx');
      assert.equal(error.cause.message, `Invalid cache folder (it holds U+0000): ${path.join(folder, 'cache')}\\0more`);
      return true;
    }));
  assert.deepEqual(fs.readdirSync(folder), []);
});

test('construction errors carry the hub client\'s error as error.cause', async (t) => {
  const cases = [
    { skip: 'model.onnx', message: 'Failed to retrieve model file: model.onnx' },
    { skip: 'stopwords.txt', message: 'Failed to retrieve model file: stopwords.txt' },
    // The hub client's own message is the error: nothing lies behind it.
    { skip: 'config.json', message: null },
  ];
  for (const c of cases) {
    const hub = await startFakeHub(TINY_REPOSITORY, { skip: [c.skip] });
    t.after(() => hub.stop());
    const hubError = `request error: ${hub.endpoint}/Talvix/wordscore_encoder/resolve/main/${c.skip}: status code 404`;
    await withEnvironment({ HF_ENDPOINT: hub.endpoint }, () => assert.throws(() => construct(freshCache()), (error) => {
      assert.equal(error.code, 'GenericFailure');
      if (c.message === null) {
        assert.equal(error.message, hubError);
        assert.equal('cause' in error, false);
      } else {
        assert.equal(error.message, c.message);
        assert.ok(error.cause instanceof Error);
        assert.equal(error.cause.message, hubError);
        assert.equal(error.cause.code, undefined);
        // As `new Error(message, { cause })` makes it: own, writable, not enumerable.
        const descriptor = Object.getOwnPropertyDescriptor(error, 'cause');
        assert.deepEqual({ ...descriptor, value: undefined },
          { value: undefined, writable: true, enumerable: false, configurable: true });
      }
      return true;
    }));
  }
});
