'use strict';
// vesk index: adds JSON-lines documents from standard input to an index.
const { parseArgs } = require('node:util');
const { openIndex, DEFAULT_STORE } = require('../search/open_index');
const { LineError, openVesk, readRecords, inputSize, shareLeft, counted, progressLine } = require('./common.js');

const summary = 'add documents (JSON lines {"id", "text"} on standard input) to an index';

const usage = `usage: vesk index [--store S] [--skip-existing] [--shard I/N] [--optimize] [--cache-dir DIR] < docs.jsonl

Reads one JSON object {"id": ..., "text": "..."} per line from standard input, embeds the
texts and stores them; a stored id is replaced. The id is a string or a number (stored as the
text it is written as, so 1234567890123456789 keeps its digits); other fields are ignored.
A line may instead carry a vector made before, {"id": ..., "vector": {"indices", "values"},
"terms": {"indices", "counts", "length"}}, as 'vesk embed' (or embed) and termCounts give
them; it is stored as it is, without running the model. Blank lines are skipped; a line may
hold up to 64 MiB. Documents are stored in groups of 256, each group in one transaction, so
an interrupted run keeps what it stored. When standard error is a terminal, a progress line
shows the count, the rate and, for a file, the share done and the time left.

  --store S         "sqlite:PATH" (default "${DEFAULT_STORE}"), ":memory:" or
                    "opensearch:http://HOST:PORT/INDEX"
  --skip-existing   leave documents whose id is already stored untouched (to resume a run)
  --shard I/N       take only lines I, I+N, I+2N, ... (1 <= I <= N), so that N processes
                    can fill one index from the same file
  --optimize        once the documents are stored, reorganise the index for faster searches
                    (the same rankings; 'vesk index --optimize < /dev/null' only does that)
  --cache-dir DIR   the model cache (default $HF_HUB_CACHE, $HF_HOME/hub,
                    else ".vesk_cache")
  --help            print this text
`;

const GROUP = 256;
const MAX_LINE_BYTES = 64 * 1024 * 1024;

// The shard I/N, or null when the text is not one.
function parseShard(text) {
  const m = /^(\d+)\/(\d+)$/.exec(text);
  if (!m) return null;
  const [i, n] = [Number(m[1]), Number(m[2])];
  return Number.isSafeInteger(n) && i >= 1 && i <= n ? { i, n } : null;
}

async function main(args, io) {
  let options;
  try {
    ({ values: options } = parseArgs({
      args,
      options: {
        store: { type: 'string' },
        'skip-existing': { type: 'boolean' },
        shard: { type: 'string' },
        optimize: { type: 'boolean' },
        'cache-dir': { type: 'string' },
        help: { type: 'boolean' },
      },
    }));
  } catch (error) {
    io.stderr.write(`vesk index: ${error.message}\n\n${usage}`);
    return 2;
  }
  if (options.help) {
    io.stdout.write(usage);
    return 0;
  }
  const shard = options.shard === undefined ? { i: 1, n: 1 } : parseShard(options.shard);
  if (!shard) {
    io.stderr.write(`vesk index: --shard must be I/N with 1 <= I <= N, got "${options.shard}"\n`);
    return 2;
  }
  const store = options.store ?? DEFAULT_STORE;
  const skipExisting = Boolean(options['skip-existing']);

  let index;
  const started = Date.now();
  const tally = { stored: 0, skipped: 0, bytes: 0 };
  const totalBytes = inputSize(io.stdin);
  const progress = progressLine(io.stderr, (seconds) => {
    const rate = (tally.stored / Math.max(seconds, 1e-3)).toFixed(1);
    return `indexed ${counted(tally.stored, 'document')}, skipped ${tally.skipped} (${rate} documents/s)` +
      shareLeft(seconds, tally.bytes, totalBytes);
  });
  const flush = async (group) => {
    let docs = group.map((r) => (r.text !== undefined ? { id: r.id, text: r.text } : { id: r.id, vector: r.vector, terms: r.terms }));
    if (skipExisting) {
      const present = await index.has(docs.map((d) => d.id));
      docs = docs.filter((d) => !present.has(d.id));
      tally.skipped += group.length - docs.length;
    }
    // The share done moves through the group as its texts are embedded, in proportion.
    const from = tally.bytes;
    const to = group[group.length - 1].bytes;
    const onProgress = ({ done, total }) => {
      if (total > 0) tally.bytes = from + ((to - from) * done) / total;
      progress.update();
    };
    await index.add(docs, { onProgress });
    tally.stored += docs.length;
    tally.bytes = to;
    progress.update();
  };

  try {
    index = await openIndex({ vesk: openVesk(options, io), store });
    if (io.stdin.isTTY) {
      io.stderr.write('reading JSON Lines {"id": ..., "text": "..."} from the terminal; Ctrl-D ends\n');
    }
    let group = [];
    let failure = null;
    const keep = (number) => (number - 1) % shard.n === shard.i - 1;
    try {
      for await (const record of readRecords(io.stdin, { maxBytes: MAX_LINE_BYTES, precomputed: true, keep })) {
        group.push(record);
        if (group.length === GROUP) {
          await flush(group);
          group = [];
        }
      }
    } catch (error) {
      if (!(error instanceof LineError)) throw error;
      failure = error;
    }
    // What came before a bad line is stored, so that the run can resume after it with --skip-existing.
    if (group.length > 0) await flush(group);
    progress.end(true);
    if (failure) {
      io.stderr.write(`vesk index: ${failure.message}; ${counted(tally.stored, 'document')} stored before it\n`);
      return 1;
    }
    if (options.optimize) await index.optimize();
    io.stdout.write(`indexed ${counted(tally.stored, 'document')} into ${store}${skipExisting ? `, skipped ${tally.skipped} already stored` : ''} ` +
      `${options.optimize ? 'and optimized it ' : ''}in ${((Date.now() - started) / 1000).toFixed(1)} s; the index holds ${await index.count()}\n`);
    return 0;
  } catch (error) {
    progress.end(true);
    io.stderr.write(`vesk index: ${error.message}${tally.stored > 0 ? ` (${counted(tally.stored, 'document')} stored before it)` : ''}\n`);
    return 1;
  } finally {
    if (index) await index.close();
  }
}

module.exports = { summary, usage, main };
