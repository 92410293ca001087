'use strict';
// Shared pieces of the `vesk` commands: argument parsing, opening a model, writing with
// backpressure, reading JSON Lines input, and turning failures into exit statuses.
const fs = require('fs');
const path = require('path');
const { parseArgs } = require('util');

const DEFAULT_CACHE_DIR = '.vesk_cache';

// A mistake in how a command was called: reported with the command's usage, exit status 2.
class UsageError extends Error {}

// A failure the user can act on: reported as its message alone, exit status 1.
class CommandError extends Error {}

// util.parseArgs with the command's options; `--help` is always accepted.
function parseCommandArgs(args, options, { positionals = false } = {}) {
  try {
    return parseArgs({
      args,
      options: { help: { type: 'boolean', short: 'h' }, ...options },
      allowPositionals: positionals,
      strict: true,
    });
  } catch (e) {
    throw new UsageError(e.message);
  }
}

// The number an option was given, checked; `fallback` when the option was not given.
function numberOption(values, name, fallback, { integer = false, min = -Infinity, max = Infinity } = {}) {
  const text = values[name];
  if (text === undefined) return fallback;
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value) || (integer && !Number.isInteger(value)) || value < min ||
      value > max) {
    const kind = integer ? 'an integer' : 'a number';
    const range = max !== Infinity ? ` from ${min} to ${max}` : min !== -Infinity ? ` of at least ${min}` : '';
    throw new UsageError(`--${name} must be ${kind}${range}, not '${text}'`);
  }
  return value;
}

const CACHE_DIR_OPTION = { 'cache-dir': { type: 'string' } };

// The model cache folder: --cache-dir, else HF_HUB_CACHE, else $HF_HOME/hub (so that models
// other Hub tools fetched are shared), else .vesk_cache; an empty variable counts as unset.
// The module follows the same order when no cacheDir is given.
function cacheDirOf(values, env = process.env) {
  if (values['cache-dir'] !== undefined) return values['cache-dir'];
  if (env.HF_HUB_CACHE) return env.HF_HUB_CACHE;
  if (env.HF_HOME) return path.join(env.HF_HOME, 'hub');
  return DEFAULT_CACHE_DIR;
}

// How the user runs this command: through npx where the package is a dependency of an app.
const VESK = __dirname.split(path.sep).includes('node_modules') ? 'npx vesk' : 'vesk';

// A Vesk for the command's options. The module is loaded here, not when a command is
// required, so that `--help` works without it.
function openVesk(values, io, { alpha } = {}) {
  const { Vesk } = require('../../index.js');
  const options = { cacheDir: cacheDirOf(values, io.env), showDownloadProgress: Boolean(io.stderr.isTTY) };
  if (alpha !== undefined) options.alpha = alpha;
  try {
    return new Vesk(options);
  } catch (e) {
    let message = e.message;
    for (let cause = e.cause; cause instanceof Error && cause !== e; cause = cause.cause) message += `: ${cause.message}`;
    // An offline miss already names the folder and the remedy.
    if (/^Failed to retrieve model file/.test(e.message) && !/model install/.test(message)) {
      message += `\nno model in ${path.resolve(options.cacheDir)}: get one with '${VESK} model install <folder>' ` +
        `or '${VESK} model build' (see '${VESK} model --help')`;
    }
    throw new CommandError(message);
  }
}

// Writes `text`, resolving once the stream can take more (bounded memory on slow readers).
function write(stream, text) {
  return new Promise((resolve, reject) => {
    const onError = (e) => reject(e);
    stream.once('error', onError);
    const more = stream.write(text, (e) => {
      if (e) reject(e);
    });
    const done = () => {
      stream.removeListener('error', onError);
      resolve();
    };
    if (more) done();
    else stream.once('drain', done);
  });
}

// A fault in one line of input; its message starts with "line N".
class LineError extends CommandError {
  constructor(number, reason) {
    super(`line ${number}: ${reason}`);
    this.number = number;
  }
}

// The lines of `stream` as { number, text, bytes } (bytes: input consumed so far), read with
// backpressure: the next chunk is read only once the consumer asks for more. A line longer
// than `maxBytes` or not valid UTF-8 throws a LineError. A last line without a line end counts;
// an empty input has no lines.
async function* readLines(stream, maxBytes) {
  const decoder = new TextDecoder('utf-8', { fatal: true });
  let pending = [];
  let pendingBytes = 0;
  let number = 0;
  let consumed = 0;
  const finish = (parts) => {
    number += 1;
    const bytes = Buffer.concat(parts);
    let text;
    try {
      text = decoder.decode(bytes);
    } catch {
      throw new LineError(number, 'not valid UTF-8');
    }
    return { number, text: text.endsWith('\r') ? text.slice(0, -1) : text, bytes: consumed };
  };
  for await (const data of stream) {
    const chunk = typeof data === 'string' ? Buffer.from(data) : data;
    let start = 0;
    for (let end = chunk.indexOf(10, start); end !== -1; end = chunk.indexOf(10, start)) {
      if (pendingBytes + end - start > maxBytes) throw new LineError(number + 1, `longer than ${maxBytes} bytes`);
      consumed += end + 1 - start;
      const parts = [...pending, chunk.subarray(start, end)];
      pending = [];
      pendingBytes = 0;
      yield finish(parts);
      start = end + 1;
    }
    if (start < chunk.length) {
      pendingBytes += chunk.length - start;
      if (pendingBytes > maxBytes) throw new LineError(number + 1, `longer than ${maxBytes} bytes`);
      consumed += chunk.length - start;
      pending.push(Buffer.from(chunk.subarray(start)));
    }
  }
  if (pendingBytes > 0) yield finish(pending);
}

// The source text of each value the top-level object in `text` holds under `key` (the last
// one counts, as JSON.parse keeps the last). `text` must already parse as a JSON object.
function memberSource(text, key) {
  const space = /[ \t\n\r]*/y;
  const string = /"(?:[^"\\]|\\.)*"/y;
  const scalar = /[^,}\]\s]+/y;
  let pos = 0;
  const skip = (re) => {
    re.lastIndex = pos;
    re.exec(text);
    pos = re.lastIndex;
  };
  // Moves past one value; nested values are crossed by counting brackets outside strings.
  const skipValue = () => {
    let depth = 0;
    do {
      skip(space);
      const c = text[pos];
      if (c === '"') skip(string);
      else if (c === '{' || c === '[') {
        depth += 1;
        pos += 1;
      } else if (c === '}' || c === ']') {
        depth -= 1;
        pos += 1;
      } else if (c === ',' || c === ':') pos += 1;
      else skip(scalar);
    } while (depth > 0);
  };
  let found;
  skip(space);
  pos += 1; // {
  for (;;) {
    skip(space);
    if (text[pos] !== '"') return found;
    const keyStart = pos;
    skip(string);
    const name = JSON.parse(text.slice(keyStart, pos));
    skip(space);
    pos += 1; // :
    skip(space);
    const valueStart = pos;
    skipValue();
    if (name === key) found = text.slice(valueStart, pos);
    skip(space);
    if (text[pos] !== ',') return found;
    pos += 1;
  }
}

const RECORD_FORM = '{"id": ..., "text": "..."}';
const PRECOMPUTED_FORM = '{"id": ..., "vector": {"indices", "values"}, "terms": {"indices", "counts", "length"}}';

// The record on one input line: { number, id, idJson, text } or, when `precomputed` allows it,
// { number, id, idJson, vector, terms }. The id is a string or a number; a number is kept as
// it is written in the input (so 1234567890123456789 stays itself): `id` is then that text
// and `idJson` the same text, otherwise `id` is the string and `idJson` its JSON form.
// Fields other than these are ignored. A LineError says why a line is not a record.
function parseRecord(line, { precomputed = false } = {}) {
  let record;
  try {
    record = JSON.parse(line.text);
  } catch (e) {
    throw new LineError(line.number, `not valid JSON (${e.message})`);
  }
  const form = precomputed ? `${RECORD_FORM} or ${PRECOMPUTED_FORM}` : RECORD_FORM;
  if (record === null || typeof record !== 'object' || Array.isArray(record)) {
    throw new LineError(line.number, `not a JSON object ${form}`);
  }
  let id;
  let idJson;
  if (typeof record.id === 'string') {
    id = record.id;
    idJson = JSON.stringify(id);
  } else if (typeof record.id === 'number') {
    // As a double, 1234567890123456789 would become 1234567890123456800 and 1e400 Infinity.
    id = memberSource(line.text, 'id');
    idJson = id;
  } else {
    throw new LineError(line.number, '"id" must be a string or a number');
  }
  const hasVector = record.vector !== undefined || record.terms !== undefined;
  if (precomputed && hasVector) {
    if (record.text !== undefined) {
      throw new LineError(line.number, 'a record has either "text" or "vector" and "terms", not both');
    }
    const { vector, terms } = record;
    if (!isObject(vector) || !Array.isArray(vector.indices) || !Array.isArray(vector.values)) {
      throw new LineError(line.number, '"vector" must be an object {"indices": [...], "values": [...]}, as embed gives it');
    }
    if (!isObject(terms) || !Array.isArray(terms.indices) || !Array.isArray(terms.counts)) {
      throw new LineError(line.number,
        '"terms" must be an object {"indices": [...], "counts": [...], "length": N}, as termCounts gives it');
    }
    return { number: line.number, id, idJson, vector, terms };
  }
  if (typeof record.text !== 'string') {
    throw new LineError(line.number, precomputed ? '"text" must be a string (or give "vector" and "terms")'
      : '"text" must be a string');
  }
  return { number: line.number, id, idJson, text: record.text };
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The records of the JSON Lines on `stream` (see parseRecord), each with `bytes`, the input
// consumed so far. Blank lines (white space only) are skipped wherever they are; lines whose
// number `keep` refuses are skipped unread. The first line that is not a record throws its
// LineError.
async function* readRecords(stream, { maxBytes, precomputed = false, keep = () => true }) {
  for await (const line of readLines(stream, maxBytes)) {
    if (!keep(line.number) || line.text.trim() === '') continue;
    yield { ...parseRecord(line, { precomputed }), bytes: line.bytes };
  }
}

// m:ss, or h:mm:ss from an hour on.
function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

// ", 40%, 0:03 left" for `bytes` of `totalBytes` done in `seconds`; empty while either is unknown.
function shareLeft(seconds, bytes, totalBytes) {
  if (!totalBytes || !(bytes > 0)) return '';
  const left = seconds * (totalBytes - bytes) / bytes;
  return `, ${Math.min(100, (100 * bytes) / totalBytes).toFixed(0)}%, ${clock(left)} left`;
}

// "1 document", "2 documents".
function counted(count, noun) {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

// A progress line on a terminal, redrawn in place; nothing when `stream` is not a terminal.
// `render(seconds, final)` gives its text. It is redrawn when work reports progress (at most
// 5 times a second) and every half second in between, so that it appears within a second and
// its figures move while a slow step runs. end(force) draws the final line, when something was
// drawn before or `force` is true, and stops the timer.
function progressLine(stream, render) {
  if (!stream.isTTY) return { update() {}, end() {} };
  const started = Date.now();
  let drawn = 0;
  let shown = false;
  let ended = false;
  const draw = (final) => {
    drawn = Date.now();
    shown = true;
    stream.write(`\r${render((drawn - started) / 1000, final)}\x1b[K${final ? '\n' : ''}`);
  };
  const timer = setInterval(() => draw(false), 500);
  timer.unref();
  return {
    update() {
      if (Date.now() - drawn >= 200) draw(false);
    },
    end(force = false) {
      clearInterval(timer);
      if ((shown || force) && !ended) draw(true);
      ended = true;
    },
  };
}

// The size of the file behind `stream` when it is a regular file, otherwise null.
function inputSize(stream) {
  try {
    const stat = fs.fstatSync(stream.fd);
    return stat.isFile() ? stat.size : null;
  } catch {
    return null;
  }
}

// Runs one command module: `--help` prints its usage; UsageError gives status 2 with the usage,
// CommandError status 1 with its message.
async function runCommand(name, command, args, io) {
  try {
    if (args.includes('--help') || args.includes('-h')) {
      io.stdout.write(command.usage);
      return 0;
    }
    return await command.main(args, io);
  } catch (e) {
    if (e instanceof UsageError) {
      const synopsis = command.usage.split('\n')[0];
      io.stderr.write(`vesk ${name}: ${e.message}\n${synopsis}\n(vesk ${name} --help describes it)\n`);
      return 2;
    }
    if (e instanceof CommandError) {
      io.stderr.write(`vesk ${name}: ${e.message}\n`);
      return 1;
    }
    throw e;
  }
}

module.exports = {
  DEFAULT_CACHE_DIR,
  VESK,
  CACHE_DIR_OPTION,
  UsageError,
  CommandError,
  LineError,
  parseCommandArgs,
  numberOption,
  cacheDirOf,
  openVesk,
  write,
  readLines,
  readRecords,
  parseRecord,
  inputSize,
  clock,
  shareLeft,
  counted,
  progressLine,
  runCommand,
};
