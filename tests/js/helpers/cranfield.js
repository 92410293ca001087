'use strict';
// The Cranfield collection's documents and queries, when the shared data is present.
const fs = require('fs');
const path = require('path');
const { DEFAULT_DIR, loadDocuments, loadQueries } = require('../../../tools/lib/cranfield');

// CRANFIELD_DIR names another copy, as for tools/lib/cranfield.js.
const DIR = process.env.CRANFIELD_DIR || DEFAULT_DIR;

function available() {
  return fs.existsSync(path.join(DIR, 'cran.all.1400')) && fs.existsSync(path.join(DIR, 'cran.qry'));
}

module.exports = {
  available,
  documents: (limit) => loadDocuments(DIR).slice(0, limit).map((d) => d.text),
  queries: (limit) => loadQueries(DIR).slice(0, limit).map((q) => q.text),
};
