// Corpora for the embedding benchmarks, all built from the Cranfield collection.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "cranfield.h"

namespace vesk::bench {

// Documents of mixed length: document i joins 1 + i % 4 consecutive Cranfield
// documents, so that lengths spread from a dozen tokens to the model's limit.
inline std::vector<std::string> joined_documents(size_t count) {
  const std::vector<std::string> cranfield = support::cranfield_documents();
  std::vector<std::string> texts;
  if (cranfield.empty()) return texts;
  texts.reserve(count);
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    for (size_t k = 0; k <= i % 4; ++k) {
      if (k > 0) text += ' ';
      text += cranfield[next++ % cranfield.size()];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Documents of evenly spread lengths: document i takes the next 8 + (97 i mod 373)
// words of the collection's running text, about 12 to 500 tokens.
inline std::vector<std::string> mixed_documents(size_t count) {
  std::vector<std::string> words;
  for (const std::string& document : support::cranfield_documents()) {
    std::istringstream in(document);
    for (std::string word; in >> word;) words.push_back(word);
  }
  std::vector<std::string> texts;
  if (words.empty()) return texts;
  texts.reserve(count);
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    for (size_t w = 0; w < 8 + (97 * i) % 373; ++w) {
      if (w > 0) text += ' ';
      text += words[next++ % words.size()];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// The Cranfield documents repeated until `count` texts.
inline std::vector<std::string> repeated_documents(size_t count) {
  const std::vector<std::string> cranfield = support::cranfield_documents();
  std::vector<std::string> texts;
  if (cranfield.empty()) return texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) texts.push_back(cranfield[i % cranfield.size()]);
  return texts;
}

// Texts of one or two words taken from the collection, with a number now and then
// ("wing", "w17", "wing 3").
inline std::vector<std::string> short_texts(size_t count) {
  std::vector<std::string> words;
  for (const std::string& document : support::cranfield_documents()) {
    std::istringstream in(document);
    for (std::string word; in >> word && words.size() < 50000;) words.push_back(word);
  }
  std::vector<std::string> texts;
  if (words.empty()) return texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& word = words[(i * 7919) % words.size()];
    switch (i % 4) {
      case 0: texts.push_back(word); break;
      case 1: texts.push_back(word + " " + words[(i * 104729 + 1) % words.size()]); break;
      case 2: texts.push_back(word.substr(0, 1) + std::to_string(i % 100)); break;
      default: texts.push_back(word + " " + std::to_string(i % 10)); break;
    }
  }
  return texts;
}

}  // namespace vesk::bench
