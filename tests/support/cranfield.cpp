/*
 * Reads the collection file line by line. A ".I " line opens a document, ".W" starts collecting
 * its text and another two-character dot line stops it. A document is stored only once the next
 * one opens or the input ends.
 */
#include "cranfield.h"

#include <cstdlib>
#include <fstream>

namespace vesk::support {

std::string cranfield_dir() {
  // As tools/lib/cranfield.js: CRANFIELD_DIR names another copy (a worktree's tests).
  if (const char* dir = std::getenv("CRANFIELD_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::string(VESK_SOURCE_DIR) + "/data/cranfield";
}

std::vector<std::string> cranfield_documents(size_t count) {
  std::ifstream in(cranfield_dir() + "/cran.all.1400");
  std::vector<std::string> documents;
  std::string line;
  std::string text;
  bool have = false;
  bool in_text = false;
  while (documents.size() < count && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(".I ", 0) == 0) {
      if (have) documents.push_back(text);
      have = true;
      text.clear();
      in_text = false;
    } else if (line == ".W") {
      in_text = true;
    } else if (line.size() == 2 && line[0] == '.') {
      in_text = false;
    } else if (in_text) {
      text += (text.empty() ? "" : " ") + line;
    }
  }
  // No ".I " line follows the last document. The count check drops a document that was opened just
  // as the limit was reached.
  if (have && documents.size() < count) documents.push_back(text);
  return documents;
}

}  // namespace vesk::support
