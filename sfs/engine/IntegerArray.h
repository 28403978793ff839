#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Growable list of signed 32-bit integers (page numbers, record numbers,
// flags), with the growth policy shared by all engine arrays.

#include <cstdint>
#include <span>
#include <vector>

namespace sfs {

// The growth fields of one engine array and the rule that sizes its storage.
// Plan returns the number of storage slots the array must have after
// SetSize(N), or -1 when the storage stays as it is. N = 0 gives 0 (release).
// A grow doubles FGrowDelta first (capped at FMaxDelta) and reserves
// max(FCapacity + max(FGrowDelta, FCapacity / 2), N): small arrays grow by
// the delta, large ones geometrically, so filling one element at a time
// costs amortised constant time. A shrink happens only when N < ItemCount
// and more than max(FShrinkDelta, FCapacity / 2) slots would stay unused,
// and cuts to exactly N.
struct TArrayGrowth {
  int32_t FGrowDelta = 0;
  int32_t FShrinkDelta = 0;
  int32_t FMaxDelta = 0;
  int32_t FCapacity = 0;

  int32_t Plan(int32_t N, int32_t ItemCount);
  // Slots to allocate so that at least Slots fit, or -1 when they already do.
  int32_t Reserve(int32_t Slots);
};

class TIntegerArray {
 public:
  // InitialCount zero elements; Delta is copied into both FGrowDelta and
  // FShrinkDelta; FCapacity starts at 0 (before the initial SetSize).
  TIntegerArray(int32_t InitialCount, int32_t Delta, int32_t MaxDelta);
  ~TIntegerArray() = default;

  TIntegerArray(const TIntegerArray&) = delete;
  TIntegerArray& operator=(const TIntegerArray&) = delete;

  // Sets ItemCount to N (N >= 0). Slots the storage gains read as zero;
  // slots reused after a shrink that kept the storage keep their contents.
  void SetSize(int32_t N);
  // Makes room for Slots elements without changing ItemCount (for a count
  // known up front; callers bound it by what the container can hold).
  void Reserve(int32_t Slots);

  void Add(int32_t Value);
  // Inserts before Index; an Index at or past the current ItemCount appends.
  void Insert(int32_t Index, int32_t Value);
  // Removes the element at Index (0 <= Index < ItemCount). The storage is
  // kept unless the array becomes empty, which releases it.
  void Delete(int32_t Index);
  // To is an insertion point taken while the element is still at From:
  // To < From lands it at To, To > From + 1 lands it at To - 1, To = From or
  // From + 1 changes nothing. Both must lie in 0 .. ItemCount.
  void MoveItem(int32_t From, int32_t To);
  void Sort(bool Ascending);

  int32_t ItemCount() const { return FItemCount; }
  int32_t& operator[](int32_t Index) { return FItems[static_cast<size_t>(Index)]; }
  int32_t operator[](int32_t Index) const { return FItems[static_cast<size_t>(Index)]; }
  // The ItemCount valid elements.
  std::span<int32_t> Items() { return {FItems.data(), static_cast<size_t>(FItemCount)}; }
  std::span<const int32_t> Items() const { return {FItems.data(), static_cast<size_t>(FItemCount)}; }

  int32_t GrowDelta() const { return FGrowth.FGrowDelta; }
  int32_t ShrinkDelta() const { return FGrowth.FShrinkDelta; }
  int32_t MaxDelta() const { return FGrowth.FMaxDelta; }
  int32_t Capacity() const { return FGrowth.FCapacity; }

 private:
  std::vector<int32_t> FItems;  // size() == FCapacity
  int32_t FItemCount = 0;
  TArrayGrowth FGrowth;
};

// Resizes Storage to exactly Slots elements (new ones zero); 0 frees it.
template <class T>
void ResizeStorage(std::vector<T>& Storage, int32_t Slots) {
  if (Slots == 0) {
    std::vector<T>().swap(Storage);
    return;
  }
  const auto N = static_cast<size_t>(Slots);
  if (N > Storage.size()) {
    // Reserve exactly: the growth rule, not the vector, decides the capacity.
    Storage.reserve(N);
    Storage.resize(N);
  } else if (N < Storage.size()) {
    Storage.resize(N);
    Storage.shrink_to_fit();
  }
}

}  // namespace sfs
