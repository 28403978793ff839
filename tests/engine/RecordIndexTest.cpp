/*
 * Exercises TRecordIndex by position, by search and by walking. One test repeats seeded random
 * inserts and erases on a std::vector and compares the two at intervals. The other searches and
 * walks an index of 3000 even numbers, up to its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sfs/engine/RecordIndex.h"

namespace sfs {
namespace {

// Against a flat vector, across many block splits and removals.
TEST(RecordIndex, BehavesLikeOneFlatArray) {
  TRecordIndex Index;
  std::vector<int32_t> Flat;
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937 Rng(7);
  auto Check = [&] {
    ASSERT_EQ(Index.Count(), static_cast<int32_t>(Flat.size()));
    for (size_t P = 0; P < Flat.size(); ++P) ASSERT_EQ(Index.At(static_cast<int32_t>(P)), Flat[P]) << P;
  };
  for (int Step = 0; Step < 20000; ++Step) {
    // Mostly inserts first, then only removals.
    const bool Grow = Step < 12000 && (Flat.empty() || Rng() % 3 != 0);
    if (Grow) {
      // Adding 1 lets Pos equal the size, which appends.
      const auto Pos = static_cast<int32_t>(Rng() % (Flat.size() + 1));
      const auto Value = static_cast<int32_t>(Rng());
      Index.Insert(Pos, Value);
      Flat.insert(Flat.begin() + Pos, Value);
    } else if (!Flat.empty()) {
      const auto Pos = static_cast<int32_t>(Rng() % Flat.size());
      Index.Erase(Pos);
      Flat.erase(Flat.begin() + Pos);
    }
    if (Step % 2000 == 0) Check();
  }
  Check();
  while (!Flat.empty()) {
    Index.Erase(0);
    Flat.erase(Flat.begin());
  }
  Check();
  Index.Insert(0, 5);
  EXPECT_EQ(Index.At(0), 5);
}

TEST(RecordIndex, LowerBoundAndVisitAcrossBlocks) {
  TRecordIndex Index;
  for (int32_t V = 0; V < 3000; ++V) Index.Insert(V, V * 2);  // even numbers, several blocks
  for (int32_t Key : {-1, 0, 1, 1023, 1024, 1025, 5998, 5999, 7000}) {
    // Entry P holds 2P, so the entries below Key number Key / 2 rounded up: 1023 gives 512, and
    // 7000 gives 3500, cut to 3000.
    const int32_t Expected = std::clamp((Key + 1) / 2, 0, 3000);
    EXPECT_EQ(Index.LowerBound([&](int32_t E) { return E < Key; }), Expected) << Key;
  }
  std::vector<int32_t> Seen;
  Index.VisitFrom(510, [&](int32_t E) {
    Seen.push_back(E);
    // Returning false ends the walk, here at position 519.
    return Seen.size() < 10;
  });
  ASSERT_EQ(Seen.size(), 10u);
  EXPECT_EQ(Seen.front(), 1020);
  EXPECT_EQ(Seen.back(), 1038);
  Seen.clear();
  Index.VisitFrom(2998, [&](int32_t E) {
    Seen.push_back(E);
    return true;
  });
  EXPECT_EQ(Seen, (std::vector<int32_t>{5996, 5998}));
  // A start at Count() must visit nothing.
  Index.VisitFrom(3000, [&](int32_t) { return ADD_FAILURE(), false; });
  Index.Clear();
  EXPECT_EQ(Index.Count(), 0);
  EXPECT_EQ(Index.LowerBound([](int32_t) { return true; }), 0);
}

}  // namespace
}  // namespace sfs
