'use strict';
// The module sits beside the ONNX Runtime library it loads: in build/bin for a checkout built
// with tools/build.sh, in build/Release when the install step built it from source (a linked
// folder gets no dependencies installed, so these two are looked up here), otherwise the
// prebuilt one in prebuilds/<platform>-<arch>/, chosen by node-gyp-build.
// When none loads, the error says what was tried, what is supported and how to get one.
const fs = require('fs');
const path = require('path');
const { noModuleMessage } = require(path.join(__dirname, 'lib', 'native', 'platform.js'));
const { addPromiseMethods } = require(path.join(__dirname, 'lib', 'native', 'promise_methods.js'));

function loadNative() {
  const tried = [];
  const relative = (file) => path.relative(__dirname, file);
  const local = ['bin', 'Release'].map((dir) => path.join(__dirname, 'build', dir, 'vesk.node'));
  let file = local.find(fs.existsSync);
  if (!file) {
    tried.push(`${local.map(relative).join(', ')}: not built`);
    try {
      file = require('node-gyp-build').path(__dirname);
    } catch {
      let held = [];
      try {
        held = fs.readdirSync(path.join(__dirname, 'prebuilds'));
      } catch {
        // no prebuilt modules at all
      }
      tried.push(held.length > 0 ? `prebuilds/: a module for ${held.join(', ')} only, none for ${process.platform}-${process.arch}`
        : 'prebuilds/: no prebuilt module in this package');
    }
  }
  const hasSources = fs.existsSync(path.join(__dirname, 'CMakeLists.txt'));
  if (!file) throw new Error(noModuleMessage(tried, { hasSources }));
  try {
    return require(file);
  } catch (error) {
    tried.push(`${relative(file)}: does not load: ${String(error.message).split('\n')[0]}`);
    throw new Error(noModuleMessage(tried, { hasSources }), { cause: error });
  }
}

const Vesk = addPromiseMethods(loadNative().Vesk);

module.exports = { Vesk, openIndex: require(path.join(__dirname, 'lib', 'search', 'open_index.js')).openIndex };
