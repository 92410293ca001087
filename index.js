'use strict';
const path = require('path');
const { loadNative } = require(path.join(__dirname, 'lib', 'native', 'load.js'));
const { addPromiseMethods } = require(path.join(__dirname, 'lib', 'native', 'promise_methods.js'));

const Vesk = addPromiseMethods(loadNative().Vesk);

module.exports = { Vesk, openIndex: require(path.join(__dirname, 'lib', 'search', 'open_index.js')).openIndex };
