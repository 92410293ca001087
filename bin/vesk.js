#!/usr/bin/env node
'use strict';
// The `vesk` command: `vesk <command> ...` runs the command's module in lib/cli/, whose
// main(args, io) resolves to the exit status.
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

// A closed standard output (`vesk embed ... | head`) ends the run quietly.
process.stdout.on('error', (e) => {
  if (e.code !== 'EPIPE') throw e;
  process.exit(1);
});

main(process.argv.slice(2), { stdin: process.stdin, stdout: process.stdout, stderr: process.stderr, env: process.env })
  .then((status) => {
    process.exitCode = status;
  }, (e) => {
    process.stderr.write(`vesk: ${e && e.stack ? e.stack : e}\n`);
    process.exitCode = 1;
  });
