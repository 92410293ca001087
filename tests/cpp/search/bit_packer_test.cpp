// BitPacker writes the bytes BitWriter writes for the same fields and Rice values, whatever their
// widths and the bits above them, and nothing past the room it was promised.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "search/bit_packer.h"
#include "search/bit_stream.h"

namespace vesk::search {
namespace {

TEST(BitPacker, WritesWhatBitWriterWrites) {
  std::mt19937_64 rng(5);
  // Fields only, Rice values only (small and long quotients, every parameter), then both mixed.
  for (int mode = 0; mode < 3; ++mode) {
    for (int round = 0; round < 200; ++round) {
      std::vector<std::uint8_t> expected;
      BitWriter writer(expected);
      struct Op {
        bool rice;
        std::uint64_t bits;
        unsigned count;
      };
      std::vector<Op> ops;
      const std::size_t size = rng() % 60;
      for (std::size_t i = 0; i < size; ++i) {
        const bool rice = mode == 1 || (mode == 2 && rng() % 2 == 0);
        if (rice) {
          const auto k = static_cast<unsigned>(rng() % 32);
          // Quotients from 0 to a few hundred: one store, or the long path past 56 bits.
          const auto x = static_cast<std::uint32_t>(std::min<std::uint64_t>(
              (rng() % (rng() % 4 == 0 ? 300 : 8)) << k | (rng() & ((std::uint64_t{1} << k) - 1)), 0xffffffffU));
          ops.push_back({true, x, k});
          writer.put_rice(x, k);
        } else {
          const auto count = static_cast<unsigned>(rng() % 57);
          // Bits above the count are set too: only the low `count` may be written.
          const std::uint64_t bits = rng();
          ops.push_back({false, bits, count});
          writer.put_wide(bits, count);
        }
      }
      writer.finish();
      constexpr std::uint8_t kUntouched = 0xa5;
      std::vector<std::uint8_t> room(expected.size() + 8 + 16, kUntouched);
      BitPacker packer(room.data());
      for (const Op& op : ops) {
        if (op.rice) {
          packer.put_rice(static_cast<std::uint32_t>(op.bits), op.count);
        } else {
          packer.put(op.bits, op.count);
        }
      }
      const std::uint8_t* end = packer.finish();
      ASSERT_EQ(static_cast<std::size_t>(end - room.data()), expected.size()) << mode << " " << round;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), room.begin())) << mode << " " << round;
      for (std::size_t i = expected.size() + 8; i < room.size(); ++i) ASSERT_EQ(room[i], kUntouched) << i;
    }
  }
}

}  // namespace
}  // namespace vesk::search
