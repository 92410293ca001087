'use strict';
// The native module is built into build/bin, next to the ONNX Runtime library it loads.
const path = require('path');

const { Vesk } = require(path.join(__dirname, 'build', 'bin', 'vesk.node'));

module.exports = { Vesk, openIndex: require(path.join(__dirname, 'lib', 'index', 'index.js')).openIndex };
