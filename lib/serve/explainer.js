'use strict';
// Explanations off the service's event loop: one worker thread (lib/serve/explain_worker.js)
// with its own model, started on the first explanation, answering one text at a time.
const path = require('node:path');
const { Worker } = require('node:worker_threads');

class Explainer {
  #options;
  #worker = null;
  #next = 0;
  #waiting = new Map();

  // `options`: what the worker's Vesk is made with ({ cacheDir, alpha, threads }).
  constructor(options) {
    this.#options = options;
  }

  #start() {
    const worker = new Worker(path.join(__dirname, 'explain_worker.js'), { workerData: this.#options });
    worker.unref();
    worker.on('message', ({ id, words, error }) => {
      const call = this.#waiting.get(id);
      if (!call) return;
      this.#waiting.delete(id);
      if (error) call.reject(Object.assign(new Error(error.message), error.code ? { code: error.code } : {}));
      else call.resolve(words);
    });
    const fail = (e) => {
      for (const call of this.#waiting.values()) call.reject(e);
      this.#waiting.clear();
      if (this.#worker === worker) this.#worker = null;
    };
    worker.on('error', fail);
    worker.on('exit', (code) => fail(new Error(`the explain worker stopped (exit code ${code})`)));
    this.#worker = worker;
  }

  // What vesk.explain(text) gives, computed in the worker. An aborted call rejects at once; the
  // worker finishes the text it has and drops the answer.
  explain(text, signal) {
    if (this.#worker === null) this.#start();
    const id = this.#next++;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        this.#waiting.delete(id);
        reject(signal.reason);
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      const done = (f) => (value) => {
        signal?.removeEventListener('abort', onAbort);
        f(value);
      };
      this.#waiting.set(id, { resolve: done(resolve), reject: done(reject) });
      this.#worker.postMessage({ id, text });
    });
  }

  async close() {
    if (this.#worker) await this.#worker.terminate();
    this.#worker = null;
  }
}

module.exports = { Explainer };
