#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compression/PpmModelHeap.h"

namespace sfs {
namespace {

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kRunBytes = 128 * kPpmUnitSize;

// Heap offset of a reference.
uint32_t Offset(const TPpmModelHeap& H, uint32_t Ref) { return Ref - H.HeapStart(); }

std::vector<uint32_t> ListOffsets(const TPpmModelHeap& H, int Class) {
  std::vector<uint32_t> R;
  for (uint32_t Run = H.FreeListHead(Class); Run != kPpmNone; Run = H.NextFree(Run)) R.push_back(Offset(H, Run));
  return R;
}

class PpmModelHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FHeap.Open(1));
    FHeap.ResetAllocator();
  }
  // Uses up the unit area between the marks with runs of the given size.
  void FillUnitArea(uint32_t Units) {
    while (FHeap.LowMark() + Units * kPpmUnitSize <= FHeap.HighMark()) ASSERT_NE(FHeap.TakeUnits(Units), kPpmNone);
    while (FHeap.LowMark() != FHeap.HighMark()) ASSERT_NE(FHeap.TakeContextUnit(), kPpmNone);
  }
  TPpmModelHeap FHeap;
};

TEST(PpmClassTables, UnitsOfEveryClassAndClassOfEverySize) {
  const uint8_t Expected[kPpmClassCount] = {1,  2,  3,  4,  6,  8,  10, 12, 15,  18,  21,  24,  28,
                                            32, 36, 40, 44, 48, 52, 56, 60, 64,  68,  72,  76,  80,
                                            84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128};
  for (int C = 0; C < kPpmClassCount; ++C) EXPECT_EQ(kPpmClasses.ClassUnits[C], Expected[C]) << "class " << C;
  struct {
    uint32_t Units;
    int Class;
  } const Rows[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {7, 5}, {13, 8}, {25, 12}, {127, 37}, {128, 37}};
  for (const auto& R : Rows) EXPECT_EQ(kPpmClasses.UnitsClass[R.Units], R.Class) << R.Units << " units";
  for (uint32_t N = 1; N <= 128; ++N) {
    const int C = kPpmClasses.UnitsClass[N];
    EXPECT_GE(kPpmClasses.ClassUnits[C], N);
    if (C > 0) {
      EXPECT_LT(kPpmClasses.ClassUnits[C - 1], N);
    }
  }
}

TEST(PpmModelHeapOpen, SizeBoundsAndReuse) {
  TPpmModelHeap H;
  EXPECT_FALSE(H.Open(0));
  EXPECT_FALSE(H.Open(257));
  ASSERT_TRUE(H.Open(1));
  EXPECT_EQ(H.HeapSize(), kMiB);
  uint8_t* First = H.Base();
  H.Close();
  // The same size comes back as the same block on this thread.
  ASSERT_TRUE(H.Open(1));
  EXPECT_EQ(H.Base(), First);
  ASSERT_TRUE(H.Open(2));
  EXPECT_EQ(H.HeapSize(), 2 * kMiB);
  H.Close();
  TPpmModelHeap::ReleaseThreadCache();
}

TEST_F(PpmModelHeap, OneMebibyteUnitAreaAndMarks) {
  // Units run from byte 196 608 to byte 1 048 572; the reserve sits below them.
  EXPECT_EQ(Offset(FHeap, FHeap.LowMark()), 196608u);
  EXPECT_EQ(Offset(FHeap, FHeap.HighMark()), 1048572u);
  EXPECT_TRUE(FHeap.ReserveArea());
  for (int C = 0; C < kPpmClassCount; ++C) EXPECT_EQ(FHeap.FreeListHead(C), kPpmNone);

  // Context units come from the top, runs from the bottom.
  EXPECT_EQ(Offset(FHeap, FHeap.TakeContextUnit()), 1048560u);
  EXPECT_EQ(Offset(FHeap, FHeap.TakeUnits(5)), 196608u);  // class of 6 units
  EXPECT_EQ(Offset(FHeap, FHeap.LowMark()), 196608u + 72);
  EXPECT_EQ(Offset(FHeap, FHeap.TakeUnits(1)), 196680u);
}

TEST_F(PpmModelHeap, MarksMeetThenContextUnitsComeFromTheLists) {
  FillUnitArea(128);
  EXPECT_EQ(FHeap.LowMark(), FHeap.HighMark());
  EXPECT_TRUE(FHeap.ReserveArea());
  // The first exhaustion releases the reserve: 128 runs on list 37, highest address at the head.
  const uint32_t Unit = FHeap.TakeContextUnit();
  ASSERT_NE(Unit, kPpmNone);
  EXPECT_FALSE(FHeap.ReserveArea());
  EXPECT_EQ(Offset(FHeap, Unit), 127 * kRunBytes);
  // 127 units remain: 124 on list 36 and 3 on list 2.
  EXPECT_EQ(ListOffsets(FHeap, 36), std::vector<uint32_t>{127 * kRunBytes + 12});
  EXPECT_EQ(ListOffsets(FHeap, 2), std::vector<uint32_t>{127 * kRunBytes + 12 + 124 * 12});
  const auto Reserve = ListOffsets(FHeap, 37);
  ASSERT_EQ(Reserve.size(), 127u);
  EXPECT_EQ(Reserve.front(), 126 * kRunBytes);
  EXPECT_EQ(Reserve.back(), 0u);
}

TEST_F(PpmModelHeap, ReserveRunAtOffsetZeroIsUsableAndKeepsOlderRunsReachable) {
  // A run given back to list 37 before the reserve is released stays below the reserve.
  const uint32_t Old = FHeap.TakeUnits(128);
  FHeap.ReturnUnits(Old, 128);
  ASSERT_EQ(FHeap.TakeUnits(128), Old);  // list 37 serves class 37 first
  FHeap.ReturnUnits(Old, 128);
  FillUnitArea(4);

  // Requests of 124 units (class 36) now take one whole run of list 37 each.
  std::vector<uint32_t> Taken;
  for (int I = 0; I < 129; ++I) {
    const uint32_t R = FHeap.TakeUnits(124);
    ASSERT_NE(R, kPpmNone) << "request " << I;
    Taken.push_back(Offset(FHeap, R));
    EXPECT_EQ(FHeap.OffsetZeroRunTaken(), I >= 127) << "request " << I;
    // The 4-unit remainder went to list 3; take it so list 36 and below stay empty.
    ASSERT_NE(FHeap.TakeUnits(4), kPpmNone);
  }
  EXPECT_EQ(Taken[0], 127 * kRunBytes);
  EXPECT_EQ(Taken[127], 0u);
  EXPECT_EQ(Taken[128], Offset(FHeap, Old));
  EXPECT_EQ(FHeap.TakeUnits(124), kPpmNone);
}

TEST_F(PpmModelHeap, ExhaustionRules) {
  FillUnitArea(128);
  // A request for 128 units is not served from list 37 after the reserve comes free.
  EXPECT_EQ(FHeap.TakeUnits(128), kPpmNone);
  EXPECT_FALSE(FHeap.ReserveArea());
  EXPECT_EQ(ListOffsets(FHeap, 37).size(), 128u);
  // A smaller request is.
  EXPECT_EQ(Offset(FHeap, FHeap.TakeUnits(100)), 127 * kRunBytes);
  EXPECT_EQ(ListOffsets(FHeap, 12), std::vector<uint32_t>{127 * kRunBytes + 100 * 12});  // 28 units left
  // ResetAllocator brings the reserve back and empties the lists.
  FHeap.ResetAllocator();
  EXPECT_TRUE(FHeap.ReserveArea());
  EXPECT_FALSE(FHeap.OffsetZeroRunTaken());
  EXPECT_EQ(FHeap.FreeListHead(37), kPpmNone);
}

TEST_F(PpmModelHeap, SplitsPutTheRemainderOnExactLists) {
  struct {
    uint32_t FromUnits, ToUnits;
    std::vector<std::pair<int, uint32_t>> Pushed;  // class, units into the run
  } const Rows[] = {
      {24, 6, {{9, 6}}},            // 18 units whole onto list 9
      {28, 1, {{11, 1}, {2, 25}}},  // 27 units: 24 onto list 11, 3 onto list 2
      {128, 120, {{5, 120}}},       // 8 units
      {6, 1, {{3, 1}, {0, 5}}},     // 5 units: 4 onto list 3, 1 onto list 0
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(::testing::Message() << R.FromUnits << " -> " << R.ToUnits);
    FHeap.ResetAllocator();
    const uint32_t Run = FHeap.TakeUnits(R.FromUnits);
    EXPECT_EQ(FHeap.CutUnits(Run, R.FromUnits, R.ToUnits), Run);
    for (int C = 0; C < kPpmClassCount; ++C) {
      std::vector<uint32_t> Want;
      for (const auto& [Class, At] : R.Pushed)
        if (Class == C) Want.push_back(Offset(FHeap, Run) + At * kPpmUnitSize);
      EXPECT_EQ(ListOffsets(FHeap, C), Want) << "list " << C;
    }
  }
}

TEST_F(PpmModelHeap, GrowAndCutMoveRunsBetweenLists) {
  const uint32_t Run = FHeap.TakeUnits(1);
  std::memset(FHeap.At(Run), 0x5A, kPpmUnitSize);
  // 5 -> 6 units stays within one class; 1 -> 2 changes class.
  const uint32_t Five = FHeap.TakeUnits(5);
  EXPECT_EQ(FHeap.GrowUnits(Five, 5), Five);
  const uint32_t Grown = FHeap.GrowUnits(Run, 1);
  ASSERT_NE(Grown, Run);
  EXPECT_EQ(FHeap.At(Grown)[11], 0x5A);
  EXPECT_EQ(FHeap.FreeListHead(0), Run);

  // Cutting takes a run of the new class from its list when there is one, copying the front.
  std::memset(FHeap.At(Grown), 0x33, 2 * kPpmUnitSize);
  const uint32_t Cut = FHeap.CutUnits(Grown, 2, 1);
  EXPECT_EQ(Cut, Run);
  EXPECT_EQ(FHeap.At(Cut)[0], 0x33);
  EXPECT_EQ(FHeap.FreeListHead(1), Grown);

  // A grow that finds no memory reports none and keeps the run where it is.
  FillUnitArea(128);
  while (FHeap.TakeUnits(1) != kPpmNone) {
  }
  EXPECT_EQ(FHeap.GrowUnits(Cut, 1), kPpmNone);
  EXPECT_EQ(FHeap.At(Cut)[0], 0x33);
}

}  // namespace
}  // namespace sfs
