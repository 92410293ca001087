'use strict';
// Loads the native module once: the one built in this checkout (build/bin, next to the ONNX
// Runtime library it loads, or build/Release when the install step built it from source),
// otherwise the prebuilt one in prebuilds/<platform>-<arch>/, chosen by node-gyp-build.
// When none loads, the error says what was tried, what is supported and how to get one.
const fs = require('fs');
const path = require('path');
const { noModuleMessage } = require('./platform.js');

const ROOT = path.join(__dirname, '..', '..');
let loaded = null;

function loadNative() {
  if (loaded) return loaded;
  const tried = [];
  const relative = (file) => path.relative(ROOT, file);
  const local = ['bin', 'Release'].map((dir) => path.join(ROOT, 'build', dir, 'vesk.node'));
  let file = local.find(fs.existsSync);
  if (!file) {
    tried.push(`${local.map(relative).join(', ')}: not built`);
    try {
      file = require('node-gyp-build').path(ROOT);
    } catch {
      let held = [];
      try {
        held = fs.readdirSync(path.join(ROOT, 'prebuilds'));
      } catch {
        // no prebuilt modules at all
      }
      tried.push(held.length > 0 ? `prebuilds/: a module for ${held.join(', ')} only, none for ${process.platform}-${process.arch}`
        : 'prebuilds/: no prebuilt module in this package');
    }
  }
  const hasSources = fs.existsSync(path.join(ROOT, 'CMakeLists.txt'));
  if (!file) throw new Error(noModuleMessage(tried, { hasSources }));
  try {
    loaded = require(file);
  } catch (error) {
    tried.push(`${relative(file)}: does not load: ${String(error.message).split('\n')[0]}`);
    throw new Error(noModuleMessage(tried, { hasSources }), { cause: error });
  }
  return loaded;
}

module.exports = { loadNative };
