'use strict';
// The Promise methods of Vesk: every prototype method whose name ends in "Async". The
// native method of that name reads `this` and the texts, exactly as the synchronous
// methods do, and returns the call, not started yet (src/binding/async_call.h); here the
// options are read, in this order: options.signal (undefined or null options mean none),
// the signal's `aborted` (and its `reason` when aborted, which rejects at once without
// running anything), options.onProgress. Every failure rejects; nothing is thrown.

function veskError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// The signal's reason, or an Error named "AbortError" when it has none.
function abortReason(signal) {
  const reason = signal.reason;
  if (reason !== undefined) return reason;
  const error = new Error('This operation was aborted');
  error.name = 'AbortError';
  return error;
}

function readSignal(options) {
  if (options === undefined || options === null) return undefined;
  const signal = options.signal;
  if (signal === undefined) return undefined;
  // The class the global object holds at the time of the call.
  const AbortSignalClass = globalThis.AbortSignal;
  const isSignal = typeof AbortSignalClass === 'function' && typeof signal === 'object' && signal !== null &&
    signal instanceof AbortSignalClass;
  if (!isSignal) throw veskError('InvalidArg', 'Given options.signal is not an AbortSignal');
  return signal;
}

function readOnProgress(options) {
  if (options === undefined || options === null) return undefined;
  const onProgress = options.onProgress;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw veskError('InvalidArg', 'Given options.onProgress is not a function');
  }
  return onProgress;
}

// Starts `call` and settles the caller's Promise with its outcome, or at once, cancelling
// the call, with the signal's reason when it aborts or with what onProgress throws. Reports
// after that are dropped; the abort listener lives until the Promise settles.
function start(call, signal, onProgress, resolve, reject) {
  let settled = false;
  const onAbort = () => {
    let reason;
    try {
      reason = abortReason(signal);
    } catch (error) {
      reason = error;
    }
    stop(reason);
  };
  const settle = (finish, value) => {
    if (settled) return;
    settled = true;
    if (signal !== undefined) {
      try {
        signal.removeEventListener('abort', onAbort);
      } catch {
        // whatever the signal throws concerns nobody now
      }
    }
    finish(value);
  };
  const stop = (error) => {
    call.cancel();
    settle(reject, error);
  };
  const report = onProgress && ((done, total) => {
    if (settled) return;
    try {
      onProgress({ done, total });
    } catch (error) {
      stop(error);
    }
  });
  if (signal !== undefined) signal.addEventListener('abort', onAbort);
  try {
    call.start(report).then((value) => settle(resolve, value), (error) => settle(reject, error));
  } catch (error) {
    settle(reject, error);
  }
}

function promiseMethod(name, prepare) {
  return {
    [name](texts, options) {
      return new Promise((resolve, reject) => {
        const call = prepare.call(this, texts);
        const signal = readSignal(options);
        if (signal !== undefined) {
          const aborted = signal.aborted;
          if (typeof aborted !== 'boolean') throw veskError('BooleanExpected', '');
          if (aborted) throw abortReason(signal);
        }
        start(call, signal, readOnProgress(options), resolve, reject);
      });
    },
  }[name];
}

// Puts the Promise methods on `Vesk.prototype` in place of their native halves.
function addPromiseMethods(Vesk) {
  const prototype = Vesk.prototype;
  for (const name of Object.getOwnPropertyNames(prototype)) {
    if (!name.endsWith('Async')) continue;
    const descriptor = Object.getOwnPropertyDescriptor(prototype, name);
    Object.defineProperty(prototype, name, { ...descriptor, value: promiseMethod(name, descriptor.value) });
  }
  return Vesk;
}

module.exports = { addPromiseMethods };
