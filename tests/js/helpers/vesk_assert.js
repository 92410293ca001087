'use strict';
// Assertions shared by the binding tests.
const assert = require('assert/strict');

// Calls `fn` and returns what it threw; fails when it returns normally.
function thrownBy(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected an exception');
}

// `fn` throws a plain Error (not a subclass) with exactly this code and message.
function assertVeskError(fn, code, message) {
  const error = thrownBy(fn);
  assert.ok(error instanceof Error, `not an Error: ${String(error)}`);
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.code, code);
  assert.equal(error.message, message);
  return error;
}

// What the Promise that `fn` returns rejects with; fails when `fn` throws instead or the
// Promise resolves.
async function rejectionOf(fn) {
  let promise;
  try {
    promise = fn();
  } catch (error) {
    assert.fail(`threw synchronously instead of rejecting: ${String(error)}`);
  }
  assert.ok(promise instanceof Promise, 'not a Promise');
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

// The Promise of `fn` rejects with a plain Error with exactly this code and message.
async function assertRejectsVeskError(fn, code, message) {
  const error = await rejectionOf(fn);
  assert.ok(error instanceof Error, `not an Error: ${String(error)}`);
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.code, code);
  assert.equal(error.message, message);
  return error;
}

// The entries of one result as [index, value] pairs sorted by index, for comparing
// results whose entry order is not defined.
function sortedEntries(embedding) {
  assert.equal(embedding.indices.length, embedding.values.length);
  return embedding.indices.map((index, k) => [index, embedding.values[k]]).sort((a, b) => a[0] - b[0]);
}

// Checks the shape every result must have: an Array of plain objects with the own
// keys indices then values, each an Array (not a typed array) of the same length.
function assertResultShape(result, count) {
  assert.ok(Array.isArray(result));
  assert.equal(result.length, count);
  for (const embedding of result) {
    assert.equal(Object.getPrototypeOf(embedding), Object.prototype);
    assert.deepEqual(Object.keys(embedding), ['indices', 'values']);
    assert.ok(Array.isArray(embedding.indices) && Array.isArray(embedding.values));
    assert.equal(embedding.indices.length, embedding.values.length);
    for (const index of embedding.indices) assert.ok(Number.isInteger(index) && index === (index | 0));
    for (const value of embedding.values) assert.equal(Math.fround(value), value);
    assert.equal(new Set(embedding.indices).size, embedding.indices.length);
  }
}

module.exports = { thrownBy, assertVeskError, rejectionOf, assertRejectsVeskError, sortedEntries, assertResultShape };
