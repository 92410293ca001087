'use strict';
// The Promise methods of Vesk: every prototype method whose name ends in "Async". The
// native method of that name reads `this` and the texts, exactly as the synchronous
// methods do, and returns the call, not started yet (src/binding/async_call.h); here the
// options are read, in this order: options.signal (undefined or null options mean none),
// the signal's `aborted` (and its `reason` when aborted, which rejects at once without
// running anything), options.onProgress. A signal that aborts later cancels the call and
// rejects it at once with its reason. Every failure rejects; nothing is thrown.

function vesKError(code, message) {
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
  if (!isSignal) throw vesKError('InvalidArg', 'Given options.signal is not an AbortSignal');
  return signal;
}

function readOnProgress(options) {
  if (options === undefined || options === null) return undefined;
  const onProgress = options.onProgress;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw vesKError('InvalidArg', 'Given options.onProgress is not a function');
  }
  return onProgress;
}

function run(call, signal, onProgress, resolve, reject) {
  const onAbort = () => {
    call.cancel();
    try {
      reject(abortReason(signal));
    } catch (error) {
      reject(error);
    }
  };
  signal.addEventListener('abort', onAbort);
  const stopListening = () => {
    try {
      signal.removeEventListener('abort', onAbort);
    } catch {
      // whatever the signal throws concerns nobody now
    }
  };
  let started;
  try {
    started = call.start(onProgress);
  } catch (error) {
    stopListening();
    throw error;
  }
  started.then((value) => { stopListening(); resolve(value); }, (error) => { stopListening(); reject(error); });
}

function promiseMethod(name, prepare) {
  return {
    [name](texts, options) {
      return new Promise((resolve, reject) => {
        const call = prepare.call(this, texts);
        const signal = readSignal(options);
        if (signal !== undefined) {
          const aborted = signal.aborted;
          if (typeof aborted !== 'boolean') throw vesKError('BooleanExpected', '');
          if (aborted) throw abortReason(signal);
        }
        const onProgress = readOnProgress(options);
        if (signal === undefined) resolve(call.start(onProgress));
        else run(call, signal, onProgress, resolve, reject);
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
