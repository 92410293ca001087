// PieceTable: an open-addressing hash table from vocabulary strings to token ids,
// built once for WordPiece's many short lookups. Keys are views of strings owned
// elsewhere that must outlive the table.
//
// Thread-safety: immutable after building; find may run on several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tok {

class PieceTable {
 public:
  struct Entry {
    std::string_view key;       // what is looked up
    const std::string* token;   // the token string it stands for
    uint32_t id;
  };

  // Replaces the contents; keys must be distinct.
  void build(std::vector<Entry> entries);
  // The entry whose key equals `key`, or nullptr.
  const Entry* find(std::string_view key) const;

 private:
  static uint64_t hash(std::string_view key);
  std::vector<Entry> entries_;
  std::vector<uint64_t> slot_hash_;
  std::vector<uint32_t> slot_entry_;  // entry index + 1; 0 marks an empty slot
  uint64_t mask_ = 0;
};

}  // namespace vesk::tok
