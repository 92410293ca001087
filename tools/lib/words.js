'use strict';
// The stemmed, stopword-filtered words of a text, as term ids, for baselines that
// need term counts. Words are split as the BERT pre-tokenizer splits lower-case
// ASCII text (runs of letters and digits; each other character on its own), and
// each distinct word is mapped through the module's own query path, which drops
// stopwords and punctuation and stems and hashes what remains.

function makeTermizer(vesk) {
  const cache = new Map();
  const termOf = (word) => {
    let t = cache.get(word);
    if (t === undefined) {
      const v = vesk.queryEmbed([word])[0];
      t = v.indices.length === 1 ? v.indices[0] : null;
      cache.set(word, t);
    }
    return t;
  };
  return (text) => {
    const words = text.toLowerCase().match(/[a-z0-9]+|[^\sa-z0-9]/g) || [];
    const terms = [];
    for (const w of words) {
      const t = termOf(w);
      if (t !== null) terms.push(t);
    }
    return terms;
  };
}

module.exports = { makeTermizer };
