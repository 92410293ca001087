'use strict';
// How the quality benchmarks read the Cranfield judgements: relevance 1..4 only, the 5 that stands
// for cranqrel's -1 (not relevant) dropped.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DEFAULT_DIR, loadJudgements } = require('../../tools/lib/cranfield');

const asObject = (qrels) => Object.fromEntries([...qrels].map(([q, docs]) => [q, Object.fromEntries(docs)]));

test('judgements keep relevance 1..4 and drop 5, 0 and anything else', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-qrels-'));
  try {
    fs.writeFileSync(path.join(dir, 'QRelsCorrectedforTRECeval'), [
      '1 0 184 4',
      '1 0 29 1 ',
      '1 0 486 5',
      '2 0 12 2\r',
      '2 0 13 0',
      '2 0 14 -1',
      '2 0 15 3.5',
      '',
      '3 0 485 5',
      '4 0 7',
      '5 0 9 x',
      '6 0 51 3',
    ].join('\n'));
    assert.deepStrictEqual(asObject(loadJudgements(dir)), {
      1: { 184: 4, 29: 1 },
      2: { 12: 2 },
      6: { 51: 3 },
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const DIR = process.env.CRANFIELD_DIR || DEFAULT_DIR;
const present = ['QRelsCorrectedforTRECeval', 'cranqrel'].every((f) => fs.existsSync(path.join(DIR, f)));

test('the collection\'s judgements are cranqrel\'s grades 1..4 turned round', { skip: !present && 'Cranfield not found' }, () => {
  const expected = new Map();
  for (const line of fs.readFileSync(path.join(DIR, 'cranqrel'), 'utf8').split('\n')) {
    const [q, d, grade] = line.trim().split(/\s+/).map(Number);
    if (!(grade >= 1 && grade <= 4)) continue;
    if (!expected.has(q)) expected.set(q, new Map());
    expected.get(q).set(d, 5 - grade);
  }
  const qrels = loadJudgements(DIR);
  assert.deepStrictEqual(asObject(qrels), asObject(expected));
  // Every query keeps some relevant documents.
  assert.strictEqual(qrels.size, 225);
});
