'use strict';
// The module is found the way native packages are: a checkout built with scripts/build.sh
// keeps it in build/bin; an installed package holds a prebuilt one in
// prebuilds/<platform>-<arch>/, or the one its install step built in build/Release.
// Each sits beside the ONNX Runtime library it loads.
const fs = require('fs');
const path = require('path');

const checkoutBuild = path.join(__dirname, 'build', 'bin', 'vesk.node');
const addon = fs.existsSync(checkoutBuild) ? checkoutBuild : require('node-gyp-build').path(__dirname);
const { Vesk } = require(addon);

module.exports = { Vesk };
