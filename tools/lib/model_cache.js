'use strict';
// Makes sure the locally built model repository is laid into a cache directory,
// so that `new Vesk({cacheDir})` constructs offline.
const fs = require('node:fs');
const path = require('node:path');
const { installRepository } = require('../../lib/cli/model.js');

const ROOT = path.resolve(__dirname, '../..');
const REPOSITORY = path.join(ROOT, '.models', 'wordscore_encoder');
const FILES = ['model.onnx', 'tokenizer.json', 'config.json', 'special_tokens_map.json', 'tokenizer_config.json', 'stopwords.txt'];

function ensureModelCache(cacheDir = path.join(ROOT, '.vesk_cache'), repository = REPOSITORY) {
  for (const f of FILES) {
    if (!fs.existsSync(path.join(repository, f))) {
      throw new Error(`The model repository is not built (${path.join(repository, f)} is missing): run bash tools/setup.sh`);
    }
  }
  installRepository(repository, cacheDir);
  return cacheDir;
}

module.exports = { ensureModelCache, ROOT, REPOSITORY };
