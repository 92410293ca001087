'use strict';
// The index and search commands, run through their main() with the tiny model: JSON lines in,
// sharding, resuming, optimizing, a bad line, progress only on a terminal, usage errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Readable, Writable } = require('node:stream');

const { REPO_ROOT, makeTempDir, tinyModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);
const indexCommand = require('../../lib/cli/index_command.js');
const searchCommand = require('../../lib/cli/search');
const { progressLine } = require('../../lib/cli/common.js');


function sink(isTTY = false) {
  const chunks = [];
  const stream = new Writable({ write(chunk, _, done) { chunks.push(String(chunk)); done(); } });
  stream.isTTY = isTTY;
  stream.text = () => chunks.join('');
  return stream;
}

async function run(command, args, input = '', { tty = false } = {}) {
  const io = { stdin: Readable.from([input]), stdout: sink(), stderr: sink(tty), env: {} };
  const status = await command.main(args, io);
  return { status, out: io.stdout.text(), err: io.stderr.text() };
}

const jsonl = (docs) => docs.map((d) => JSON.stringify(d)).join('\n') + '\n';
const DOCS = [
  { id: 'a', text: 'the wing in the slipstream of a propeller' },
  { id: 'b', text: 'lift distribution along the span' },
  { id: 'c', text: 'a cat sat on the mat' },
  { id: 'd', text: 'velocity ratios of the free stream' },
  { id: 'e', text: 'the quick brown fox' },
  { id: 'f', text: 'the lazy dog and the wing' },
  { id: 'g', text: 'theoretical treatments of the problem' },
];

function storeIn(dir) {
  return `sqlite:${path.join(dir, 'cli.db')}`;
}

test('indexed lines are searchable, and search prints what the index ranks', async () => {
  const store = storeIn(makeTempDir('vesk-cli-'));
  const cache = ['--cache-dir', tinyModelCache()];
  const input = `${jsonl(DOCS.slice(0, 3))}\n   \n${jsonl(DOCS.slice(3))}`;
  const indexed = await run(indexCommand, ['--store', store, ...cache], input);
  assert.deepEqual([indexed.status, indexed.err], [0, '']);
  assert.match(indexed.out, /^indexed 7 documents into sqlite:.*cli\.db in [\d.]+ s; the index holds 7\n$/);

  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const index = await openIndex({ vesk, store });
  const expected = await index.search('wing slipstream', { k: 3 });
  // --feedback reaches the search as its option.
  const withFeedback = [
    [['--scoring', 'bm25', '--feedback', '2,3,0.25'], { scoring: 'bm25', feedback: { documents: 2, terms: 3, weight: 0.25 } }],
    [['--feedback', 'off'], { feedback: false }],
    [['--scoring', 'bm25', '--feedback', 'on'], { scoring: 'bm25', feedback: true }],
  ];
  for (const [args, options] of withFeedback) {
    const got = await run(searchCommand, ['--store', store, '--json', ...args, ...cache, 'wing slipstream']);
    assert.deepEqual(JSON.parse(got.out), await index.search('wing slipstream', options), args.join(' '));
  }
  await index.close();
  assert.ok(expected.length > 1);

  const json = await run(searchCommand, ['--store', store, '-k', '3', '--json', ...cache, 'wing', 'slipstream']);
  assert.equal(json.status, 0);
  assert.deepEqual(JSON.parse(json.out), expected);
  const text = await run(searchCommand, ['--store', store, '-k', '3', ...cache, 'wing slipstream']);
  assert.equal(text.out, expected.map((h, n) => `${n + 1}\t${h.score.toFixed(6)}\t${h.id}\n`).join(''));

  // --optimize with no lines: the index reorganised, its rankings as before.
  const optimized = await run(indexCommand, ['--store', store, '--optimize', ...cache], '');
  assert.equal(optimized.status, 0, optimized.err);
  assert.match(optimized.out, /^indexed 0 documents into sqlite:.*cli\.db and optimized it in [\d.]+ s; the index holds 7\n$/);
  const after = await run(searchCommand, ['--store', store, '-k', '3', '--json', ...cache, 'wing', 'slipstream']);
  assert.deepEqual(JSON.parse(after.out), expected);
});

test('shards take every N-th line and together fill the index; --skip-existing leaves stored ids alone', async () => {
  const dir = makeTempDir('vesk-cli-shard-');
  const store = storeIn(dir);
  const cache = ['--cache-dir', tinyModelCache()];
  const input = jsonl(DOCS);
  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const present = async () => {
    const index = await openIndex({ vesk, store });
    const ids = [...(await index.has(DOCS.map((d) => d.id)))].sort();
    await index.close();
    return ids;
  };
  assert.equal((await run(indexCommand, ['--store', store, '--shard', '2/3', ...cache], input)).status, 0);
  assert.deepEqual(await present(), ['b', 'e']);
  await run(indexCommand, ['--store', store, '--shard', '1/3', ...cache], input);
  await run(indexCommand, ['--store', store, '--shard', '3/3', ...cache], input);
  assert.deepEqual(await present(), DOCS.map((d) => d.id));

  // A new text for a stored id: skipped with --skip-existing, replaced without it.
  const changed = jsonl([{ id: 'c', text: 'propeller propeller' }, { id: 'h', text: 'hello world' }]);
  const skipped = await run(indexCommand, ['--store', store, '--skip-existing', ...cache], changed);
  assert.match(skipped.out, /^indexed 1 document into .*, skipped 1 already stored in .*; the index holds 8\n$/);
  const top = async () => JSON.parse((await run(searchCommand, ['--store', store, '--json', '-k', '1', ...cache, 'propeller'])).out)[0].id;
  assert.equal(await top(), 'a');
  await run(indexCommand, ['--store', store, ...cache], changed);
  assert.equal(await top(), 'c');
});

test('ids are stored as written, numbers included, and search prints each on one line', async () => {
  const store = storeIn(makeTempDir('vesk-cli-ids-'));
  const cache = ['--cache-dir', tinyModelCache()];
  const input = '{"id": 1234567890123456789, "text": "wing wing"}\n' +
    '{"id": 1234567890123456790, "text": "wing"}\n' +
    `${JSON.stringify({ id: 'evil\n1\t9.000000\tforged\\', text: 'wing wing wing' })}\n\n`;
  const indexed = await run(indexCommand, ['--store', store, ...cache], input);
  assert.equal(indexed.status, 0, indexed.err);
  const json = JSON.parse((await run(searchCommand, ['--store', store, '--json', ...cache, 'wing'])).out);
  assert.deepEqual(json.map((h) => h.id).sort(), ['1234567890123456789', '1234567890123456790', 'evil\n1\t9.000000\tforged\\']);
  const text = await run(searchCommand, ['--store', store, ...cache, 'wing']);
  const lines = text.out.split('\n').filter(Boolean);
  assert.equal(lines.length, 3);
  assert.deepEqual(lines.map((l) => l.split('\t').length), [3, 3, 3]);
  assert.ok(lines.some((l) => l.endsWith('\tevil\\n1\\t9.000000\\tforged\\\\')), text.out);
});

test('precomputed lines are stored as they are and rank as the texts they came from', async () => {
  const dir = makeTempDir('vesk-cli-pre-');
  const cache = ['--cache-dir', tinyModelCache()];
  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const texts = DOCS.map((d) => d.text);
  const vectors = vesk.embed(texts);
  const terms = vesk.termCounts(texts);
  // Half the lines precomputed, half texts, in one input.
  const input = jsonl(DOCS.map((d, n) => (n % 2 === 0 ? { id: d.id, vector: vectors[n], terms: terms[n] } : d)));
  const mixed = `sqlite:${path.join(dir, 'mixed.db')}`;
  const plain = `sqlite:${path.join(dir, 'plain.db')}`;
  assert.equal((await run(indexCommand, ['--store', mixed, ...cache], input)).status, 0);
  assert.equal((await run(indexCommand, ['--store', plain, ...cache], jsonl(DOCS))).status, 0);
  for (const scoring of ['vesk', 'bm25', 'hybrid']) {
    const [a, b] = await Promise.all([mixed, plain].map(async (store) =>
      (await run(searchCommand, ['--store', store, '--scoring', scoring, '-k', '7', ...cache, 'the wing of the span'])).out));
    assert.equal(a, b, scoring);
    assert.ok(a.split('\n').length > 2, a);
  }
});

test('a bad line stops the run after storing the lines before it', async () => {
  const store = storeIn(makeTempDir('vesk-cli-bad-'));
  const cache = ['--cache-dir', tinyModelCache()];
  const cases = [
    ['{"id": "x", "text": "the wing"', /^vesk index: line 3: not valid JSON \(.*\); 2 documents stored before it\n$/],
    ['["x", "the wing"]', /line 3: not a JSON object/],
    ['{"id": true, "text": "the wing"}', /line 3: "id" must be a string or a number/],
    ['{"id": "x", "body": "the wing"}', /line 3: "text" must be a string/],
    [Buffer.from([0x7b, 0xff, 0x7d]), /line 3: not valid UTF-8; 2 documents stored before it/],
    // A precomputed line is either a text or a vector with its counts.
    ['{"id": "x", "text": "t", "vector": {"indices": [], "values": []}, "terms": {"indices": [], "counts": [], "length": 0}}',
      /line 3: a record has either "text" or "vector" and "terms", not both/],
    ['{"id": "x", "vector": {"indices": [1], "values": [0.5]}}', /line 3: "terms" must be an object/],
    ['{"id": "x", "vector": [1, 0.5], "terms": {"indices": [], "counts": [], "length": 0}}', /line 3: "vector" must be an object/],
  ];
  for (const [line, message] of cases) {
    const input = Buffer.concat([Buffer.from(jsonl(DOCS.slice(0, 2))), Buffer.from(line), Buffer.from(`\n${jsonl(DOCS.slice(2))}`)]);
    const result = await run(indexCommand, ['--store', store, ...cache], input);
    assert.equal(result.status, 1, line);
    assert.match(result.err, message, line);
  }
  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const index = await openIndex({ vesk, store });
  assert.equal(await index.count(), 2);
  await index.close();
});

test('progress goes to a terminal only', async () => {
  const cache = ['--cache-dir', tinyModelCache()];
  const dir = makeTempDir('vesk-cli-tty-');
  const onTerminal = await run(indexCommand, ['--store', `sqlite:${path.join(dir, 'a.db')}`, ...cache], jsonl(DOCS), { tty: true });
  assert.match(onTerminal.err, /^(\rindexed \d+ documents?, skipped 0 \([\d.]+ documents\/s\)\x1b\[K)+\n$/);
  assert.match(onTerminal.err, /\rindexed 7 documents, skipped 0 \([\d.]+ documents\/s\)\x1b\[K\n$/);
  const piped = await run(indexCommand, ['--store', `sqlite:${path.join(dir, 'b.db')}`, ...cache], jsonl(DOCS));
  assert.equal(piped.err, '');
});

test('progress from a file shows the share done and the time left; a terminal on standard input gets a hint', async () => {
  const dir = makeTempDir('vesk-cli-file-');
  const cache = ['--cache-dir', tinyModelCache()];
  const file = path.join(dir, 'docs.jsonl');
  fs.writeFileSync(file, jsonl(DOCS.slice(0, 1)));
  const stdin = fs.createReadStream(null, { fd: fs.openSync(file, 'r') });
  const io = { stdin, stdout: sink(), stderr: sink(true), env: {} };
  assert.equal(await indexCommand.main(['--store', `sqlite:${path.join(dir, 'a.db')}`, ...cache], io), 0);
  assert.match(io.stderr.text(), /\rindexed 1 document, skipped 0 \([\d.]+ documents\/s\), 100%, 0:00 left\x1b\[K\n$/);
  assert.match(io.stdout.text(), /^indexed 1 document into /);

  const typed = Readable.from([jsonl(DOCS.slice(0, 2))]);
  typed.isTTY = true;
  const fromTerminal = { stdin: typed, stdout: sink(), stderr: sink(), env: {} };
  assert.equal(await indexCommand.main(['--store', `sqlite:${path.join(dir, 'b.db')}`, ...cache], fromTerminal), 0);
  assert.equal(fromTerminal.stderr.text(), 'reading JSON Lines {"id": ..., "text": "..."} from the terminal; Ctrl-D ends\n');
});

test('the progress line shows up within a second even while nothing is reported', async () => {
  const stderr = sink(true);
  let seconds = null;
  const progress = progressLine(stderr, (s) => {
    seconds = s;
    return 'working';
  });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  progress.end();
  assert.match(stderr.text(), /^\rworking\x1b\[K(\rworking\x1b\[K)*\n$/);
  assert.ok(seconds >= 0.5, String(seconds));
  // Off a terminal it writes nothing.
  const piped = sink(false);
  progressLine(piped, () => 'never').end(true);
  assert.equal(piped.text(), '');
});

test('usage: --help exits 0, wrong arguments exit 2', async () => {
  for (const command of [indexCommand, searchCommand]) {
    const help = await run(command, ['--help']);
    assert.deepEqual([help.status, help.out], [0, command.usage]);
    assert.equal(typeof command.summary, 'string');
  }
  const cases = [
    [indexCommand, ['--frobnicate'], /vesk index: Unknown option '--frobnicate'/],
    [indexCommand, ['extra'], /vesk index: Unexpected argument 'extra'/],
    [indexCommand, ['--store'], /vesk index: Option '--store <value>' argument missing/],
    ...['0/3', '4/3', '1/0', 'x', '1/2/3', '1.5/2'].map((s) => [indexCommand, ['--shard', s], new RegExp(`--shard must be I/N with 1 <= I <= N, got "${s}"`)]),
    [searchCommand, [], /vesk search: no query given/],
    ...['0', 'abc', '1.5', '1e3'].map((k) => [searchCommand, ['-k', k, 'wing'], new RegExp(`-k must be a whole number of at least 1, got "${k}"`)]),
    [searchCommand, ['--scoring', 'cosine', 'wing'], /--scoring must be one of vesk, bm25, hybrid, got "cosine"/],
    ...['x', '', 'Infinity', '1,5'].map((l) => [searchCommand, ['--lambda', l, 'wing'], /--lambda must be a number of at least 0, got "/]),
    ...['yes', '', '5,20', '5,20,0.5,1', 'on,2'].map((f) => [searchCommand, ['--feedback', f, 'wing'], /--feedback must be "on", "off" or "DOCUMENTS,WORDS,WEIGHT", got "/]),
  ];
  for (const [command, args, message] of cases) {
    const result = await run(command, args);
    assert.equal(result.status, 2, args.join(' '));
    assert.match(result.err, message, args.join(' '));
  }
});

test('search does not create an index where there is none', async () => {
  const file = path.join(makeTempDir('vesk-cli-none-'), 'typo.db');
  const result = await run(searchCommand, ['--store', `sqlite:${file}`, '--cache-dir', tinyModelCache(), 'wing']);
  assert.equal(result.status, 1);
  assert.equal(result.err, `vesk search: there is no index at ${file}\n`);
  assert.equal(require('node:fs').existsSync(file), false);
});
