#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Map from a 32-bit key to an object reference, kept sorted by key. The
// array does not own the objects it refers to.

#include <cstdint>
#include <span>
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

class TSortedPtrArray {
 public:
  // Same parameters as TIntegerArray.
  TSortedPtrArray(int32_t InitialCount, int32_t Delta, int32_t MaxDelta);
  ~TSortedPtrArray() = default;

  TSortedPtrArray(const TSortedPtrArray&) = delete;
  TSortedPtrArray& operator=(const TSortedPtrArray&) = delete;

  // Sizes both parallel arrays by the shared growth rule.
  void SetSize(int32_t N);

  // Position of Key, or -1.
  int32_t IndexOf(int32_t Key) const;
  // The reference stored with Key, or null.
  void* Find(int32_t Key) const;
  template <class T>
  T* FindAs(int32_t Key) const { return static_cast<T*>(Find(Key)); }

  // Inserts the pair at the key's sorted position.
  void Add(int32_t Key, void* Ptr);
  // Positional insert and removal, with the rules of TIntegerArray::Insert
  // and TIntegerArray::Delete. InsertAt does not keep the keys sorted: the
  // caller passes the right position.
  void InsertAt(int32_t Index, int32_t Key, void* Ptr);
  void DeleteAt(int32_t Index);
  // Removes the pair with Key. Throws Exception "TSortedPtrArray.Delete - no
  // elements in array!" when empty, and "TSortedPtrArray.Delete - element not
  // found, key = K, itemCount = N!" when Key is absent (nothing is removed).
  void Delete(int32_t Key);

  // FLastKey + 1, which becomes FLastKey; the first call gives 0.
  int32_t NextKey() { return ++FLastKey; }

  int32_t ItemCount() const { return FItemCount; }
  std::span<const int32_t> Keys() const { return {FKeys.data(), static_cast<size_t>(FItemCount)}; }
  std::span<void*> Ptrs() { return {FPtrs.data(), static_cast<size_t>(FItemCount)}; }
  std::span<void* const> Ptrs() const { return {FPtrs.data(), static_cast<size_t>(FItemCount)}; }

  int32_t GrowDelta() const { return FGrowth.FGrowDelta; }
  int32_t ShrinkDelta() const { return FGrowth.FShrinkDelta; }
  int32_t MaxDelta() const { return FGrowth.FMaxDelta; }
  int32_t Capacity() const { return FGrowth.FCapacity; }

 private:
  int32_t FLastKey = -1;
  TArrayGrowth FGrowth;
  std::vector<int32_t> FKeys;  // both size() == FCapacity
  std::vector<void*> FPtrs;
  int32_t FItemCount = 0;
};

}  // namespace sfs
