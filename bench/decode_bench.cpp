// Posting block decoding alone: decodes every block of the rows bench/posting_rows.js wrote (a
// store's real rows) over and over for about a second and prints the time a block and a posting.
//
//   vesk_decode_bench ROWS [SECONDS=1]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "search/posting_row.h"
#include "timed_passes.h"

namespace {

using vesk::search::BlockPostings;
using vesk::search::RowView;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vesk_decode_bench ROWS [SECONDS]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<RowView> rows;
  std::size_t blocks = 0;
  std::size_t postings = 0;
  for (std::size_t at = 0; at + 4 <= file.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, file.data() + at, 4);
    at += 4;
    if (size > file.size() - at) break;
    auto row = RowView::parse(std::span(file).subspan(at, size));
    if (!row) {
      std::fprintf(stderr, "a damaged row at byte %zu\n", at);
      return 1;
    }
    blocks += row->blocks();
    postings += row->postings();
    rows.push_back(std::move(*row));
    at += size;
  }
  if (rows.empty()) {
    std::fprintf(stderr, "no rows in %s\n", argv[1]);
    return 1;
  }
  BlockPostings block;
  // What was decoded, summed, so that none of it can be left out.
  std::uint64_t sum = 0;
  auto pass = [&] {
    for (const RowView& row : rows) {
      for (std::size_t b = 0; b < row.blocks(); ++b) {
        if (!row.decode(b, block)) {
          std::fprintf(stderr, "a block failed to decode\n");
          std::exit(1);
        }
        sum += block.docs[block.size - 1] + block.counts[0] + block.lengths[block.size / 2];
        std::uint32_t bits = 0;
        std::memcpy(&bits, &block.weights[block.size - 1], 4);
        sum += bits;
      }
    }
  };
  pass();
  const std::uint64_t one_pass = sum;
  const TimedPasses timed = timed_passes(seconds, pass);
  const std::size_t passes = timed.passes;
  const double elapsed = timed.seconds;
  const double per_block = elapsed * 1e9 / static_cast<double>(passes * blocks);
  const double per_posting = elapsed * 1e9 / static_cast<double>(passes * postings);
  std::printf("%zu rows, %zu blocks, %zu postings, %zu passes: %.1f ns a block, %.2f ns a posting (a pass's sum %llu)\n",
              rows.size(), blocks, postings, passes, per_block, per_posting, static_cast<unsigned long long>(one_pass));
  return 0;
}
