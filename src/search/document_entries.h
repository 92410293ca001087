// A document's entries: the terms of its vector and its counts (their union), each with its count
// (0 for a term only the vector holds). Stored as a varint of the number of entries and, when
// there are any, a varint of the first term, a byte each for the Rice parameters of the gaps and
// of the counts, then a bit stream (least significant bit first, padded with zeros to a byte):
// the first count, then per further entry in ascending unsigned term order the gap to the
// previous term less one and the count, each Rice-coded (the value shifted right by the parameter
// in unary as ones ended by a zero, then its low bits). The parameters are chosen per document,
// so a document takes about log2 of its mean gap plus two bits a term. The weights live in the
// postings only.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/result.h"

namespace vesk::search {

struct DocumentEntries {
  std::vector<std::uint32_t> terms;
  std::vector<std::uint32_t> counts;
};

// Appends the encoding of `entries` (terms ascending and distinct) to `out`.
void encode_entries(const DocumentEntries& entries, std::vector<std::uint8_t>& out);
// The same for entries given as two lists of one length; `gaps` is working room.
void encode_entries(std::span<const std::uint32_t> terms, std::span<const std::uint32_t> counts,
                    std::vector<std::uint8_t>& out, std::vector<std::uint32_t>& gaps);

// The entries of an encoding; an error when the bytes are damaged.
Result<DocumentEntries> decode_entries(std::span<const std::uint8_t> bytes);

}  // namespace vesk::search
