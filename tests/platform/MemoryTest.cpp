#include "platform/Memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace sfs {
namespace {

// Small blocks come from the heap, mid-sized and large ones from mappings of
// their own: each must come zeroed, take writes to its last byte, and go back.
TEST(Memory, ZeroedBlocksOfEverySizeClass) {
  for (const size_t Bytes : {size_t{1}, size_t{4000}, size_t{64} << 10, size_t{300000}, size_t{2} << 20,
                             (size_t{5} << 20) + 123}) {
    SCOPED_TRACE(Bytes);
    for (const bool ForFill : {false, true}) {
      std::unique_ptr<uint8_t[], TFreeZeroed> P(
          static_cast<uint8_t*>(ForFill ? AllocateZeroedForFill(Bytes, Bytes / 3) : AllocateZeroed(Bytes)));
      ASSERT_NE(P, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(P.get()) % 16, 0u);
      // Large blocks start on a huge-page boundary, so each of their pages can be one.
      if (Bytes >= (size_t{2} << 20)) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(P.get()) % (size_t{2} << 20), 0u);
      }
      std::vector<uint8_t> Zero(Bytes, 0);
      EXPECT_EQ(std::memcmp(P.get(), Zero.data(), Bytes), 0);
      std::memset(P.get(), 0xA5, Bytes);
      EXPECT_EQ(P[Bytes - 1], 0xA5);
    }
  }
  FreeZeroed(nullptr);
}

// A name store grows by reallocation through the allocator.
TEST(Memory, ZeroedAllocatorBacksAGrowingVector) {
  std::vector<char, TZeroedAllocator<char>> Store;
  for (int I = 0; I < 3'000'000; ++I) Store.push_back(static_cast<char>('a' + I % 26));
  EXPECT_EQ(Store.size(), 3'000'000u);
  EXPECT_EQ(Store[2'999'999], static_cast<char>('a' + 2'999'999 % 26));
}

}  // namespace
}  // namespace sfs
