'use strict';
// Preloaded (node --require) by tools/test_sanitized.sh: every native module that the
// tests load from build/bin is loaded from the sanitizer build's bin folder instead
// (VESK_SANITIZED_BUILD_DIR, default build-asan). Loaded in worker threads and child
// processes too, since the script passes it through NODE_OPTIONS.
const path = require('path');

const root = path.resolve(__dirname, '..', '..', '..');
const from = path.join(root, 'build', 'bin') + path.sep;
const to = path.join(root, process.env.VESK_SANITIZED_BUILD_DIR || 'build-asan', 'bin') + path.sep;

const dlopen = process.dlopen;
process.dlopen = function dlopenSanitized(module, filename, ...rest) {
  if (typeof filename === 'string' && filename.startsWith(from)) filename = to + filename.slice(from.length);
  return dlopen.call(this, module, filename, ...rest);
};
