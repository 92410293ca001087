#!/usr/bin/env node
'use strict';
// The `vesk` command: `vesk <command> ...` runs the command's module in lib/cli/, whose
// main(args, io) resolves to the exit status.
const fs = require('fs');
const path = require('path');
const { runCommand } = require('../lib/cli/common.js');

const CLI_DIR = path.join(__dirname, '..', 'lib', 'cli');

// Each command's module in lib/cli/, by the command's name.
const COMMAND_FILES = {
  cache: 'cache.js',
  embed: 'embed.js',
  explain: 'explain.js',
  index: 'index_command.js',
  model: 'model.js',
  search: 'search.js',
  serve: 'serve.js',
};

function commandNames() {
  return Object.keys(COMMAND_FILES).sort();
}

function overview() {
  const names = commandNames();
  const width = Math.max(...names.map((n) => n.length));
  const lines = names.map((n) => `  ${n.padEnd(width)}  ${require(path.join(CLI_DIR, COMMAND_FILES[n])).summary}`);
  return 'usage: vesk <command> [options]\n\n' +
    'Sparse vectors for lexical search, from the command line.\n\n' +
    `commands:\n${lines.join('\n')}\n\n` +
    "'vesk <command> --help' describes a command.\n";
}

async function main(argv, io) {
  const [name, ...args] = argv;
  if (name === undefined || name === '--help' || name === '-h' || name === 'help') {
    (name === undefined ? io.stderr : io.stdout).write(overview());
    return name === undefined ? 2 : 0;
  }
  if (name === '--version') {
    io.stdout.write(`${require('../package.json').version}\n`);
    return 0;
  }
  if (!commandNames().includes(name)) {
    io.stderr.write(`vesk: unknown command '${name}'\n\n${overview()}`);
    return 2;
  }
  return runCommand(name, require(path.join(CLI_DIR, COMMAND_FILES[name])), args, io);
}

// Where standard output was closed when the process started (`vesk embed >&-`), Node puts
// /dev/null in its place, opened for reading and writing; a redirection to /dev/null is
// write-only. Known on Linux only; elsewhere false.
function stdoutClosedAtStart() {
  try {
    if (fs.readlinkSync('/proc/self/fd/1') !== '/dev/null') return false;
    const flags = /^flags:\s*([0-7]+)$/m.exec(fs.readFileSync('/proc/self/fdinfo/1', 'utf8'));
    return flags !== null && (parseInt(flags[1], 8) & 3) === 2;
  } catch {
    return false;
  }
}

// A write to standard output that fails ends the run with status 1: quietly for a reader
// that went away (`vesk embed ... | head`), with the reason otherwise (a full disk).
process.stdout.on('error', (e) => {
  if (e.code !== 'EPIPE') process.stderr.write(`vesk: cannot write to standard output: ${e.message}\n`);
  process.exit(1);
});

if (stdoutClosedAtStart()) {
  process.stderr.write('vesk: standard output is closed: what the command writes would be lost\n');
  process.exit(1);
}

main(process.argv.slice(2), { stdin: process.stdin, stdout: process.stdout, stderr: process.stderr, env: process.env })
  .then((status) => {
    process.exitCode = status;
  }, (e) => {
    process.stderr.write(`vesk: ${e && e.stack ? e.stack : e}\n`);
    process.exitCode = 1;
  });
