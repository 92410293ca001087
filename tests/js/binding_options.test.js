'use strict';
// Reading the constructor's options: every failure of a field, the order in which the
// fields are read, and exceptions raised by script code while they are read. All of
// these fail before any model file is touched.
const test = require('node:test');
const assert = require('assert/strict');

const { spawnSync } = require('child_process');

const { Vesk } = require('../..');
const { REPO_ROOT, tinyModelCache } = require('./helpers/model_cache');
const { assertVeskError, thrownBy } = require('./helpers/vesk_assert');

const anonymous = [() => {}][0];
function f() {}
const nulName = Object.defineProperty(function () {}, 'name', { value: 'a\u0000b' });

test('a field of the wrong type fails with its status and the field suffix', () => {
  const alpha = (description) => `Failed to convert napi value ${description} into f64 on JsVeskOptions.alpha`;
  const cacheDir = (description) =>
    `Failed to convert JavaScript value \`${description}\` into String on JsVeskOptions.cacheDir`;
  const progress = 'Failed to convert napi value into bool on JsVeskOptions.showDownloadProgress';
  const threads = (description) => `Failed to convert napi value ${description} into f64 on JsVeskOptions.threads`;
  const count = (description) =>
    `Expected a positive integer thread count up to 256, got \`${description}\` on JsVeskOptions.threads`;
  const rows = [
    [{ alpha: null }, 'NumberExpected', alpha('Null')],
    [{ alpha: true }, 'NumberExpected', alpha('Boolean true ')],
    [{ alpha: 'x' }, 'NumberExpected', alpha('String')],
    [{ alpha: '0.5' }, 'NumberExpected', alpha('String')],
    [{ alpha: new Number(5) }, 'NumberExpected', alpha('Object 5')],
    [{ alpha: [1, 2] }, 'NumberExpected', alpha('Object [1,2]')],
    [{ alpha: Symbol('s') }, 'NumberExpected', alpha('Symbol')],
    [{ alpha: 5n }, 'NumberExpected', alpha('Unknown')],
    [{ alpha: f }, 'NumberExpected', alpha('function f(..) ')],
    [{ cacheDir: 5 }, 'StringExpected', cacheDir('Number 5 ')],
    [{ cacheDir: -0.25 }, 'StringExpected', cacheDir('Number -0.25 ')],
    [{ cacheDir: NaN }, 'StringExpected', cacheDir('Number NaN ')],
    [{ cacheDir: false }, 'StringExpected', cacheDir('Boolean false ')],
    [{ cacheDir: null }, 'StringExpected', cacheDir('Null')],
    [{ cacheDir: { a: 1 } }, 'StringExpected', cacheDir('Object {"a":1}')],
    [{ cacheDir: Object.create(null) }, 'StringExpected', cacheDir('Object {}')],
    [{ cacheDir: new String('dir') }, 'StringExpected', cacheDir('Object "dir"')],
    [{ cacheDir: { toJSON: () => undefined } }, 'StringExpected', cacheDir('Object undefined')],
    [{ cacheDir: f }, 'StringExpected', cacheDir('function f(..) ')],
    [{ cacheDir: anonymous }, 'StringExpected', cacheDir('function anonymous(..) ')],
    [{ cacheDir: class Named {} }, 'StringExpected', cacheDir('function Named(..) ')],
    [{ cacheDir: nulName }, 'StringExpected', cacheDir('function a\u0000b(..) ')],
    [{ showDownloadProgress: 1 }, 'BooleanExpected', progress],
    [{ showDownloadProgress: null }, 'BooleanExpected', progress],
    [{ showDownloadProgress: 'true' }, 'BooleanExpected', progress],
    [{ showDownloadProgress: new Boolean(true) }, 'BooleanExpected', progress],
    [{ threads: null }, 'NumberExpected', threads('Null')],
    [{ threads: '2' }, 'NumberExpected', threads('String')],
    [{ threads: 2n }, 'NumberExpected', threads('Unknown')],
    [{ threads: new Number(2) }, 'NumberExpected', threads('Object 2')],
    [{ threads: 0 }, 'InvalidArg', count('Number 0 ')],
    [{ threads: -0 }, 'InvalidArg', count('Number 0 ')],
    [{ threads: -4 }, 'InvalidArg', count('Number -4 ')],
    [{ threads: 1.5 }, 'InvalidArg', count('Number 1.5 ')],
    [{ threads: 1 + 2 ** -52 }, 'InvalidArg', count('Number 1.0000000000000002 ')],
    [{ threads: NaN }, 'InvalidArg', count('Number NaN ')],
    [{ threads: Infinity }, 'InvalidArg', count('Number Infinity ')],
    [{ threads: 257 }, 'InvalidArg', count('Number 257 ')],
    [{ threads: 1000 }, 'InvalidArg', count('Number 1000 ')],
    [{ threads: 100000 }, 'InvalidArg', count('Number 100000 ')],
    [{ threads: 2 ** 31 }, 'InvalidArg', count('Number 2147483648 ')],
    [{ threads: 2 ** 32 + 1 }, 'InvalidArg', count('Number 4294967297 ')],
  ];
  for (const [options, code, message] of rows) {
    assertVeskError(() => new Vesk(options), code, message);
  }
});

test('the message of a failure keeps a zero byte and the two spaces after a boolean', () => {
  const error = thrownBy(() => new Vesk({ cacheDir: nulName }));
  assert.equal(error.message.indexOf('\u0000'), 'Failed to convert JavaScript value `function a'.length);
  assert.ok(thrownBy(() => new Vesk({ alpha: true })).message.includes('true  into'));
});

test('fields are read in order and the first failure ends the reading', () => {
  const rows = [
    [{ alpha: null, cacheDir: 5, showDownloadProgress: 1 }, ['alpha'], 'NumberExpected'],
    [{ alpha: 1, cacheDir: 5, showDownloadProgress: 1 }, ['alpha', 'cacheDir'], 'StringExpected'],
    [{ alpha: undefined, cacheDir: undefined, showDownloadProgress: 1 },
      ['alpha', 'cacheDir', 'showDownloadProgress'], 'BooleanExpected'],
    [{ alpha: NaN, cacheDir: '', showDownloadProgress: 0, threads: 0 },
      ['alpha', 'cacheDir', 'showDownloadProgress'], 'BooleanExpected'],
    [{ alpha: 1, cacheDir: undefined, showDownloadProgress: true, threads: 0 },
      ['alpha', 'cacheDir', 'showDownloadProgress', 'threads'], 'InvalidArg'],
  ];
  for (const [target, expectedReads, code] of rows) {
    const reads = [];
    const options = new Proxy(target, {
      get(object, key) {
        reads.push(key);
        return object[key];
      },
    });
    assert.equal(thrownBy(() => new Vesk(options)).code, code);
    assert.deepEqual(reads, expectedReads);
  }
});

test('an exception raised while the options are read reaches the caller unchanged', () => {
  const cycle = { name: 'loop' };
  cycle.self = cycle;
  const make = (error) => [
    ['alpha getter', { get alpha() { throw error; } }],
    ['cacheDir getter', { alpha: 1, get cacheDir() { throw error; } }],
    ['showDownloadProgress getter', { get showDownloadProgress() { throw error; } }],
    ['threads getter', { get threads() { throw error; } }],
    ['toJSON of a wrong threads', { threads: { toJSON() { throw error; } } }],
    ['proxy trap', new Proxy({}, { get() { throw error; } })],
    ['toJSON of a wrong alpha', { alpha: { toJSON() { throw error; } } }],
    ['toJSON of a wrong cacheDir', { cacheDir: { toJSON() { throw error; } } }],
    ['name getter of a function', { cacheDir: Object.defineProperty(function () {}, 'name', { get() { throw error; } }) }],
    ['toJSON through a proxy', { cacheDir: new Proxy({}, { get() { throw error; } }) }],
  ];
  for (const error of [new RangeError('out of range'), { plain: 'object' }, 'a string', 42]) {
    for (const [what, options] of make(error)) {
      const thrown = thrownBy(() => new Vesk(options));
      assert.equal(thrown, error, what);
      if (typeof thrown === 'object') assert.equal(Object.hasOwn(thrown, 'code'), false, what);
    }
  }
  const circular = thrownBy(() => new Vesk({ cacheDir: cycle }));
  assert.ok(circular instanceof TypeError);
  assert.match(circular.message, /circular/i);
  assert.equal(circular.code, undefined);
  const bigint = thrownBy(() => new Vesk({ alpha: { big: 1n } }));
  assert.ok(bigint instanceof TypeError);
  assert.match(bigint.message, /BigInt/);
});

test('a failed reading leaves the class usable for the next one', () => {
  for (let i = 0; i < 3; i++) {
    assertVeskError(() => new Vesk({ alpha: 'x' }), 'NumberExpected',
      'Failed to convert napi value String into f64 on JsVeskOptions.alpha');
    assert.throws(() => new Vesk({ get alpha() { throw new RangeError('again'); } }), RangeError);
  }
});

// Threads that cannot start (each thread's stack reserved from a small address space, in a
// child process) fail the construction instead of ending the process.
test('threads that cannot be started are a construction error', {
  skip: /asan/.test(process.env.LD_PRELOAD ?? '') ? 'the sanitizers reserve more address space than the limit' : false,
}, () => {
  const limited = (script) => spawnSync('bash', ['-c', 'ulimit -v 40000000 && ulimit -s 1000000 && exec "$0" -e "$1" "$2"',
    process.execPath, script, tinyModelCache()], { encoding: 'utf8' });
  if (limited('').status !== 0) return; // Node.js itself cannot start under the limit here
  const child = limited(`
    const { Vesk } = require(${JSON.stringify(REPO_ROOT)});
    const options = { cacheDir: process.argv[1], showDownloadProgress: false };
    try { new Vesk({ ...options, threads: 64 }); console.log('constructed'); } catch (e) { console.log(e.code, e.message); }
    console.log(new Vesk({ ...options, threads: 1 }).embed(['wing']).length);`);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'GenericFailure Failed to start 64 inference threads: Resource temporarily unavailable\n1\n');
});
