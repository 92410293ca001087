'use strict';
// Loading the module: what it exports, the shape of the class, its single exported
// native symbol, and the class each environment gets for itself.
const test = require('node:test');
const assert = require('assert/strict');
const path = require('path');
const { execFileSync } = require('child_process');
const { Worker } = require('worker_threads');

const { REPO_ROOT } = require('./helpers/model_cache');

const vesk = require(REPO_ROOT);
const { Vesk } = vesk;

test('the package exports the class Vesk and openIndex, nothing else', () => {
  assert.deepEqual(Object.keys(vesk), ['Vesk', 'openIndex']);
  assert.equal(typeof vesk.openIndex, 'function');
  assert.equal(typeof Vesk, 'function');
  assert.equal(Vesk.name, 'Vesk');
  assert.equal(require(path.join(REPO_ROOT, 'index.js')).Vesk, Vesk);
});

test('embed and queryEmbed are writable, enumerable, configurable prototype methods', () => {
  assert.deepEqual(Object.keys(Vesk.prototype), ['embed', 'queryEmbed']);
  for (const name of ['embed', 'queryEmbed']) {
    const descriptor = Object.getOwnPropertyDescriptor(Vesk.prototype, name);
    assert.deepEqual({ ...descriptor, value: typeof descriptor.value },
      { value: 'function', writable: true, enumerable: true, configurable: true });
    assert.equal(descriptor.value.name, name);
    assert.equal(Object.hasOwn(Vesk, name), false, 'not static');
  }
  assert.equal(Vesk.prototype.constructor, Vesk);
});

test('each environment gets its own class, whose methods can be replaced or deleted', async () => {
  const code = `
    const { parentPort } = require('worker_threads');
    const { Vesk } = require(${JSON.stringify(REPO_ROOT)});
    const replacement = () => 'replaced';
    Vesk.prototype.embed = replacement;
    delete Vesk.prototype.queryEmbed;
    parentPort.postMessage({
      keys: Object.keys(Vesk.prototype),
      replaced: Vesk.prototype.embed === replacement,
      hasQueryEmbed: 'queryEmbed' in Vesk.prototype,
    });`;
  const message = await new Promise((resolve, reject) => {
    const worker = new Worker(code, { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(message, { keys: ['embed'], replaced: true, hasQueryEmbed: false });
  assert.deepEqual(Object.keys(Vesk.prototype), ['embed', 'queryEmbed']);
  assert.equal(Vesk.prototype.embed.name, 'embed');
});

test('napi_register_module_v1 is the only symbol the native module exports', (t) => {
  let output;
  try {
    output = execFileSync('nm', ['-D', '--defined-only', path.join(REPO_ROOT, 'build', 'bin', 'vesk.node')],
      { encoding: 'utf8' });
  } catch (error) {
    if (error.code === 'ENOENT') return t.skip('nm is not installed');
    throw error;
  }
  const symbols = output.trim().split('\n').map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(symbols, ['napi_register_module_v1']);
});

test('Vesk called without new throws the TypeError of a class and wraps nothing', () => {
  const message = "Class constructor Vesk cannot be invoked without 'new'";
  for (const call of [() => Vesk(), () => Vesk({ alpha: null }), () => Vesk.call({}), () => Reflect.apply(Vesk, globalThis, [])]) {
    assert.throws(call, (e) => e instanceof TypeError && e.message === message && e.code === undefined);
  }
  // The global object got no model: a method called on it fails as on any foreign object.
  assert.throws(() => Vesk.prototype.embed.call(globalThis, ['x']), { code: 'InvalidArg' });
});
