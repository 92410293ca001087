'use strict';
const path = require('path');
const { loadNative } = require(path.join(__dirname, 'lib', 'native', 'load.js'));

const { Vesk } = loadNative();

module.exports = { Vesk, openIndex: require(path.join(__dirname, 'lib', 'search', 'open_index.js')).openIndex };
