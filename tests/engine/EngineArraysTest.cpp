/*
 * Exercises the growable arrays of the engine: plain integers, keys paired with owned objects, and
 * headers paired with offsets. The tests watch Capacity next to ItemCount, because when storage is
 * reallocated matters as much as what it holds. For the paired arrays they check that both halves
 * move together through inserting, deleting and resizing. SearchSorted is tested by itself, with a
 * callback that compares an element with the key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <memory>
#include <vector>

#include "platform/Exception.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/SFSHeadersArray.h"
#include "sfs/engine/SortedPtrArray.h"

namespace sfs {
namespace {

std::vector<int32_t> Contents(const TIntegerArray& A) { return {A.Items().begin(), A.Items().end()}; }

TEST(IntegerArray, GrowthIsGeometricAndKeepsTheContents) {
  TIntegerArray A(0, 10, 100);
  int32_t Reallocations = 0;
  int64_t Copied = 0;  // elements moved by reallocations
  constexpr int32_t kCount = 1000000;
  for (int32_t I = 0; I < kCount; ++I) {
    const int32_t Before = A.Capacity();
    A.Add(I);
    if (A.Capacity() != Before) {
      ++Reallocations;
      Copied += I;
    }
  }
  // Geometric: a handful of reallocations, and every element is copied a
  // few times at most, not once per fixed step.
  EXPECT_LT(Reallocations, 40);
  // With a growth factor of 1.5 the copies add up to less than n + n/1.5 + n/2.25 and so on, which
  // is 3n. Growing by 100 slots at a time would copy about 5000 times the element count.
  EXPECT_LT(Copied, 3 * int64_t{kCount});
  EXPECT_LE(A.Capacity(), kCount + kCount / 2);
  EXPECT_EQ(A.ItemCount(), kCount);
  for (int32_t I = 0; I < kCount; I += 997) ASSERT_EQ(A[I], I);
  // The stride of 997 ends at index 999991, so the last element is checked separately.
  EXPECT_EQ(A[kCount - 1], kCount - 1);
}

TEST(IntegerArray, ReserveMakesRoomWithoutChangingTheCount) {
  TIntegerArray A(0, 10, 25);
  A.Add(7);
  A.Reserve(100000);
  EXPECT_EQ(A.ItemCount(), 1);
  // Reserve allocates the requested number of slots with no extra on top.
  EXPECT_EQ(A.Capacity(), 100000);
  for (int32_t I = 1; I < 100000; ++I) A.Add(I);
  EXPECT_EQ(A.Capacity(), 100000);  // no reallocation on the way
  EXPECT_EQ(A[0], 7);
  A.Reserve(10);  // smaller than what is there: nothing changes
  EXPECT_EQ(A.Capacity(), 100000);
}

TEST(IntegerArray, ShrinkingAndGrowingAgainKeepWhatStays) {
  TIntegerArray A(0, 10, 100);
  A.SetSize(60);
  for (int32_t I = 0; I < 60; ++I) A[I] = I + 1;
  // The sizes go down and up in uneven steps to mix cuts that may keep the storage with growth
  // that may reuse it. The smallest size is 5, so only the first five values are certain to
  // survive the whole sequence.
  for (const int32_t Size : {30, 55, 29, 32, 5, 40}) {
    SCOPED_TRACE(Size);
    A.SetSize(Size);
    ASSERT_EQ(A.ItemCount(), Size);
    for (int32_t I = 0; I < std::min(Size, 5); ++I) ASSERT_EQ(A[I], I + 1);
  }
  A.SetSize(200);  // past every earlier size: the new slots read as zero
  // The check starts at 60 because the slots from 5 to 59 were in use before, and the test
  // promises nothing about their contents.
  for (int32_t I = 60; I < 200; ++I) ASSERT_EQ(A[I], 0) << I;
  EXPECT_EQ(A[4], 5);
}

TEST(IntegerArray, ShrinkingStepByStepCutsRarely) {
  TIntegerArray A(0, 10, 100);
  A.SetSize(1000000);
  int32_t Cuts = 0;
  // There are 999 shrinking steps, but the capacity may change in fewer than 20 of them. Cutting
  // by halves from a million to a thousand would take about ten.
  for (int32_t N = 1000000 - 1000; N > 0; N -= 1000) {
    const int32_t Before = A.Capacity();
    A.SetSize(N);
    if (A.Capacity() != Before) ++Cuts;
  }
  EXPECT_LT(Cuts, 20);
}

TEST(IntegerArray, SetSizeZeroReleasesAndTheArrayGrowsAgain) {
  TIntegerArray A(0, 10, 100);
  for (int32_t I = 0; I < 61; ++I) A.Add(I);
  A.SetSize(0);
  EXPECT_EQ(A.ItemCount(), 0);
  EXPECT_EQ(A.Capacity(), 0);
  // Growth starts from capacity 0 here, where multiplying the old capacity alone would never yield
  // a slot.
  for (int32_t I = 0; I < 300; ++I) A.Add(I * 3);
  EXPECT_EQ(A.ItemCount(), 300);
  for (int32_t I = 0; I < 300; ++I) ASSERT_EQ(A[I], I * 3);
}

TEST(IntegerArray, InitialCountIsZeroFilled) {
  TIntegerArray A(3, 1, 10);
  EXPECT_EQ(Contents(A), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(A.Capacity(), 3);
}

TEST(IntegerArray, InsertAndDelete) {
  TIntegerArray A(0, 10, 100);
  for (int32_t V : {1, 2, 3}) A.Add(V);
  // An index beyond the count is no error. The three calls turn 1 2 3 into 1 2 3 9, then 1 2 3 8
  // 9, then 7 1 2 3 8 9.
  A.Insert(5, 9);  // past the end: appends
  A.Insert(3, 8);  // before the last element
  A.Insert(0, 7);
  EXPECT_EQ(Contents(A), (std::vector<int32_t>{7, 1, 2, 3, 8, 9}));
  const int32_t Capacity = A.Capacity();
  // Each index refers to the array as the previous call left it: the values removed are 7, then 9,
  // then 2.
  A.Delete(0);
  A.Delete(4);
  A.Delete(1);
  EXPECT_EQ(Contents(A), (std::vector<int32_t>{1, 3, 8}));
  EXPECT_EQ(A.Capacity(), Capacity);  // Delete keeps the storage
  A.Delete(0);
  A.Delete(0);
  A.Delete(0);
  EXPECT_EQ(A.Capacity(), 0);  // ...until the last element goes
}

// The target is a gap between elements, counted before the item is taken out. Moving 2 to 6 puts
// "c" in front of "g", moving 3 to 3 or to 4 changes nothing, and a target equal to the count
// moves the item to the end.
TEST(IntegerArray, MoveItemTakesAnInsertionPoint) {
  struct TCase {
    int32_t From, To;
    std::string Expected;
  };
  const TCase Cases[] = {
      {2, 6, "abdefcg"}, {5, 1, "afbcdeg"}, {3, 3, "abcdefg"}, {3, 4, "abcdefg"},
      {0, 7, "bcdefga"}, {6, 0, "gabcdef"}, {1, 0, "bacdefg"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << "MoveItem(" << C.From << ", " << C.To << ")");
    TIntegerArray A(0, 10, 100);
    for (char Ch : std::string("abcdefg")) A.Add(Ch);
    A.MoveItem(C.From, C.To);
    std::string Got;
    for (int32_t V : A.Items()) Got += static_cast<char>(V);
    EXPECT_EQ(Got, C.Expected);
  }
}

TEST(IntegerArray, SortBothWays) {
  TIntegerArray A(0, 10, 100);
  // The last value is the smallest 32-bit integer. A comparison that subtracts two elements would
  // overflow on it and sort it wrongly.
  for (int32_t V : {5, -3, 9, 0, 5, -2147483647 - 1}) A.Add(V);
  A.Sort(true);
  EXPECT_EQ(Contents(A), (std::vector<int32_t>{-2147483647 - 1, -3, 0, 5, 5, 9}));
  A.Sort(false);
  EXPECT_EQ(Contents(A), (std::vector<int32_t>{9, 5, 5, 0, -3, -2147483647 - 1}));
}

TEST(SearchSorted, EqualPositionOrInsertionPoint) {
  const std::vector<int32_t> V{1, 3, 3, 3, 7};
  // The callback returns a negative, zero or positive number for an element below, equal to or
  // above the key.
  auto Search = [&](int32_t Key) {
    return SearchSorted(static_cast<int32_t>(V.size()), [&](int32_t I) { return V[I] - Key; });
  };
  EXPECT_EQ(SearchSorted(0, [](int32_t) { return 0; }), 0);
  EXPECT_EQ(Search(0), 0);
  EXPECT_EQ(Search(2), 1);
  // Any of the three equal positions is a valid answer, so the value found is compared and not the
  // index.
  EXPECT_EQ(V[Search(3)], 3);
  EXPECT_EQ(Search(5), 4);
  EXPECT_EQ(Search(8), 5);
}

TEST(SortedPtrArray, AddKeepsKeysSortedAndFindsObjects) {
  TSortedPtrArray<int> A(0, 10, 25);
  // Each object holds its place in the order of adding, so after sorting the keys 3 5 7 9 belong
  // to the objects 1 3 0 2.
  const int32_t KeysInOrder[] = {7, 3, 9, 5};
  for (int I = 0; I < 4; ++I) A.Add(KeysInOrder[I], std::make_unique<int>(I));
  EXPECT_EQ(std::vector<int32_t>(A.Keys().begin(), A.Keys().end()), (std::vector<int32_t>{3, 5, 7, 9}));
  EXPECT_EQ(A.IndexOf(4), -1);
  EXPECT_EQ(A.IndexOf(10), -1);
  EXPECT_EQ(A.IndexOf(7), 2);
  EXPECT_EQ(*A.Find(9), 2);
  EXPECT_EQ(*A.Find(3), 1);
  EXPECT_EQ(A.Find(4), nullptr);
  EXPECT_EQ(*A.Ptrs()[1], 3);

  A.Delete(7);
  A.Delete(3);
  EXPECT_EQ(std::vector<int32_t>(A.Keys().begin(), A.Keys().end()), (std::vector<int32_t>{5, 9}));
  EXPECT_EQ(*A.Find(5), 3);
  EXPECT_EQ(*A.Find(9), 2);
}

TEST(SortedPtrArray, OwnsItsObjects) {
  // Each object counts its destruction; the sanitizer build catches a leak or a double free.
  int Gone = 0;
  struct TCounted {
    explicit TCounted(int* G) : FGone(G) {}
    ~TCounted() { ++*FGone; }
    int* FGone;
  };
  {
    TSortedPtrArray<TCounted> A(0, 2, 4);
    for (int32_t K = 0; K < 6; ++K) A.Add(K, std::make_unique<TCounted>(&Gone));
    A.Delete(2);
    EXPECT_EQ(Gone, 1);
    // TakeAt removes the entry and hands the object to the caller, so nothing is destroyed at this
    // point.
    std::unique_ptr<TCounted> Taken = A.TakeAt(A.IndexOf(4));
    EXPECT_EQ(Gone, 1);
    // Keys 0, 1, 3 and 5 are left, so cutting to two entries destroys the objects of 3 and 5 and
    // brings the count from 1 to 3.
    A.SetSize(2);  // keys 0 and 1 stay
    EXPECT_EQ(Gone, 3);
    A.Add(7, std::make_unique<TCounted>(&Gone));
    EXPECT_EQ(std::vector<int32_t>(A.Keys().begin(), A.Keys().end()), (std::vector<int32_t>{0, 1, 7}));
  }
  // Leaving the block destroys the taken object and the three still stored, 3 + 4 = 7 in all, one
  // for each object created.
  EXPECT_EQ(Gone, 7);
}

// An empty array and a missing key have different messages, and the second one reports the key and
// the count. A failed Delete leaves the stored entry as it was.
TEST(SortedPtrArray, DeleteErrorsAreExact) {
  TSortedPtrArray<int> A(0, 10, 25);
  try {
    A.Delete(1);
    FAIL() << "no throw";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TSortedPtrArray.Delete - no elements in array!");
  }
  A.Add(7, std::make_unique<int>(70));
  try {
    A.Delete(4);
    FAIL() << "no throw";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TSortedPtrArray.Delete - element not found, key = 4, itemCount = 1!");
  }
  EXPECT_EQ(*A.Find(7), 70);
  try {
    A.Delete(-12);
    FAIL() << "no throw";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TSortedPtrArray.Delete - element not found, key = -12, itemCount = 1!");
  }
  A.Delete(7);
  EXPECT_EQ(A.ItemCount(), 0);
  EXPECT_EQ(A.Capacity(), 0);
}

TEST(SortedPtrArray, NextKeyCountsIndependentlyOfStoredKeys) {
  TSortedPtrArray<int> A(0, 10, 25);
  EXPECT_EQ(A.NextKey(), 0);
  // A null object is a valid entry: its key can be deleted later like any other.
  A.Add(100, nullptr);
  // The counter moves by one with each NextKey call. It neither jumps past the stored key 100 nor
  // steps back when that key is deleted.
  EXPECT_EQ(A.NextKey(), 1);
  A.Delete(100);
  EXPECT_EQ(A.NextKey(), 2);
}

TEST(SortedPtrArray, PositionalInsertAndDeleteMoveBothArrays) {
  TSortedPtrArray<int> A(0, 10, 25);
  // The caller chooses the position, and the positions here keep the keys ascending: 10, then 10
  // 30, then 10 20 30.
  A.InsertAt(0, 10, std::make_unique<int>(0));
  A.InsertAt(9, 30, std::make_unique<int>(2));  // past the end: appends
  A.InsertAt(1, 20, std::make_unique<int>(1));
  EXPECT_EQ(std::vector<int32_t>(A.Keys().begin(), A.Keys().end()), (std::vector<int32_t>{10, 20, 30}));
  A.DeleteAt(0);
  EXPECT_EQ(*A.Find(20), 1);
  EXPECT_EQ(*A.Find(30), 2);
  EXPECT_EQ(A.Find(10), nullptr);
}

TEST(SFSHeadersArray, ParallelArraysKeepTheirPairsThroughGrowthAndShrinking) {
  TSFSHeadersArray A;
  for (int32_t I = 0; I < 250; ++I) {
    THeaderBytes H{};
    H[0] = static_cast<uint8_t>(I);
    H[15] = static_cast<uint8_t>(I >> 8);
    // Shifting by 33 puts the offsets above the 32-bit range, so an offset stored too narrowly
    // would read back wrong from the second entry on.
    A.Add(H, int64_t{I} << 33);
  }
  ASSERT_EQ(A.ItemCount(), 250);
  for (int32_t I = 0; I < 250; ++I) {
    ASSERT_EQ(A.Header(I)[0], I & 0xFF) << I;
    ASSERT_EQ(A.Header(I)[15], I >> 8) << I;
    ASSERT_EQ(A.Offset(I), int64_t{I} << 33) << I;
  }
  A.SetSize(10);
  ASSERT_EQ(A.ItemCount(), 10);
  EXPECT_EQ(A.Header(9)[0], 9);
  EXPECT_EQ(A.Offset(9), int64_t{9} << 33);
  A.SetSize(0);
  EXPECT_EQ(A.Capacity(), 0);
}

}  // namespace
}  // namespace sfs
