'use strict';
// Reads the Cranfield collection: documents, queries and graded relevance judgements.
const fs = require('node:fs');
const path = require('node:path');

// The copy in the repository; CRANFIELD_DIR names another one.
const DEFAULT_DIR = path.resolve(__dirname, '../../data/cranfield');

// The collection's folder. The demo and the benchmarks cannot run without it, so a missing one
// ends the process with one line saying where it was looked for (the tests ask first).
function cranfieldDir() {
  const fromEnv = process.env.CRANFIELD_DIR;
  const dir = fromEnv || DEFAULT_DIR;
  if (!fs.existsSync(path.join(dir, 'cran.all.1400'))) {
    process.stderr.write(fromEnv
      ? `no Cranfield collection in ${dir} (CRANFIELD_DIR): that folder holds no cran.all.1400; unset CRANFIELD_DIR to use data/cranfield\n`
      : `no Cranfield collection in ${dir}: restore it (git checkout -- data/cranfield) or set CRANFIELD_DIR to a folder that holds one\n`);
    process.exit(1);
  }
  return dir;
}

// Splits a file of ".I id" records into {id, fields: {T, A, B, W}}.
function parseRecords(text) {
  const records = [];
  let current = null;
  let field = null;
  for (const line of text.split(/\r?\n/)) {
    const m = /^\.([IWTAB])\s*(.*)$/.exec(line);
    if (m) {
      if (m[1] === 'I') {
        current = { id: m[2].trim(), fields: {} };
        records.push(current);
        field = null;
      } else {
        field = m[1];
        current.fields[field] = [];
        if (m[2]) current.fields[field].push(m[2]);
      }
      continue;
    }
    if (current && field) current.fields[field].push(line);
  }
  for (const r of records) {
    for (const k of Object.keys(r.fields)) r.fields[k] = r.fields[k].join('\n').replace(/\s+/g, ' ').trim();
  }
  return records;
}

function loadDocuments(dir = cranfieldDir()) {
  return parseRecords(fs.readFileSync(path.join(dir, 'cran.all.1400'), 'utf8')).map((r) => ({
    id: Number(r.id),
    title: r.fields.T || '',
    text: r.fields.W || '',
  }));
}

// Queries are numbered 1..225 by their position in the file, as the judgements number them.
function loadQueries(dir = cranfieldDir()) {
  return parseRecords(fs.readFileSync(path.join(dir, 'cran.qry'), 'utf8')).map((r, i) => ({
    id: i + 1,
    text: r.fields.W || '',
  }));
}

// Map query id -> Map doc id -> relevance (higher is more relevant; only positive grades kept).
function loadJudgements(dir = cranfieldDir()) {
  const qrels = new Map();
  for (const line of fs.readFileSync(path.join(dir, 'QRelsCorrectedforTRECeval'), 'utf8').split('\n')) {
    const parts = line.trim().split(/\s+/);
    if (parts.length < 4) continue;
    const [q, , d, rel] = parts.map(Number);
    if (!(rel > 0)) continue;
    if (!qrels.has(q)) qrels.set(q, new Map());
    qrels.get(q).set(d, rel);
  }
  return qrels;
}

module.exports = { DEFAULT_DIR, cranfieldDir, loadDocuments, loadQueries, loadJudgements };
