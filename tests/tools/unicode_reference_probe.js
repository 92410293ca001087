// Prints, for every Unicode scalar value, how the reference tokenizer package classifies
// and maps it: one line per code point, fields separated by ';'. Input for
// generate_unicode_overrides.py. Usage: node unicode_reference_probe.js > probe.txt
'use strict';
const t = require('tokenizers');

const removedByClean = t.bertNormalizer({ cleanText: true, handleChineseChars: false, stripAccents: false, lowercase: false });
const stripMarks = t.stripAccentsNormalizer();
const bertStrip = t.bertNormalizer({ cleanText: false, handleChineseChars: false, stripAccents: true, lowercase: false });
const lower = t.lowercase();
const forms = [t.nfdNormalizer(), t.nfkdNormalizer(), t.nfcNormalizer(), t.nfkcNormalizer()];
const punctuation = t.punctuationPreTokenizer();
const whitespace = t.whitespacePreTokenizer();
const digits = t.digitsPreTokenizer(false);
const hex = (s) => [...s].map((c) => c.codePointAt(0).toString(16)).join(' ');

const lines = [];
for (let c = 0; c <= 0x10ffff; c++) {
  if (c >= 0xd800 && c <= 0xdfff) continue;
  const ch = String.fromCodePoint(c);
  const framed = 'a' + ch + 'b';
  lines.push([
    c.toString(16),
    removedByClean.normalizeString(ch) === '' ? 1 : 0,
    stripMarks.normalizeString(ch) === '' ? 1 : 0,
    hex(lower.normalizeString(ch)),
    ...forms.map((f) => hex(f.normalizeString(ch))),
    punctuation.preTokenizeString(framed).length === 3 ? 1 : 0,
    whitespace.preTokenizeString(framed).length === 1 ? 1 : 0,
    digits.preTokenizeString(framed).length === 3 ? 1 : 0,
    bertStrip.normalizeString(ch) === '' ? 1 : 0,
  ].join(';'));
}
process.stdout.write(lines.join('\n') + '\n');
