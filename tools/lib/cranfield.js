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

// The judged grades that mean relevant. QRelsCorrectedforTRECeval writes cranqrel's grades 1 (most
// relevant) .. 4 as 4 .. 1, and cranqrel's -1 (not relevant or marginal, one pair per query) as 5:
// a 5 is not a relevant document, whatever its size suggests.
const RELEVANT_GRADES = new Set([1, 2, 3, 4]);

// Map query id -> Map doc id -> relevance 1..4 (higher is more relevant), relevant pairs only.
function loadJudgements(dir = cranfieldDir()) {
  return parseJudgements(fs.readFileSync(path.join(dir, 'QRelsCorrectedforTRECeval'), 'utf8'));
}

// The judgements of a text in TREC qrels form ("query 0 doc relevance" a line).
function parseJudgements(text) {
  const qrels = new Map();
  for (const line of text.split('\n')) {
    const parts = line.trim().split(/\s+/);
    if (parts.length < 4) continue;
    const [q, , d, rel] = parts.map(Number);
    if (!RELEVANT_GRADES.has(rel)) continue;
    if (!qrels.has(q)) qrels.set(q, new Map());
    qrels.get(q).set(d, rel);
  }
  return qrels;
}

module.exports = { DEFAULT_DIR, cranfieldDir, loadDocuments, loadQueries, loadJudgements, parseJudgements };
