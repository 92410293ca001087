'use strict';
// `vesk cache prune`: removes the partial downloads that failed or interrupted downloads leave
// in the cache's tmp/ folder.
const fs = require('fs');
const path = require('path');
const { CACHE_DIR_OPTION, CommandError, UsageError, parseCommandArgs, cacheDirOf } = require('./common.js');

const summary = 'look after the model cache: remove partial downloads';

const usage = `usage: vesk cache prune [--cache-dir DIR] [--all]

Removes the partial downloads left in the cache's tmp/ folder by downloads that failed
or were interrupted. A file written to within the last 10 minutes may belong to a
download still running in another process and is kept, unless --all is given. Nothing
else in the cache is touched.

options:
  --cache-dir DIR  model cache folder (default $HF_HUB_CACHE,
                   $HF_HOME/hub, else .vesk_cache)
  --all            also remove recently written files
`;

// A live download writes at least once a minute (it gives up after a minute without data).
const IN_USE_MS = 10 * 60 * 1000;
// The names downloads give their temporary files.
const TEMP_NAME = /^[A-Za-z0-9]{7}$/;

function prune(args, io) {
  const { values } = parseCommandArgs(args, { ...CACHE_DIR_OPTION, all: { type: 'boolean' } });
  const tmp = path.join(cacheDirOf(values, io.env), 'tmp');
  // Only a real folder of the cache is pruned: a tmp/ that is a link may lead anywhere.
  const folder = fs.lstatSync(tmp, { throwIfNoEntry: false });
  if (folder && !folder.isDirectory()) {
    throw new CommandError(`${tmp} is not a folder of the cache (${folder.isSymbolicLink() ? 'a symbolic link' : 'a file'}); ` +
      'nothing removed');
  }
  const sameFolder = () => {
    const now = fs.lstatSync(tmp, { throwIfNoEntry: false });
    return now?.isDirectory() && now.dev === folder.dev && now.ino === folder.ino;
  };
  let names;
  try {
    names = folder ? fs.readdirSync(tmp) : [];
  } catch (e) {
    if (e.code !== 'ENOENT') throw new CommandError(`cannot read ${tmp}: ${e.message}`);
    names = [];
  }
  const now = Date.now();
  let removed = 0;
  let bytes = 0;
  let kept = 0;
  for (const name of names) {
    const file = path.join(tmp, name);
    const stat = fs.lstatSync(file, { throwIfNoEntry: false });
    if (!stat?.isFile() || !TEMP_NAME.test(name)) continue;
    if (!values.all && now - stat.mtimeMs < IN_USE_MS) {
      kept += 1;
      continue;
    }
    // The folder is checked again right before each removal, in case it was swapped meanwhile;
    // unlink removes a link itself, never what it leads to.
    if (!sameFolder()) throw new CommandError(`${tmp} changed while it was pruned; stopped`);
    try {
      fs.unlinkSync(file);
    } catch (e) {
      if (e.code === 'ENOENT') continue;
      throw new CommandError(`cannot remove ${file}: ${e.message}`);
    }
    removed += 1;
    bytes += stat.size;
  }
  const mib = (bytes / 1048576).toFixed(1);
  let report = `removed ${removed} partial download${removed === 1 ? '' : 's'} (${mib} MiB) from ${tmp}`;
  if (kept > 0) report += `; kept ${kept} written to in the last 10 minutes (--all removes them)`;
  io.stdout.write(`${report}\n`);
  return 0;
}

async function main(args, io) {
  const [action, ...rest] = args;
  if (action === 'prune') return prune(rest, io);
  throw new UsageError(action === undefined ? 'say prune' : `unknown action '${action}'`);
}

module.exports = { summary, usage, main };
