'use strict';
// The Cranfield collection's documents and queries, when the shared data is present.
const fs = require('fs');
const path = require('path');
const { DEFAULT_DIR, loadDocuments, loadQueries } = require('../../../scripts/lib/cranfield');

function available() {
  return fs.existsSync(path.join(DEFAULT_DIR, 'cran.all.1400')) && fs.existsSync(path.join(DEFAULT_DIR, 'cran.qry'));
}

module.exports = {
  available,
  documents: (limit) => loadDocuments(DEFAULT_DIR).slice(0, limit).map((d) => d.text),
  queries: (limit) => loadQueries(DEFAULT_DIR).slice(0, limit).map((q) => q.text),
};
