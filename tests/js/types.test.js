'use strict';
// index.d.ts under tsc --strict: a file using every declared member, readonly arrays
// included, compiles; misuses fail to.
const test = require('node:test');
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const { REPO_ROOT, makeTempDir } = require('./helpers/model_cache');

const TSC = path.join(REPO_ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
const skip = fs.existsSync(TSC) ? false : 'typescript is not installed (npm install)';
const USAGE = path.join(__dirname, 'fixtures', 'types_usage.ts');

// tsc's diagnostics for `files`, or '' when they compile.
function compile(files) {
  try {
    execFileSync(process.execPath, [TSC, '--strict', '--noEmit', '--lib', 'es2022,dom', ...files], { encoding: 'utf8' });
    return '';
  } catch (error) {
    return error.stdout || String(error);
  }
}

test('the declarations compile under --strict and reject misuse', { skip }, () => {
  const misuses = [
    ['texts of numbers', "v.embed([1]);"],
    ['a signal that is no AbortSignal', "void v.embedAsync(['a'], { signal: 5 });"],
    ['threads as a string', "new Vesk({ threads: '2' });"],
    ['the Promise taken as the result', "export const r: SparseEmbedding[] = v.queryEmbedAsync(['a']);"],
    ['feedback as a string', "export const o: SearchOptions = { feedback: 'on' };"],
  ];
  const header = [`import { SearchOptions, SparseEmbedding, Vesk } from ${JSON.stringify(REPO_ROOT)};`, 'const v = new Vesk();'];
  const misuse = path.join(makeTempDir(), 'misuse.ts');
  fs.writeFileSync(misuse, [...header, ...misuses.map(([, line]) => line)].join('\n') + '\n');
  // One run for both files: tsc is slow to start.
  const diagnostics = compile([USAGE, misuse]);
  assert.doesNotMatch(diagnostics, /types_usage\.ts/);
  misuses.forEach(([what], k) => assert.match(diagnostics, new RegExp(`misuse\\.ts\\(${header.length + k + 1},`), what));
});
