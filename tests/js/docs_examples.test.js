'use strict';
// Every fenced example of the README and docs/ runs, so that none rots: JavaScript blocks as
// scripts (ES modules when they import), shell blocks with bash -e, each document's blocks in
// order in one fresh folder whose node_modules holds this checkout as `vesk` (and its command on
// the PATH) and whose .vesk_cache holds the model (the real one when built, else the tiny
// fixture), with HF_HUB_OFFLINE=1. An example that cannot run here says so on the line before
// its fence, `<!-- example: skip: REASON -->`, and only those are skipped. Blocks of other
// languages (text, plain output) are not examples.
const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { REPO_ROOT, REAL_REPOSITORY, TINY_REPOSITORY, layCache, makeTempDir, realModelAvailable } =
  require('./helpers/model_cache');

const DOCUMENTS = ['README.md', ...fs.readdirSync(path.join(REPO_ROOT, 'docs')).filter((f) => f.endsWith('.md'))
  .sort().map((f) => path.join('docs', f))];
const LANGUAGES = { js: 'js', javascript: 'js', mjs: 'js', sh: 'sh', bash: 'sh', shell: 'sh' };
const SKIP = /^<!-- example: skip: (.*\S) -->$/;

// The fenced blocks of a Markdown text: { line, language, code, skip } (skip: the reason or null).
function fencedBlocks(text) {
  const lines = text.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^(\s*)```(\S*)\s*$/.exec(lines[i]);
    if (!open) continue;
    const [, indent, language] = open;
    const start = i;
    const code = [];
    for (i++; i < lines.length && !/^\s*```\s*$/.test(lines[i]); i++) code.push(lines[i].slice(indent.length));
    assert.ok(i < lines.length, `the block at line ${start + 1} is not closed`);
    const marker = start > 0 ? SKIP.exec(lines[start - 1].trim()) : null;
    blocks.push({ line: start + 1, language: language.toLowerCase(), code: `${code.join('\n')}\n`, skip: marker && marker[1] });
  }
  return blocks;
}

// A folder to run a document's examples in.
function exampleFolder() {
  const dir = makeTempDir('vesk-docs-');
  const modules = path.join(dir, 'node_modules');
  fs.mkdirSync(path.join(modules, '.bin'), { recursive: true });
  fs.symlinkSync(REPO_ROOT, path.join(modules, 'vesk'), 'dir');
  fs.symlinkSync(path.join(REPO_ROOT, 'bin', 'vesk.js'), path.join(modules, '.bin', 'vesk'));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'docs-examples', version: '1.0.0', private: true }));
  layCache(realModelAvailable() ? REAL_REPOSITORY : TINY_REPOSITORY, path.join(dir, '.vesk_cache'));
  return dir;
}

function run(block, dir, index) {
  const env = { ...process.env, HF_HUB_OFFLINE: '1', PATH: `${path.join(dir, 'node_modules', '.bin')}${path.delimiter}${process.env.PATH}` };
  for (const name of ['HF_ENDPOINT', 'HF_TOKEN', 'CRANFIELD_DIR']) delete env[name];
  const options = { cwd: dir, env, encoding: 'utf8', timeout: 300000 };
  if (LANGUAGES[block.language] === 'sh') return spawnSync('bash', ['-euo', 'pipefail', '-c', block.code], options);
  const file = path.join(dir, `example-${index}.${/^import\s/m.test(block.code) ? 'mjs' : 'js'}`);
  fs.writeFileSync(file, block.code);
  return spawnSync(process.execPath, [file], options);
}

describe('the fenced blocks of the docs', () => {
  it('are found, closed, and every skipped one gives its reason', () => {
    const all = DOCUMENTS.flatMap((doc) => fencedBlocks(fs.readFileSync(path.join(REPO_ROOT, doc), 'utf8')));
    for (const kind of ['js', 'sh']) {
      assert.ok(all.some((b) => LANGUAGES[b.language] === kind && !b.skip), `no ${kind} example is found to run`);
    }
    // A marker that is not right before a fence would skip nothing: every one must be.
    for (const doc of DOCUMENTS) {
      const lines = fs.readFileSync(path.join(REPO_ROOT, doc), 'utf8').split('\n');
      lines.forEach((line, k) => {
        if (/example:/.test(line) && line.includes('<!--')) {
          assert.match(line.trim(), SKIP, `${doc}:${k + 1}`);
          assert.match(lines[k + 1] ?? '', /^\s*```/, `${doc}:${k + 1}: the marker must stand right before a fence`);
        }
      });
    }
  });
});

for (const doc of DOCUMENTS) {
  const blocks = fencedBlocks(fs.readFileSync(path.join(REPO_ROOT, doc), 'utf8')).filter((b) => LANGUAGES[b.language]);
  if (blocks.length === 0) continue;
  describe(`the examples of ${doc}`, { concurrency: false }, () => {
    let dir;
    before(() => {
      dir = exampleFolder();
    });
    blocks.forEach((block, index) => {
      const name = `${doc}:${block.line} (${block.language})`;
      it(name, { skip: block.skip || false, timeout: 300000 }, () => {
        const result = run(block, dir, index);
        assert.equal(result.error, undefined, `${name}: ${result.error}`);
        assert.equal(result.status, 0, `${name} failed:\n${block.code}\n${result.stdout}\n${result.stderr}`);
      });
    });
  });
}
