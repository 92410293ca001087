'use strict';
// vesk search: ranks the documents of an index for a query.
const fs = require('node:fs');
const { parseArgs } = require('node:util');
const { openIndex, parseStore, DEFAULT_STORE } = require('../search/open_index');
const { SCORINGS, DEFAULT_SCORING, HYBRID_LAMBDA } = require('../search/modes');
const { FEEDBACK } = require('../search/feedback');
const { openVesk } = require('./common.js');

const summary = 'rank the documents of an index for a query';

const usage = `usage: vesk search [--store S] [-k K] [--scoring M] [--lambda L] [--feedback F] [--json] [--cache-dir DIR] QUERY...

Prints the K best documents for the query (the words given, joined by spaces), best first:
rank, score and id separated by tabs, one document a line; equal scores in ascending id order.
In the id, a backslash is written \\\\, a tab \\t, a line feed \\n, a carriage return \\r and
any other control character \\xHH, so that every line is one document.

  --store S         "sqlite:PATH" (default "${DEFAULT_STORE}"), ":memory:" or
                    "opensearch:http://HOST:PORT/INDEX"
  -k K              how many documents (default 10)
  --scoring M       ${SCORINGS.map((s) => `"${s}"`).join(', ')} (default "${DEFAULT_SCORING}")
  --lambda L        the weight of the vesk part in "hybrid" scoring (default ${HYBRID_LAMBDA})
  --feedback F      expand the BM25 part with the words of the first ranking's best documents:
                    "on", "off" or "DOCUMENTS,WORDS,WEIGHT" (on is ${FEEDBACK.documents},${FEEDBACK.terms},${FEEDBACK.weight});
                    default on for "hybrid", off for "bm25"
  --json            print a JSON array of {"id", "score"} instead
  --cache-dir DIR   the model cache (default $HF_HUB_CACHE, $HF_HOME/hub,
                    else ".vesk_cache")
  --help            print this text
`;

async function main(args, io) {
  let parsed;
  try {
    parsed = parseArgs({
      args,
      allowPositionals: true,
      options: {
        store: { type: 'string' },
        k: { type: 'string', short: 'k' },
        scoring: { type: 'string' },
        lambda: { type: 'string' },
        feedback: { type: 'string' },
        json: { type: 'boolean' },
        'cache-dir': { type: 'string' },
        help: { type: 'boolean' },
      },
    });
  } catch (error) {
    io.stderr.write(`vesk search: ${error.message}\n\n${usage}`);
    return 2;
  }
  const { values: options, positionals } = parsed;
  if (options.help) {
    io.stdout.write(usage);
    return 0;
  }
  const fail = (message) => {
    io.stderr.write(`vesk search: ${message}\n`);
    return 2;
  };
  if (positionals.length === 0) return fail('no query given');
  const k = options.k === undefined ? 10 : /^\d+$/.test(options.k) ? Number(options.k) : NaN;
  if (!(k >= 1) || !Number.isSafeInteger(k)) return fail(`-k must be a whole number of at least 1, got "${options.k}"`);
  const scoring = options.scoring ?? DEFAULT_SCORING;
  if (!SCORINGS.includes(scoring)) return fail(`--scoring must be one of ${SCORINGS.join(', ')}, got "${scoring}"`);
  const lambda = options.lambda === undefined ? HYBRID_LAMBDA : options.lambda.trim() === '' ? NaN : Number(options.lambda);
  if (!Number.isFinite(lambda) || lambda < 0) return fail(`--lambda must be a number of at least 0, got "${options.lambda}"`);
  const feedback = feedbackOption(options.feedback);
  if (feedback === null) return fail(`--feedback must be "on", "off" or "DOCUMENTS,WORDS,WEIGHT", got "${options.feedback}"`);

  const store = options.store ?? DEFAULT_STORE;
  let index;
  try {
    // Searching never creates an index: a mistyped file name would otherwise just find nothing.
    const { kind, spec } = parseStore(store);
    if (kind === 'sqlite' && spec.path !== ':memory:' && !fs.existsSync(spec.path)) {
      throw new Error(`there is no index at ${spec.path}`);
    }
    index = await openIndex({ vesk: openVesk(options, io), store, readOnly: kind === 'sqlite' && spec.path !== ':memory:' });
    const hits = await index.search(positionals.join(' '), { k, scoring, lambda, feedback });
    if (options.json) io.stdout.write(`${JSON.stringify(hits)}\n`);
    else io.stdout.write(hits.map((h, n) => `${n + 1}\t${h.score.toFixed(6)}\t${escapeField(h.id)}\n`).join(''));
    return 0;
  } catch (error) {
    io.stderr.write(`vesk search: ${error.message}\n`);
    return 1;
  } finally {
    if (index) await index.close();
  }
}

const ESCAPES = { '\\': '\\\\', '\t': '\\t', '\n': '\\n', '\r': '\\r' };

// `text` with backslashes and control characters (C0, DEL, C1) escaped, so that it holds no
// tab or line end and reads back unambiguously.
function escapeField(text) {
  return text.replace(/[\\\x00-\x1f\x7f-\x9f]/g,
    (c) => ESCAPES[c] ?? `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

// The search's feedback option from --feedback: undefined for the mode's default, true, false,
// { documents, terms, weight } (checked by the index), or null when the text is none of these.
function feedbackOption(text) {
  if (text === undefined) return undefined;
  if (text === 'on') return true;
  if (text === 'off') return false;
  const m = /^(\d+),(\d+),(\d*\.?\d+)$/.exec(text);
  return m ? { documents: Number(m[1]), terms: Number(m[2]), weight: Number(m[3]) } : null;
}

module.exports = { summary, usage, main, escapeField };
