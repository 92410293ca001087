'use strict';
// `vesk embed`: JSON Lines in, one sparse vector per line out, in input order.
const {
  CACHE_DIR_OPTION, CommandError, LineError, parseCommandArgs, numberOption, openVesk, write, readRecords, inputSize,
  shareLeft, counted, progressLine,
} = require('./common.js');

const summary = 'vectors of documents or queries, JSON Lines in and out';

const usage = `usage: vesk embed [--queries] [--cache-dir DIR] [--alpha A] [--batch N] < input.jsonl

Reads one JSON object per line on standard input, {"id": ..., "text": "..."} (the id a
string or a number; other fields are ignored; blank lines are skipped), and writes one line
per record, in the same order: {"id": ..., "indices": [...], "values": [...]}, the id as
written in the input (a number keeps all its digits), the values exactly as the module's
embed (documents) or queryEmbed (queries) gives them. Input is read as it is
needed, so any amount streams through in bounded memory. When standard error is a
terminal, a progress line shows the count, the rate and, for a file, the time left.

A line that is not such an object stops the run with exit status 1 and a message naming
its line number, after every earlier line was written.

options:
  --queries        query vectors (every stem gets 1; the model is not run)
  --cache-dir DIR  model cache folder (default $HF_HUB_CACHE,
                   $HF_HOME/hub, else .vesk_cache)
  --alpha A        exponent of the document weighting (default 0.5)
  --batch N        texts per call to the module, which plans its own model runs over
                   them (default 1024; a call also ends at 16 Mi characters of text)
`;

const MAX_LINE_BYTES = 64 * 1024 * 1024;
// Texts and characters of text handed to the module at once: the module sorts and cuts a call's texts
// into model runs itself, so a call only bounds what is held in memory.
const DEFAULT_BATCH = 1024;
const MAX_BATCH_CHARS = 16 * 1024 * 1024;

async function main(args, io) {
  const { values } = parseCommandArgs(args, {
    ...CACHE_DIR_OPTION,
    queries: { type: 'boolean' },
    alpha: { type: 'string' },
    batch: { type: 'string' },
  });
  const alpha = numberOption(values, 'alpha', undefined);
  const batchSize = numberOption(values, 'batch', DEFAULT_BATCH, { integer: true, min: 1, max: 65536 });
  const vesk = openVesk(values, io, { alpha });
  const embed = values.queries ? (texts) => vesk.queryEmbedAsync(texts) : (texts) => vesk.embedAsync(texts);
  const totalBytes = inputSize(io.stdin);
  let count = 0;
  let bytes = 0;
  const progress = progressLine(io.stderr, (seconds, final) => {
    const rate = seconds > 0 ? count / seconds : 0;
    if (final) return `${counted(count, 'text')} in ${seconds.toFixed(1)} s, ${seconds > 0 ? rate.toFixed(1) : '-'}/s`;
    return `${counted(count, 'text')}, ${rate.toFixed(1)}/s${shareLeft(seconds, bytes, totalBytes)}`;
  });
  if (io.stdin.isTTY) io.stderr.write('reading JSON Lines {"id": ..., "text": "..."} from the terminal; Ctrl-D ends\n');

  let batch = [];
  let batchChars = 0;
  const flush = async () => {
    if (batch.length === 0) return;
    const records = batch;
    batch = [];
    batchChars = 0;
    let vectors;
    try {
      vectors = await embed(records.map((r) => r.text));
    } catch (e) {
      throw new CommandError(e.message);
    }
    let out = '';
    records.forEach((r, k) => {
      // The id as it was written; the rest as JSON gives it.
      const { indices, values: weights } = vectors[k];
      out += `{"id":${r.idJson},${JSON.stringify({ indices, values: weights }).slice(1)}\n`;
    });
    await write(io.stdout, out);
    count += records.length;
    progress.update();
  };
  try {
    for await (const record of readRecords(io.stdin, { maxBytes: MAX_LINE_BYTES })) {
      batch.push(record);
      batchChars += record.text.length;
      bytes = record.bytes;
      if (batch.length >= batchSize || batchChars >= MAX_BATCH_CHARS) await flush();
    }
    await flush();
  } catch (e) {
    // The lines before a bad one are still written.
    if (e instanceof LineError) await flush();
    throw e;
  } finally {
    progress.end(count > 0);
  }
  return 0;
}

module.exports = { summary, usage, main };
