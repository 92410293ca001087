'use strict';
// `vesk embed`: JSON Lines in, one sparse vector per line out, in input order.
const {
  CACHE_DIR_OPTION, CommandError, LineError, parseCommandArgs, numberOption, openVesk, write, readLines, inputSize,
} = require('./common.js');

const summary = 'vectors of documents or queries, JSON Lines in and out';

const usage = `usage: vesk embed [--queries] [--cache-dir DIR] [--alpha A] [--batch N] < input.jsonl

Reads one JSON object per line on standard input, {"id": ..., "text": "..."} (the id a
string or a number; other fields are ignored), and writes one line per input line, in the
same order: {"id": ..., "indices": [...], "values": [...]}, the values exactly as the
module's embed (documents) or queryEmbed (queries) gives them. Input is read as it is
needed, so any amount streams through in bounded memory. When standard error is a
terminal, a progress line shows the count, the rate and, for a file, the time left.

A line that is not such an object stops the run with exit status 1 and a message naming
its line number, after every earlier line was written.

options:
  --queries        query vectors (every stem gets 1; the model is not run)
  --cache-dir DIR  model cache folder (default .vesk_cache)
  --alpha A        exponent of the document weighting (default 0.5)
  --batch N        texts per call to the module, which plans its own model runs over
                   them (default 1024; a call also ends at 16 Mi characters of text)
`;

const MAX_LINE_BYTES = 64 * 1024 * 1024;
// Texts and characters of text handed to the module at once: the module sorts and cuts a call's texts
// into model runs itself, so a call only bounds what is held in memory.
const DEFAULT_BATCH = 1024;
const MAX_BATCH_CHARS = 16 * 1024 * 1024;

// The record on one input line, or a LineError saying why it is not one.
function parseRecord(line) {
  if (line.text.trim() === '') throw new LineError(line.number, 'an empty line, not a JSON object');
  let record;
  try {
    record = JSON.parse(line.text);
  } catch (e) {
    throw new LineError(line.number, `not valid JSON (${e.message})`);
  }
  if (record === null || typeof record !== 'object' || Array.isArray(record)) {
    throw new LineError(line.number, 'not a JSON object {"id": ..., "text": "..."}');
  }
  if (typeof record.id !== 'string' && typeof record.id !== 'number') {
    throw new LineError(line.number, '"id" must be a string or a number');
  }
  if (typeof record.text !== 'string') throw new LineError(line.number, '"text" must be a string');
  return { id: record.id, text: record.text };
}

function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

// A progress line on a terminal, redrawn at most a few times a second; nothing otherwise.
function progressLine(stream, totalBytes) {
  if (!stream.isTTY) return { update() {}, end() {} };
  const started = Date.now();
  let drawn = 0;
  let shown = false;
  const draw = (count, bytes) => {
    const seconds = (Date.now() - started) / 1000;
    const rate = seconds > 0 ? count / seconds : 0;
    let text = `\r${count} text${count === 1 ? '' : 's'}, ${rate.toFixed(1)}/s`;
    if (totalBytes && bytes > 0) {
      const left = seconds * (totalBytes - bytes) / bytes;
      text += `, ${Math.min(100, (100 * bytes) / totalBytes).toFixed(0)}%, ${clock(left)} left`;
    }
    stream.write(`${text}\x1b[K`);
    shown = true;
  };
  return {
    update(count, bytes) {
      const now = Date.now();
      if (now - drawn < 200) return;
      drawn = now;
      draw(count, bytes);
    },
    end(count) {
      if (count === 0 && !shown) return;
      const seconds = (Date.now() - started) / 1000;
      const rate = seconds > 0 ? (count / seconds).toFixed(1) : '-';
      stream.write(`\r${count} text${count === 1 ? '' : 's'} in ${seconds.toFixed(1)} s, ${rate}/s\x1b[K\n`);
    },
  };
}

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
  const progress = progressLine(io.stderr, inputSize(io.stdin));
  if (io.stdin.isTTY) io.stderr.write('reading JSON Lines {"id": ..., "text": "..."} from the terminal; Ctrl-D ends\n');

  let count = 0;
  let bytes = 0;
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
      out += `${JSON.stringify({ id: r.id, indices: vectors[k].indices, values: vectors[k].values })}\n`;
    });
    await write(io.stdout, out);
    count += records.length;
    progress.update(count, bytes);
  };
  try {
    for await (const line of readLines(io.stdin, MAX_LINE_BYTES)) {
      const record = parseRecord(line);
      batch.push(record);
      batchChars += record.text.length;
      bytes = line.bytes;
      if (batch.length >= batchSize || batchChars >= MAX_BATCH_CHARS) await flush();
    }
    await flush();
  } catch (e) {
    // The lines before a bad one are still written.
    if (e instanceof LineError) await flush();
    throw e;
  } finally {
    progress.end(count);
  }
  return 0;
}

module.exports = { summary, usage, main };
