'use strict';
// The search page: talks to the service's JSON API (same origin) and draws with the DOM alone.
(() => {
  const $ = (id) => document.getElementById(id);
  const SNIPPET = 480; // characters of a long text shown before "Show all"

  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) {
      if (name === 'class') node.className = value;
      else if (name === 'text') node.textContent = value;
      else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value);
    }
    for (const child of children) if (child !== null && child !== undefined) node.append(child);
    return node;
  }

  async function api(method, route, body) {
    const response = await fetch(route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await response.json().catch(() => ({ error: `${response.status} ${response.statusText}` }));
    if (!response.ok) throw new Error(value.error || `${response.status} ${response.statusText}`);
    return value;
  }

  const fmt = (x, digits = 4) => (x === 0 ? '0' : Math.abs(x) >= 100 ? x.toFixed(1) : x.toPrecision(digits));

  function bar(fraction, label, absent = false, light = false) {
    const width = `${Math.max(0, Math.min(1, fraction)) * 100}%`;
    const fill = el('span');
    fill.style.width = width;
    const kind = absent ? 'bar absent' : light ? 'bar light' : 'bar';
    return el('div', { class: kind, role: 'img', 'aria-label': label }, fill);
  }

  function setStatus(node, text, error = false) {
    node.textContent = text;
    node.classList.toggle('error', error);
  }

  // ---- tabs ----
  const tabs = [$('tab-search'), $('tab-explain')];
  function select(tab) {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      $(t.getAttribute('aria-controls')).hidden = !on;
    }
  }
  for (const t of tabs) {
    t.addEventListener('click', () => select(t));
    t.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      const next = tabs[(tabs.indexOf(t) + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      select(next);
      next.focus();
    });
  }
  document.addEventListener('keydown', (e) => {
    const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement?.tagName ?? '');
    if (e.key === '/' && !typing) {
      e.preventDefault();
      select(tabs[0]);
      $('query').focus();
    }
  });

  // ---- search ----
  let hasStore = false;
  async function refreshMeta() {
    try {
      const stats = await api('GET', '/stats');
      hasStore = stats.documents !== null;
      $('meta').textContent = hasStore ? `${stats.documents.toLocaleString('en')} documents` : 'no store: explain only';
      if (!hasStore) setStatus($('search-status'), 'This service has no store; start it with --store to search. Explain works.');
    } catch (e) {
      $('meta').textContent = `service unreachable: ${e.message}`;
    }
  }

  // The text with the marked words in <mark>, cut around the first mark when long.
  function markedText(text, marks, full, added = new Set()) {
    let from = 0;
    let to = text.length;
    if (!full && text.length > SNIPPET) {
      const first = marks.length ? marks[0][0] : 0;
      from = Math.max(0, first - 80);
      while (from > 0 && !/\s/.test(text[from - 1])) from -= 1;
      to = Math.min(text.length, from + SNIPPET);
    }
    const p = el('p', { class: 'text' });
    if (from > 0) p.append('… ');
    let at = from;
    for (const [start, end, index] of marks) {
      if (end <= from || start >= to) continue;
      p.append(text.slice(at, Math.max(at, start)));
      p.append(el('mark', { class: added.has(index) ? 'fb' : 'q', text: text.slice(Math.max(at, start), Math.min(end, to)) }));
      at = Math.min(end, to);
    }
    p.append(text.slice(at, to));
    if (to < text.length) p.append(' …');
    return p;
  }

  function drawHit(hit, rank, maxWeight) {
    const e = hit.explain;
    const total = e ? e.vesk + e.bm25 : 0;
    const head = el('div', { class: 'hit-head' },
      el('span', { class: 'rank', text: `${rank}.` }),
      el('span', { class: 'id', text: hit.id }),
      el('span', { class: 'score', title: 'score' }, el('small', { text: 'score ' }), fmt(hit.score)));
    const item = el('li', { class: 'hit', 'data-id': hit.id }, head);
    if (e && total > 0) {
      const parts = el('div', { class: 'parts', role: 'img', 'aria-label': `vesk part ${fmt(e.vesk)}, bm25 part ${fmt(e.bm25)}` },
        el('span', { class: 'v' }), el('span', { class: 'b' }));
      parts.children[0].style.width = `${(e.vesk / total) * 100}%`;
      parts.children[1].style.width = `${(e.bm25 / total) * 100}%`;
      item.append(parts, el('div', { class: 'legend' },
        el('span', { class: 'v' }, el('i'), `vesk ${fmt(e.vesk)}`),
        el('span', { class: 'b' }, el('i'), `bm25 ${fmt(e.bm25)}`)));
    }
    if (e && e.words.length) {
      const words = el('div', { class: 'words', 'aria-label': 'matched words and their weights in this document' });
      const own = e.words.filter((w) => !w.feedback).sort((a, b) => b.weight - a.weight);
      const added = e.words.filter((w) => w.feedback).sort((a, b) => b.weight - a.weight);
      const row = (into, w) => {
        const name = w.word || `#${w.index}`;
        into.append(
          el('span', { class: w.feedback ? 'w fb' : 'w', text: name }),
          bar(maxWeight > 0 ? w.weight / maxWeight : 0, `${name}: weight ${fmt(w.weight)}`, w.weight === 0, w.feedback),
          el('span', { class: 'num', text: `${fmt(w.weight, 3)} · ×${w.count}` }));
      };
      own.forEach((w) => row(words, w));
      if (added.length) {
        const more = el('div', { class: 'words' });
        added.forEach((w) => row(more, w));
        words.append(el('details', { class: 'group' },
          el('summary', { text: `${added.length} word${added.length === 1 ? '' : 's'} added by feedback` }), more));
      }
      item.append(words);
    }
    if (typeof hit.text === 'string') {
      let full = false;
      const added = new Set((e?.words ?? []).filter((w) => w.feedback).map((w) => w.index));
      let shown = markedText(hit.text, hit.marks ?? [], full, added);
      item.append(shown);
      const foot = el('div', { class: 'hit-foot' });
      if (hit.text.length > SNIPPET) {
        const toggle = el('button', { type: 'button', class: 'link', 'aria-expanded': 'false', text: 'Show all' });
        toggle.addEventListener('click', () => {
          full = !full;
          const next = markedText(hit.text, hit.marks ?? [], full, added);
          shown.replaceWith(next);
          shown = next;
          toggle.textContent = full ? 'Show less' : 'Show all';
          toggle.setAttribute('aria-expanded', String(full));
        });
        foot.append(toggle);
      }
      foot.append(el('button', {
        type: 'button', class: 'link', text: 'Explain this text',
        onclick: () => explainText(hit.text),
      }));
      item.append(foot);
    } else {
      item.append(el('p', { class: 'text none', text: 'No text kept for this document.' }));
    }
    return item;
  }

  let searchRun = 0;
  async function search() {
    const query = $('query').value.trim();
    if (!query) return;
    const scoring = document.querySelector('input[name="scoring"]:checked').value;
    const k = Number($('k').value);
    const run = ++searchRun;
    setStatus($('search-status'), 'Searching…');
    const started = performance.now();
    try {
      const { hits } = await api('POST', '/search', { query, k, scoring, explain: true, withText: true });
      if (run !== searchRun) return;
      const ms = performance.now() - started;
      const maxWeight = Math.max(0, ...hits.flatMap((h) => (h.explain ? h.explain.words.map((w) => w.weight) : [])));
      $('hits').replaceChildren(...hits.map((h, n) => drawHit(h, n + 1, maxWeight)));
      setStatus($('search-status'), hits.length === 0 ? `No document matches “${query}”.`
        : `${hits.length} result${hits.length === 1 ? '' : 's'} for “${query}”, ${scoring} scoring, ${ms.toFixed(0)} ms`);
    } catch (e) {
      if (run !== searchRun) return;
      $('hits').replaceChildren();
      setStatus($('search-status'), e.message, true);
    }
  }
  $('search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    search();
  });
  for (const input of document.querySelectorAll('input[name="scoring"]')) {
    input.addEventListener('change', () => { if ($('query').value.trim()) search(); });
  }
  $('k').addEventListener('change', () => { if ($('query').value.trim()) search(); });

  // ---- explain ----
  function drawExplain(words) {
    const kept = words.filter((w) => w.kept && w.value !== null);
    const max = Math.max(0, ...kept.map((w) => w.value));
    const rows = words.map((w) => {
      const pieces = el('td', { class: 'pieces' }, ...w.pieces.map((p) => el('span', { class: 'piece', text: p })));
      const weight = el('td', { class: 'weight' });
      if (!w.kept) weight.append(el('span', { class: 'dropped-label', text: 'dropped' }));
      else if (w.value === null) weight.append(el('span', { class: 'num', text: '–' }));
      else weight.append(bar(max > 0 ? w.value / max : 0, `${w.word}: ${fmt(w.value)}`), el('span', { class: 'num', text: fmt(w.value, 3) }));
      return el('tr', { class: w.kept ? 'kept' : 'dropped' },
        el('td', { class: 'word', text: w.word }), pieces,
        el('td', { class: 'stem', text: w.stem ?? '–' }),
        el('td', { class: 'index', text: w.index === null ? '–' : String(w.index) }),
        weight);
    });
    const table = el('table', {},
      el('thead', {}, el('tr', {}, ...['word', 'pieces', 'stem', 'index', 'weight'].map((h) => el('th', { scope: 'col', class: `${h}-h`, text: h })))),
      el('tbody', {}, ...rows));
    $('explain-out').replaceChildren(table);
    const dropped = words.length - words.filter((w) => w.kept).length;
    setStatus($('explain-status'), `${words.length} words: ${words.length - dropped} kept, ${dropped} dropped (stopwords, punctuation).`);
  }

  async function explain() {
    const text = $('explain-text').value;
    if (!text.trim()) return;
    setStatus($('explain-status'), 'Explaining…');
    try {
      const { words } = await api('POST', '/explain', { text });
      drawExplain(words);
    } catch (e) {
      $('explain-out').replaceChildren();
      setStatus($('explain-status'), e.message, true);
    }
  }
  function explainText(text) {
    $('explain-text').value = text;
    select(tabs[1]);
    $('explain-text').focus();
    explain();
  }
  $('explain-form').addEventListener('submit', (e) => {
    e.preventDefault();
    explain();
  });
  $('explain-text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      explain();
    }
  });

  refreshMeta();
})();
