'use strict';
// `vesk explain "text"`: how each word of a text becomes (or does not become) an entry of its
// document vector.
const { CACHE_DIR_OPTION, CommandError, UsageError, parseCommandArgs, numberOption, openVesk } = require('./common.js');

const summary = 'show how each word of a text becomes a vector entry';

const usage = `usage: vesk explain [--cache-dir DIR] [--alpha A] [--json] <text>...

Prints, for each word of the text (the arguments joined by spaces), its word pieces,
its stem, the index the stem hashes to and the value the word's index gets in the
text's document vector. Stopwords and punctuation are listed as dropped.

options:
  --cache-dir DIR  model cache folder (default $HF_HUB_CACHE,
                   $HF_HOME/hub, else .vesk_cache)
  --alpha A        exponent of the document weighting (default 0.5)
  --json           the entries as a JSON array, values exact
`;

function table(rows) {
  const header = ['word', 'pieces', 'stem', 'index', 'value'];
  const cells = rows.map((r) => [
    r.word,
    r.pieces.join(' '),
    r.stem ?? '-',
    r.index === null ? '-' : String(r.index),
    !r.kept ? 'dropped' : r.value === null ? '-' : String(Number(r.value.toPrecision(6))),
  ]);
  const widths = header.map((h, c) => Math.max(h.length, ...cells.map((row) => row[c].length)));
  return [header, ...cells]
    .map((row) => row.map((cell, c) => (c === row.length - 1 ? cell : cell.padEnd(widths[c]))).join('  '))
    .join('\n') + '\n';
}

async function main(args, io) {
  const { values, positionals } = parseCommandArgs(args, {
    ...CACHE_DIR_OPTION, alpha: { type: 'string' }, json: { type: 'boolean' },
  }, { positionals: true });
  if (positionals.length === 0) throw new UsageError('give the text to explain');
  const alpha = numberOption(values, 'alpha', undefined);
  const vesk = openVesk(values, io, { alpha });
  let rows;
  try {
    rows = vesk.explain(positionals.join(' '));
  } catch (e) {
    throw new CommandError(e.message);
  }
  io.stdout.write(values.json ? `${JSON.stringify(rows)}\n` : table(rows));
  return 0;
}

module.exports = { summary, usage, main };
