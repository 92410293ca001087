'use strict';
// A worker thread that answers `explain` with its own Vesk, so that the model's run for an
// explanation (as long as an embedding's) does not hold the service's event loop.
const { parentPort, workerData } = require('node:worker_threads');
const path = require('node:path');

const { Vesk } = require(path.join(__dirname, '..', '..', 'index.js'));
let vesk = null;

parentPort.on('message', ({ id, text }) => {
  try {
    if (vesk === null) vesk = new Vesk({ ...workerData, showDownloadProgress: false });
    parentPort.postMessage({ id, words: vesk.explain(text) });
  } catch (e) {
    parentPort.postMessage({ id, error: { message: e?.message ?? String(e), code: e?.code } });
  }
});
