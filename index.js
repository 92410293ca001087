'use strict';
// The module sits beside the ONNX Runtime library it loads: in build/bin for a checkout built
// with tools/build.sh, in build/Release when the install step built it from source (a linked
// folder gets no dependencies installed, so these two are looked up here), otherwise the
// prebuilt one in prebuilds/<platform>-<arch>/, chosen by node-gyp-build.
const fs = require('fs');
const path = require('path');

const local = ['bin', 'Release'].map((dir) => path.join(__dirname, 'build', dir, 'vesk.node')).find(fs.existsSync);
const { Vesk } = require(local ?? require('node-gyp-build').path(__dirname));

module.exports = { Vesk, openIndex: require(path.join(__dirname, 'lib', 'search', 'open_index.js')).openIndex };
