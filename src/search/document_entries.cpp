#include "search/document_entries.h"

#include "search/varint.h"

namespace vesk::search {

void encode_entries(const DocumentEntries& entries, std::vector<std::uint8_t>& out) {
  put_varint(out, static_cast<std::uint32_t>(entries.terms.size()));
  std::uint32_t previous = 0;
  for (std::size_t j = 0; j < entries.terms.size(); ++j) {
    put_varint(out, entries.terms[j] - previous);
    put_varint(out, entries.counts[j]);
    previous = entries.terms[j];
  }
}

Result<DocumentEntries> decode_entries(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  std::uint32_t size = 0;
  // Each entry takes at least two bytes.
  if (!get_varint(at, end, size) || size > bytes.size() / 2) return fail("a document's entries are damaged");
  DocumentEntries entries;
  entries.terms.resize(size);
  entries.counts.resize(size);
  std::uint64_t term = 0;
  for (std::uint32_t j = 0; j < size; ++j) {
    std::uint32_t gap = 0;
    if (!get_varint(at, end, gap) || !get_varint(at, end, entries.counts[j]) || (j > 0 && gap == 0)) {
      return fail("a document's entries are damaged");
    }
    term += gap;
    if (term > 0xffffffffULL) return fail("a document's entries are damaged");
    entries.terms[j] = static_cast<std::uint32_t>(term);
  }
  if (at != end) return fail("a document's entries are damaged");
  return entries;
}

}  // namespace vesk::search
