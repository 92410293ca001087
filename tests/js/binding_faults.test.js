'use strict';
// Failure paths that no script can provoke, through the test build of the module
// (build/bin/vesk_faults.node), whose Node-API and scoring calls fail on demand: the
// environment variable VESK_FAULT names "<function>:<n-th call>:<status or kind>".
const test = require('node:test');
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const { REPO_ROOT, tinyModelCache } = require('./helpers/model_cache');
const { assertVeskError, assertRejectsVeskError, thrownBy } = require('./helpers/vesk_assert');

const { addPromiseMethods } = require(path.join(REPO_ROOT, 'lib', 'native', 'promise_methods.js'));

const FAULTS_MODULE = path.join(REPO_ROOT, 'build', 'bin', 'vesk_faults.node');
const skip = fs.existsSync(FAULTS_MODULE) ? false : 'the test build of the module was not built';

const STATUS_NAMES = ['Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException', 'Cancelled',
  'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing', 'BigintExpected',
  'DateExpected', 'ArrayBufferExpected', 'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed'];
const S = Object.fromEntries(STATUS_NAMES.map((name, number) => [name, number]));

let arming = 0;
// Runs `fn` with the faults of `spec` armed. A fresh no-op item makes every arming
// distinct, so call counts always start from zero.
function withFault(spec, fn) {
  process.env.VESK_FAULT = `${spec},arming:${++arming}:0`;
  try {
    return fn();
  } finally {
    delete process.env.VESK_FAULT;
  }
}

// The same for an asynchronous `fn`: the faults stay armed until its Promise settles, since
// the Promise methods reach scoring on a pool thread.
async function withFaultAsync(spec, fn) {
  process.env.VESK_FAULT = `${spec},arming:${++arming}:0`;
  try {
    return await fn();
  } finally {
    delete process.env.VESK_FAULT;
  }
}

const Vesk = skip ? null : addPromiseMethods(require(FAULTS_MODULE).Vesk);
const cacheDir = skip ? '' : tinyModelCache();
const options = { cacheDir, showDownloadProgress: false };
const vesk = skip ? null : new Vesk(options);

test('every status reaches JavaScript under its name', { skip }, () => {
  for (const status of [...STATUS_NAMES.keys(), 23, 24, 31]) {
    if (status === S.Ok || status === S.PendingException) continue;
    const name = STATUS_NAMES[status] ?? 'Unknown';
    withFault(`napi_get_cb_info:1:${status}`, () =>
      assertVeskError(() => vesk.queryEmbed(['cat']), name, 'Failed to initialize napi function call.'));
  }
});

test('a PendingException status with nothing pending throws nothing', { skip }, () => {
  assert.equal(withFault(`napi_get_cb_info:1:${S.PendingException}`, () => vesk.queryEmbed(['cat'])), undefined);
  // The constructor then returns `this` without a model, which the methods refuse.
  const bare = withFault(`napi_get_cb_info:1:${S.PendingException}`, () => new Vesk(options));
  assert.ok(bare instanceof Vesk);
  assertVeskError(() => bare.embed(['cat']), 'InvalidArg',
    'Failed to unwrap exclusive reference of `JsVesk` type from napi value');
});

test('constructor failures carry the failing call\'s status and message', { skip }, () => {
  const f = function f() {};
  const rows = [
    [options, `napi_get_cb_info:1:${S.GenericFailure}`, 'GenericFailure', 'Failed to initialize napi function call.'],
    [options, `napi_typeof:1:${S.InvalidArg}`, 'InvalidArg', 'Failed to convert napi value into Option<JsVeskOptions>'],
    [options, `napi_get_named_property:1:${S.ObjectExpected}`, 'ObjectExpected',
      'Failed to get property with field `alpha` on JsVeskOptions.alpha'],
    [options, `napi_typeof:2:${S.GenericFailure}`, 'GenericFailure', ' on JsVeskOptions.alpha'],
    [{ ...options, alpha: 1 }, `napi_get_value_double:1:${S.NumberExpected}`, 'NumberExpected',
      'Failed to convert napi value Number 1  into f64 on JsVeskOptions.alpha'],
    [options, `napi_get_named_property:2:${S.NameExpected}`, 'NameExpected',
      'Failed to get property with field `cacheDir` on JsVeskOptions.cacheDir'],
    [options, `napi_typeof:3:${S.Closing}`, 'Closing', ' on JsVeskOptions.cacheDir'],
    [options, `napi_get_value_string_utf8:2:${S.StringExpected}`, 'StringExpected',
      'Failed to convert napi `String` into String on JsVeskOptions.cacheDir'],
    [options, `napi_get_named_property:3:${S.FunctionExpected}`, 'FunctionExpected',
      'Failed to get property with field `showDownloadProgress` on JsVeskOptions.showDownloadProgress'],
    [options, `napi_typeof:4:${S.QueueFull}`, 'QueueFull', ' on JsVeskOptions.showDownloadProgress'],
    [options, `napi_get_value_bool:1:${S.BooleanExpected}`, 'BooleanExpected',
      'Failed to convert napi value into bool on JsVeskOptions.showDownloadProgress'],
    [options, `napi_wrap:1:${S.InvalidArg}`, 'InvalidArg', 'Failed to initialize class `constructor`'],
    [options, `napi_wrap:1:${S.ObjectExpected}`, 'ObjectExpected', 'Failed to initialize class `constructor`'],
    // A failure while the wrong value is described replaces the conversion error.
    [{ cacheDir: 5 }, `napi_typeof:4:${S.GenericFailure}`, 'GenericFailure', ' on JsVeskOptions.cacheDir'],
    [{ cacheDir: 5 }, `napi_coerce_to_string:1:${S.ArrayExpected}`, 'ArrayExpected', ' on JsVeskOptions.cacheDir'],
    [{ cacheDir: 5 }, `napi_get_value_string_utf8:2:${S.StringExpected}`, 'StringExpected', ' on JsVeskOptions.cacheDir'],
    [{ cacheDir: { a: 1 } }, `napi_get_global:1:${S.GenericFailure}`, 'GenericFailure', ' on JsVeskOptions.cacheDir'],
    [{ cacheDir: { a: 1 } }, `napi_call_function:1:${S.FunctionExpected}`, 'FunctionExpected', ' on JsVeskOptions.cacheDir'],
    [{ cacheDir: f }, `napi_get_named_property:3:${S.InvalidArg}`, 'InvalidArg', ' on JsVeskOptions.cacheDir'],
    [{ alpha: null }, `napi_typeof:3:${S.Cancelled}`, 'Cancelled', ' on JsVeskOptions.alpha'],
  ];
  for (const [given, spec, code, message] of rows) {
    withFault(spec, () => assertVeskError(() => new Vesk(given), code, message));
  }
});

test('the constructor completes the options with the defaults and rounds alpha to a float', { skip }, () => {
  // The armed build_model fails with a message that spells out the options it received.
  const spelled = ({ alpha = '0.5', cacheDir: dir = '.vesk_cache', progress = 'true', threads = 0 } = {}) =>
    `alpha=${alpha} cache_dir=${dir} show_download_progress=${progress} threads=${threads}`;
  const rows = [
    [[], spelled()],
    [[undefined], spelled()],
    [[null], spelled()],
    [[42], spelled()],
    [['x'], spelled()],
    [[{}], spelled()],
    [[{ alpha: undefined, cacheDir: undefined, showDownloadProgress: undefined }], spelled()],
    [[{ alpha: 0.1 }], spelled({ alpha: '0.100000001' })],
    [[{ alpha: 1 - 2 ** -26 }], spelled({ alpha: '1' })],
    [[{ alpha: 1e300 }], spelled({ alpha: 'inf' })],
    [[{ alpha: -1e300 }], spelled({ alpha: '-inf' })],
    [[{ alpha: -Infinity }], spelled({ alpha: '-inf' })],
    // Beyond the largest float but nearer to it than to 2^128, as Math.fround rounds.
    [[{ alpha: 2 ** 128 - 2 ** 103 - 2 ** 75 }], spelled({ alpha: '3.40282347e+38' })],
    [[{ alpha: -(2 ** 128 - 2 ** 103 - 2 ** 75) }], spelled({ alpha: '-3.40282347e+38' })],
    [[{ alpha: 2 ** 128 - 2 ** 103 }], spelled({ alpha: 'inf' })],
    [[{ alpha: 1e-300 }], spelled({ alpha: '0' })],
    [[{ alpha: 2 ** -149 }], spelled({ alpha: '1.40129846e-45' })],
    [[{ alpha: -0 }], spelled({ alpha: '-0' })],
    [[{ alpha: NaN }], spelled({ alpha: 'nan' })],
    [[{ cacheDir: 'dir\u0000tail' }], spelled({ cacheDir: 'dir\u0000tail' })],
    [[{ cacheDir: '' }], spelled({ cacheDir: '' })],
    [[{ cacheDir: 'naïve/東京 😀' }], spelled({ cacheDir: 'naïve/東京 😀' })],
    [[{ showDownloadProgress: false }], spelled({ progress: 'false' })],
    [[{ threads: 1 }], spelled({ threads: 1 })],
    [[{ threads: 256 }], spelled({ threads: 256 })],
  ];
  for (const [args, message] of rows) {
    withFault('build_model:1:echo', () => assertVeskError(() => new Vesk(...args), 'GenericFailure', message));
  }
});

test('bytes that are not UTF-8 fail with InvalidArg', { skip }, () => {
  const spoiled = 'napi_get_value_string_utf8:2:invalid';
  withFault(spoiled, () => assertVeskError(() => new Vesk({ cacheDir: 'dir' }), 'InvalidArg',
    'Failed to read utf8 string, invalid byte sequence at offset 0 on JsVeskOptions.cacheDir'));
  for (const method of ['embed', 'queryEmbed']) {
    withFault(spoiled, () => assertVeskError(() => vesk[method](['cat']), 'InvalidArg',
      'Failed to read utf8 string, invalid byte sequence at offset 0'));
  }
});

test('a thrown value that cannot be referenced is still the one the caller receives', { skip }, () => {
  for (const error of [new RangeError('kept'), 'a string', 7]) {
    const given = { cacheDir: { toJSON() { throw error; } } };
    assert.equal(withFault(`napi_create_reference:1:${S.InvalidArg}`, () => thrownBy(() => new Vesk(given))), error);
  }
});

test('method failures carry the failing call\'s status and message, thrown or rejected', { skip }, async () => {
  const rows = [
    [['cat'], `napi_get_cb_info:1:${S.GenericFailure}`, 'GenericFailure', 'Failed to initialize napi function call.'],
    [['cat'], `napi_unwrap:1:${S.InvalidArg}`, 'InvalidArg',
      'Failed to unwrap exclusive reference of `JsVesk` type from napi value'],
    [['cat'], `napi_is_array:1:${S.ArrayExpected}`, 'ArrayExpected', 'Failed to check given napi value is array'],
    [['cat'], `napi_get_array_length:1:${S.ArrayExpected}`, 'ArrayExpected', 'Failed to get Array length'],
    [['cat', 'dog'], `napi_get_element:2:${S.GenericFailure}`, 'GenericFailure', 'Failed to get element with index `1`'],
    [['cat'], `napi_get_value_string_utf8:2:${S.StringExpected}`, 'StringExpected',
      'Failed to convert JavaScript value `String` into String'],
  ];
  for (const method of ['embed', 'queryEmbed', 'termCounts']) {
    for (const [texts, spec, code, message] of rows) {
      withFault(spec, () => assertVeskError(() => vesk[method](texts), code, message));
      await withFaultAsync(spec, () => assertRejectsVeskError(() => vesk[`${method}Async`](texts), code, message));
    }
  }
});

test('the type tags: their failures, and a runtime without them', { skip }, async () => {
  const UNWRAP_FAILED = 'Failed to unwrap exclusive reference of `JsVesk` type from napi value';
  withFault(`napi_type_tag_object:1:${S.InvalidArg}`, () =>
    assertVeskError(() => new Vesk(options), 'InvalidArg', 'Failed to initialize class `constructor`'));
  withFault(`napi_check_object_type_tag:1:${S.ObjectExpected}`, () =>
    assertVeskError(() => vesk.termCounts(['cat']), 'ObjectExpected', UNWRAP_FAILED));
  withFault(`napi_get_version:1:${S.GenericFailure}`, () =>
    assertVeskError(() => vesk.explain('cat'), 'GenericFailure', 'Failed to get the Node-API version'));
  // The Vesk object was tagged at its construction: the call's first tag is the pending call's.
  await withFaultAsync(`napi_type_tag_object:1:${S.GenericFailure}`, () =>
    assertRejectsVeskError(() => vesk.embedAsync(['cat']), 'GenericFailure', 'Failed to create the pending call'));
  // Below Node-API 8 the constructor tags nothing: the original methods work, the newer ones refuse.
  const untagged = withFault('napi_get_version:1:7', () => new Vesk(options));
  assert.deepEqual(untagged.embed(['cat dog']), vesk.embed(['cat dog']));
  const needs = 'This method needs Node-API 8 or newer';
  withFault('napi_get_version:1:7', () => assertVeskError(() => untagged.termCounts(['cat']), 'GenericFailure', needs));
  assertVeskError(() => untagged.explain('cat'), 'InvalidArg', UNWRAP_FAILED);
  await assertRejectsVeskError(() => untagged.queryEmbedAsync(['cat']), 'InvalidArg', UNWRAP_FAILED);
});

test('result conversion writes signed indices and widened floats, and reports each failure', { skip }, async () => {
  // The fixed results: [{7, 2147483648, 0} with {0.5, 0.1f, 1}, an empty embedding].
  const fixed = 'embed_queries:1:fixed';
  const result = withFault(fixed, () => vesk.queryEmbed(['cat']));
  assert.deepEqual(result, [{ indices: [7, -2147483648, 0], values: [0.5, Math.fround(0.1), 1] },
    { indices: [], values: [] }]);
  assert.notEqual(result[0].values[1], 0.1);
  assert.deepEqual(Object.keys(result[0]), ['indices', 'values']);
  const rows = [
    ['napi_create_array_with_length:1', 'Failed to create napi Array'],
    ['napi_create_array_with_length:2', 'Failed to create napi Array'],
    ['napi_create_array_with_length:5', 'Failed to create napi Array'],
    ['napi_create_object:1', ''],
    ['napi_create_object:2', ''],
    ['napi_create_int32:2', 'Failed to convert i32 into napi value'],
    ['napi_create_double:3', 'Failed to convert f64 into napi value'],
    ['napi_set_element:2', 'Failed to set element with index `1`'],
    ['napi_set_element:6', 'Failed to set element with index `2`'],
    ['napi_set_element:7', 'Failed to set element with index `0`'],
    ['napi_set_element:8', 'Failed to set element with index `1`'],
    ['napi_set_named_property:1', 'Failed to set property with field `indices`'],
    ['napi_set_named_property:2', 'Failed to set property with field `values`'],
    ['napi_set_named_property:4', 'Failed to set property with field `values`'],
  ];
  for (const [call, message] of rows) {
    withFault(`${fixed},${call}:${S.GenericFailure}`, () =>
      assertVeskError(() => vesk.queryEmbed(['cat']), 'GenericFailure', message));
  }
  // The Promise methods write their results on the JavaScript thread with the same writer.
  assert.deepEqual(await withFaultAsync(fixed, () => vesk.queryEmbedAsync(['cat'])), result);
  for (const [call, message] of rows.slice(0, 3)) {
    await withFaultAsync(`${fixed},${call}:${S.GenericFailure}`, () =>
      assertRejectsVeskError(() => vesk.queryEmbedAsync(['cat']), 'GenericFailure', message));
  }
});

test('termCounts and explain report each failure of writing their results', { skip }, () => {
  const rows = [
    ['termCounts', 'napi_create_array_with_length:1', 'Failed to create napi Array'],
    ['termCounts', 'napi_create_object:1', ''],
    ['termCounts', 'napi_create_array_with_length:3', 'Failed to create napi Array'],
    ['termCounts', 'napi_create_int32:2', 'Failed to convert i32 into napi value'],
    ['termCounts', 'napi_set_element:2', 'Failed to set element with index `1`'],
    ['termCounts', 'napi_set_named_property:1', 'Failed to set property with field `indices`'],
    ['termCounts', 'napi_set_named_property:2', 'Failed to set property with field `counts`'],
    ['termCounts', 'napi_set_named_property:3', 'Failed to set property with field `length`'],
    ['termCounts', 'napi_set_element:5', 'Failed to set element with index `0`'],
    ['explain', 'napi_create_array_with_length:1', 'Failed to create napi Array'],
    ['explain', 'napi_create_object:1', ''],
    ['explain', 'napi_set_named_property:1', 'Failed to set property with field `word`'],
    ['explain', 'napi_create_array_with_length:2', 'Failed to create napi Array'],
    ['explain', 'napi_set_element:1', 'Failed to set element with index `0`'],
    ['explain', 'napi_set_named_property:2', 'Failed to set property with field `pieces`'],
    ['explain', 'napi_set_named_property:4', 'Failed to set property with field `stem`'],
    ['explain', 'napi_create_int32:1', 'Failed to convert i32 into napi value'],
    ['explain', 'napi_create_double:1', 'Failed to convert f64 into napi value'],
    ['explain', 'napi_set_named_property:6', 'Failed to set property with field `value`'],
    ['explain', 'napi_set_element:2', 'Failed to set element with index `0`'],
  ];
  const argument = { termCounts: ['cat dog'], explain: 'cat' };
  for (const [method, call, message] of rows) {
    withFault(`${call}:${S.GenericFailure}`, () =>
      assertVeskError(() => vesk[method](argument[method]), 'GenericFailure', message));
  }
  withFault('napi_get_value_string_utf8:2:invalid', () => assertVeskError(() => vesk.explain('cat'), 'InvalidArg',
    'Failed to read utf8 string, invalid byte sequence at offset 0'));
  assert.deepEqual(vesk.explain('cat').map((w) => w.word), ['cat']);
});

test('scoring failures and native exceptions become GenericFailure errors, thrown or rejected', { skip }, async () => {
  const rows = [
    ['embed', 'embed_documents:1:fail', 'scoring failed\u0000after the zero'],
    ['queryEmbed', 'embed_queries:1:fail', 'scoring failed\u0000after the zero'],
    ['embed', 'embed_documents:1:bad_alloc', 'Out of memory'],
    ['queryEmbed', 'embed_queries:1:runtime_error', 'scoring threw'],
  ];
  const before = vesk.queryEmbed(['cat dog']);
  for (const [method, spec, message] of rows) {
    withFault(spec, () => assertVeskError(() => vesk[method](['cat']), 'GenericFailure', message));
    await withFaultAsync(spec, () =>
      assertRejectsVeskError(() => vesk[`${method}Async`](['cat']), 'GenericFailure', message));
    assert.deepEqual(vesk.queryEmbed(['cat dog']), before);
  }
});

test('a failed registration throws from require', { skip }, () => {
  const message = 'Failed to register class `Vesk` generate by struct `JsVesk`';
  const rows = [
    [`napi_define_class:1:${S.GenericFailure}`, 'GenericFailure'],
    [`napi_get_named_property:1:${S.ObjectExpected}`, 'ObjectExpected'],
    [`napi_create_function:1:${S.FunctionExpected}`, 'FunctionExpected'],
    [`napi_create_function:2:${S.InvalidArg}`, 'InvalidArg'],
    [`napi_create_function:5:${S.FunctionExpected}`, 'FunctionExpected'], // embedWithTermsAsync
    [`napi_create_function:7:${S.InvalidArg}`, 'InvalidArg'], // explain
    [`napi_create_function:8:${S.InvalidArg}`, 'InvalidArg'], // termCountsAsync, the last of the one table
    [`napi_define_properties:1:${S.ObjectExpected}`, 'ObjectExpected'],
    [`napi_set_named_property:1:${S.NameExpected}`, 'NameExpected'],
  ];
  const script = `try { require(${JSON.stringify(FAULTS_MODULE)}); console.log('{}') } catch (e) {
    console.log(JSON.stringify({ code: e.code, message: e.message, plain: Object.getPrototypeOf(e) === Error.prototype })) }`;
  for (const [spec, code] of rows) {
    const output = execFileSync(process.execPath, ['-e', script], {
      env: { ...process.env, VESK_FAULT: spec }, encoding: 'utf8',
    });
    assert.deepEqual(JSON.parse(output), { code, message, plain: true }, spec);
  }
});
