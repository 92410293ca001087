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

function cacheDirOf(values) {
  return values['cache-dir'] ?? DEFAULT_CACHE_DIR;
}

// A Vesk for the command's options. The module is loaded here, not when a command is
// required, so that `--help` works without it.
function openVesk(values, io, { alpha } = {}) {
  const { Vesk } = require('../../index.js');
  const options = { cacheDir: cacheDirOf(values), showDownloadProgress: Boolean(io.stderr.isTTY) };
  if (alpha !== undefined) options.alpha = alpha;
  try {
    return new Vesk(options);
  } catch (e) {
    let message = e.message;
    for (let cause = e.cause; cause instanceof Error && cause !== e; cause = cause.cause) message += `: ${cause.message}`;
    if (/^Failed to retrieve model file/.test(e.message)) {
      message += `\nno model in ${path.resolve(options.cacheDir)}: get one with 'vesk model install <folder>' ` +
        "or 'vesk model build' (see 'vesk model --help')";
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
  inputSize,
  runCommand,
};
