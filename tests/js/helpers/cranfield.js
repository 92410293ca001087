'use strict';
// The Cranfield collection's documents and queries, when the shared data is present.
const fs = require('fs');
const path = require('path');

const CRANFIELD_DIR = '/work/shared/data/cranfield';

function available() {
  return fs.existsSync(path.join(CRANFIELD_DIR, 'cran.all.1400')) && fs.existsSync(path.join(CRANFIELD_DIR, 'cran.qry'));
}

// The .W (text) fields of the records of one file, in file order.
function texts(file, limit) {
  const records = fs.readFileSync(path.join(CRANFIELD_DIR, file), 'utf8').replace(/\r\n/g, '\n').split(/^\.I /m).slice(1);
  return records.slice(0, limit).map((record) => {
    const match = record.match(/^\.W\n([\s\S]*?)(?=^\.[A-Z]\b|(?![\s\S]))/m);
    return match ? match[1].replace(/\s+/g, ' ').trim() : '';
  });
}

module.exports = {
  available,
  documents: (limit) => texts('cran.all.1400', limit),
  queries: (limit) => texts('cran.qry', limit),
};
