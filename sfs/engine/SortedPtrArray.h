#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Map from a 32-bit key to an owned object, kept sorted by key.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sfs/engine/IntegerArray.h"

namespace sfs {

// The engine's binary search over Count elements sorted ascending.
// CompareAt(I) compares element I with the sought key (<0, 0, >0). Returns
// the position of an element that compares equal (any one of a run), else
// the insertion point: the number of elements that compare lower. An empty
// range gives 0.
template <class TCompareAt>
int32_t SearchSorted(int32_t Count, TCompareAt&& CompareAt) {
  int32_t Lo = 0;
  int32_t Hi = Count - 1;
  while (Lo <= Hi) {
    const int32_t Mid = Lo + (Hi - Lo) / 2;
    const auto C = CompareAt(Mid);
    if (C < 0)
      Lo = Mid + 1;
    else if (C > 0)
      Hi = Mid - 1;
    else
      return Mid;
  }
  return Lo;
}

inline constexpr const char* kSortedPtrArrayEmpty = "TSortedPtrArray.Delete - no elements in array!";
inline constexpr const char* kSortedPtrArrayNotFound = "TSortedPtrArray.Delete - element not found, key = ";

// Non-template parts of TSortedPtrArray. SortedKeyIndex: the position of Key
// in Keys, or -1. SortedKeyInsertPos: where Add puts Key (after an equal key
// when there is one element, else where the search lands). RaiseDeleteFailure
// raises the Delete texts for an array of ItemCount elements.
int32_t SortedKeyIndex(std::span<const int32_t> Keys, int32_t Key);
int32_t SortedKeyInsertPos(std::span<const int32_t> Keys, int32_t Key);
[[noreturn]] void RaiseDeleteFailure(int32_t Key, int32_t ItemCount);

template <class T>
class TSortedPtrArray {
 public:
  // Same parameters as TIntegerArray.
  TSortedPtrArray(int32_t InitialCount, int32_t Delta, int32_t MaxDelta) {
    FGrowth.FGrowDelta = Delta;
    FGrowth.FShrinkDelta = Delta;
    FGrowth.FMaxDelta = MaxDelta;
    SetSize(InitialCount);
  }

  TSortedPtrArray(const TSortedPtrArray&) = delete;
  TSortedPtrArray& operator=(const TSortedPtrArray&) = delete;

  // Sizes both parallel arrays by the shared growth rule. Objects past N go.
  void SetSize(int32_t N) {
    for (int32_t I = N; I < FItemCount; ++I) FPtrs[static_cast<size_t>(I)].reset();
    const int32_t Slots = FGrowth.Plan(N, FItemCount);
    if (Slots >= 0) {
      ResizeStorage(FKeys, Slots);
      ResizeStorage(FPtrs, Slots);
    }
    FItemCount = N;
  }

  // Position of Key, or -1.
  int32_t IndexOf(int32_t Key) const { return SortedKeyIndex(Keys(), Key); }
  // The object stored with Key, or null.
  T* Find(int32_t Key) const {
    const int32_t Pos = IndexOf(Key);
    return Pos < 0 ? nullptr : At(Pos);
  }
  T* At(int32_t Index) const { return FPtrs[static_cast<size_t>(Index)].get(); }

  // Inserts the pair at the key's sorted position.
  void Add(int32_t Key, std::unique_ptr<T> Ptr) { InsertAt(SortedKeyInsertPos(Keys(), Key), Key, std::move(Ptr)); }
  // Positional insert and removal, with the rules of TIntegerArray::Insert
  // and TIntegerArray::Delete. InsertAt does not keep the keys sorted: the
  // caller passes the right position.
  void InsertAt(int32_t Index, int32_t Key, std::unique_ptr<T> Ptr) {
    SetSize(FItemCount + 1);
    const int32_t Last = FItemCount - 1;
    if (Index >= Last) {
      Index = Last;
    } else {
      std::move_backward(FKeys.begin() + Index, FKeys.begin() + Last, FKeys.begin() + Last + 1);
      std::move_backward(FPtrs.begin() + Index, FPtrs.begin() + Last, FPtrs.begin() + Last + 1);
    }
    FKeys[static_cast<size_t>(Index)] = Key;
    FPtrs[static_cast<size_t>(Index)] = std::move(Ptr);
  }
  // Removes the pair at Index and hands its object back.
  std::unique_ptr<T> TakeAt(int32_t Index) {
    assert(Index >= 0 && Index < FItemCount);
    std::unique_ptr<T> Taken = std::move(FPtrs[static_cast<size_t>(Index)]);
    if (FItemCount == 1) {
      SetSize(0);
      return Taken;
    }
    std::move(FKeys.begin() + Index + 1, FKeys.begin() + FItemCount, FKeys.begin() + Index);
    std::move(FPtrs.begin() + Index + 1, FPtrs.begin() + FItemCount, FPtrs.begin() + Index);
    --FItemCount;
    return Taken;
  }
  void DeleteAt(int32_t Index) { TakeAt(Index); }
  // Removes the pair with Key and frees its object. Throws Exception
  // "TSortedPtrArray.Delete - no elements in array!" when empty, and
  // "TSortedPtrArray.Delete - element not found, key = K, itemCount = N!"
  // when Key is absent (nothing is removed).
  void Delete(int32_t Key) {
    const int32_t Pos = IndexOf(Key);
    if (Pos < 0) RaiseDeleteFailure(Key, FItemCount);
    DeleteAt(Pos);
  }

  // FLastKey + 1, which becomes FLastKey; the first call gives 0.
  int32_t NextKey() { return ++FLastKey; }

  int32_t ItemCount() const { return FItemCount; }
  std::span<const int32_t> Keys() const { return {FKeys.data(), static_cast<size_t>(FItemCount)}; }
  std::span<const std::unique_ptr<T>> Ptrs() const { return {FPtrs.data(), static_cast<size_t>(FItemCount)}; }

  int32_t GrowDelta() const { return FGrowth.FGrowDelta; }
  int32_t ShrinkDelta() const { return FGrowth.FShrinkDelta; }
  int32_t MaxDelta() const { return FGrowth.FMaxDelta; }
  int32_t Capacity() const { return FGrowth.FCapacity; }

 private:
  int32_t FLastKey = -1;
  TArrayGrowth FGrowth;
  std::vector<int32_t> FKeys;  // both size() == FCapacity
  std::vector<std::unique_ptr<T>> FPtrs;  // null past FItemCount
  int32_t FItemCount = 0;
};

}  // namespace sfs
