/*
 * Hashes vocabulary strings into a power-of-two slot array with linear probing; build fills the
 * slots from the entries, and find walks the same probe path, so both must hash and step alike.
 */
#include "tokenizer/piece_table.h"

#include <cstring>

namespace vesk::tok {

uint64_t PieceTable::hash(std::string_view key) {
  // FNV-1a over 8-byte words, then a final mix; keys are short.
  uint64_t h = 0xcbf29ce484222325ull ^ key.size();
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  h = (h ^ tail) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 32);
}

void PieceTable::build(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  // At least twice as many slots as entries, so a free slot always ends a probe: 20 entries give
  // 64 slots.
  size_t slots = 16;
  while (slots < entries_.size() * 2) slots *= 2;
  mask_ = slots - 1;
  slot_hash_.assign(slots, 0);
  slot_entry_.assign(slots, 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t h = hash(entries_[i].key);
    uint64_t s = h & mask_;
    while (slot_entry_[s] != 0) s = (s + 1) & mask_;
    slot_hash_[s] = h;
    slot_entry_[s] = static_cast<uint32_t>(i + 1);
  }
}

const PieceTable::Entry* PieceTable::find(std::string_view key) const {
  if (entries_.empty()) return nullptr;
  const uint64_t h = hash(key);
  for (uint64_t s = h & mask_; slot_entry_[s] != 0; s = (s + 1) & mask_) {
    // The stored hash rules out colliding slots before the string comparison.
    if (slot_hash_[s] == h) {
      const Entry& e = entries_[slot_entry_[s] - 1];
      if (e.key == key) return &e;
    }
  }
  return nullptr;
}

}  // namespace vesk::tok
