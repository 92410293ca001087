'use strict';
// The search page in a real browser: Debian's chromium, headless, driven by puppeteer-core,
// against a real service on 127.0.0.1 with the tiny model. Screenshots go to
// test-artifacts/serve/ (desktop and phone width).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { REPO_ROOT, makeTempDir, tinyModelCache } = require('./helpers/model_cache');
const { Vesk, openIndex } = require(REPO_ROOT);
const { createService } = require('../../lib/serve/service.js');
const { Explainer } = require('../../lib/serve/explainer.js');

const ARTIFACTS = path.join(REPO_ROOT, 'test-artifacts', 'serve');

// The chromium on PATH, or null.
function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return null;
}

const CHROMIUM = findChromium();
const skip = CHROMIUM ? false : 'chromium is not installed (tools/setup.sh installs it)';

const DOCS = [
  { id: 'wing-1', text: 'The wings of supersonic aircraft in the slipstream of a propeller, measured in a wind tunnel.' },
  { id: 'heat-2', text: 'Heat transfer in laminar boundary layers at high speed, with suction through the wall.' },
  { id: 'span-3', text: 'Lift distribution along the span of swept wings at subsonic speeds.' },
  { id: 'cat-4', text: 'A cat sat on the mat.' },
];

async function launch() {
  const puppeteer = require('puppeteer-core');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${makeTempDir('vesk-chromium-')}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // The browser is not ours to instrument: a sanitizer runtime preloaded into the tests'
  // processes (tools/test_sanitized.sh) stays out of it.
  const env = { ...process.env };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'NODE_OPTIONS']) delete env[name];
  return puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, env, ignoreDefaultArgs: ['--headless=new'] });
}

test('the page searches, shows hits with their words, switches the mode and explains a text', { skip, timeout: 120000 }, async (t) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const vesk = new Vesk({ cacheDir: tinyModelCache(), showDownloadProgress: false });
  const index = await openIndex({ vesk, store: ':memory:' });
  const service = createService({ vesk, index, explainer: new Explainer({ cacheDir: tinyModelCache() }) });
  const { port } = await service.listen(0, '127.0.0.1');
  const base = `http://127.0.0.1:${port}/`;
  t.after(() => service.stop(1000));
  await index.add(DOCS, { keepText: true });

  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  const failures = [];
  page.on('pageerror', (e) => failures.push(e.message));
  page.on('requestfailed', (r) => failures.push(`${r.url()}: ${r.failure()?.errorText}`));
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) outside.push(r.url()); });
  await page.setViewport({ width: 1100, height: 900 });
  await page.goto(base, { waitUntil: 'networkidle0' });
  await page.waitForFunction(() => /4 documents/.test(document.getElementById('meta').textContent));

  // The keyboard alone: "/" focuses the box, Enter searches.
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'query');
  await page.keyboard.type('wings slipstream propeller');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.hit');
  const shown = async () => page.$$eval('.hit', (hits) => hits.map((h) => ({
    id: h.querySelector('.id').textContent,
    score: Number(h.querySelector('.score').lastChild.textContent),
    marks: [...h.querySelectorAll('mark.q')].map((m) => m.textContent.toLowerCase()),
    added: [...h.querySelectorAll('mark.fb')].map((m) => m.textContent.toLowerCase()),
    words: [...h.querySelectorAll('.words .w:not(.fb)')].map((w) => w.textContent),
    feedbackWords: [...h.querySelectorAll('.words .w.fb')].map((w) => w.textContent),
    bars: h.querySelectorAll('.words .bar').length,
  })));
  const expected = await index.search('wings slipstream propeller', { k: 10, scoring: 'hybrid' });
  let hits = await shown();
  assert.deepEqual(hits.map((h) => h.id), expected.map((h) => h.id));
  hits.forEach((h, n) => assert.ok(Math.abs(h.score - expected[n].score) <= 1e-3 * Math.abs(expected[n].score), h.id));
  // The query's words are highlighted in the text and listed with a bar each; the words feedback
  // added are named from the text and marked apart.
  const [top] = await index.search('wings slipstream propeller', { k: 1, explain: true });
  const addedCount = top.explain.words.length - 3;
  assert.ok(addedCount > 0, 'feedback added words to the top hit');
  assert.equal(hits[0].id, 'wing-1');
  assert.deepEqual([...new Set(hits[0].marks)].sort(), ['propeller', 'slipstream', 'wings']);
  assert.deepEqual([...hits[0].words].sort(), ['propeller', 'slipstream', 'wings']);
  assert.equal(hits[0].feedbackWords.length, addedCount);
  assert.equal(hits[0].bars, 3 + addedCount);
  for (const w of hits[0].feedbackWords) assert.ok(hits[0].added.includes(w), `${w} is marked in the text`);
  await page.screenshot({ path: path.join(ARTIFACTS, 'search-desktop.png'), fullPage: true });

  // Switching the mode searches again with it.
  await page.click('.modes label:nth-of-type(3)');
  await page.waitForFunction(() => /bm25 scoring/.test(document.getElementById('search-status').textContent));
  const bm25 = await index.search('wings slipstream propeller', { k: 10, scoring: 'bm25' });
  hits = await shown();
  assert.deepEqual(hits.map((h) => h.id), bm25.map((h) => h.id));
  assert.ok(Math.abs(hits[0].score - bm25[0].score) <= 1e-3 * bm25[0].score);
  assert.equal(await page.$eval('input[value="bm25"]', (i) => i.checked), true);
  assert.deepEqual(hits[0].feedbackWords, [], 'bm25 has no feedback by default');
  assert.deepEqual([...hits[0].words].sort(), ['propeller', 'slipstream', 'wings']);

  // A bad answer shows the service's message.
  await page.evaluate(() => { document.getElementById('k').innerHTML = '<option>5000</option>'; });
  await page.select('#k', '5000');
  await page.waitForFunction(() => document.getElementById('search-status').classList.contains('error'));
  assert.match(await page.$eval('#search-status', (s) => s.textContent), /k must be at most 1000/);

  // Explain: the tab by keyboard, a text, Ctrl+Enter.
  await page.focus('#tab-search');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.$eval('#view-explain', (v) => v.hidden), false);
  await page.focus('#explain-text');
  await page.keyboard.type('The wings of the aircraft, in its slipstream.');
  await page.keyboard.down('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Control');
  await page.waitForSelector('.explain-out tbody tr');
  const rows = await page.$$eval('.explain-out tbody tr', (trs) => trs.map((tr) => ({
    word: tr.querySelector('.word').textContent,
    pieces: [...tr.querySelectorAll('.piece')].map((p) => p.textContent),
    stem: tr.querySelector('.stem').textContent,
    dropped: tr.classList.contains('dropped'),
    bar: tr.querySelector('.bar > span')?.style.width ?? null,
  })));
  const words = vesk.explain('The wings of the aircraft, in its slipstream.');
  assert.deepEqual(rows.map((r) => [r.word, r.pieces, r.stem, r.dropped]),
    words.map((w) => [w.word, w.pieces, w.stem ?? '–', !w.kept]));
  const largest = Math.max(...words.filter((w) => w.kept).map((w) => w.value));
  rows.forEach((r, n) => {
    if (words[n].kept) assert.ok(Math.abs(parseFloat(r.bar) - (100 * words[n].value) / largest) < 0.01, r.word);
    else assert.equal(r.bar, null);
  });
  await page.screenshot({ path: path.join(ARTIFACTS, 'explain-desktop.png'), fullPage: true });

  // A phone's width (the page loads again): nothing is wider than the screen.
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await page.waitForFunction(() => /4 documents/.test(document.getElementById('meta').textContent));
  await page.type('#query', 'wings slipstream propeller');
  await page.click('#search-form button[type="submit"]');
  await page.waitForFunction(() => /results? for/.test(document.getElementById('search-status').textContent));
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  await page.screenshot({ path: path.join(ARTIFACTS, 'search-phone.png'), fullPage: true });
  await page.click('#tab-explain');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  await page.screenshot({ path: path.join(ARTIFACTS, 'explain-phone.png'), fullPage: true });

  assert.deepEqual(failures, []);
  assert.deepEqual(outside, [], 'the page asks for nothing outside the service');
});
