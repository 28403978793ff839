#include "sfs/engine/SortedPtrArray.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "platform/Exception.h"

namespace sfs {

TSortedPtrArray::TSortedPtrArray(int32_t InitialCount, int32_t Delta, int32_t MaxDelta) {
  FGrowth.FGrowDelta = Delta;
  FGrowth.FShrinkDelta = Delta;
  FGrowth.FMaxDelta = MaxDelta;
  SetSize(InitialCount);
}

void TSortedPtrArray::SetSize(int32_t N) {
  const int32_t Slots = FGrowth.Plan(N, FItemCount);
  if (Slots >= 0) {
    ResizeStorage(FKeys, Slots);
    ResizeStorage(FPtrs, Slots);
  }
  FItemCount = N;
}

int32_t TSortedPtrArray::IndexOf(int32_t Key) const {
  const int32_t Pos = SearchSorted(FItemCount, [&](int32_t I) {
    const int32_t K = FKeys[static_cast<size_t>(I)];
    return K < Key ? -1 : (K > Key ? 1 : 0);
  });
  if (Pos < FItemCount && FKeys[static_cast<size_t>(Pos)] == Key) return Pos;
  return -1;
}

void* TSortedPtrArray::Find(int32_t Key) const {
  const int32_t Pos = IndexOf(Key);
  return Pos < 0 ? nullptr : FPtrs[static_cast<size_t>(Pos)];
}

void TSortedPtrArray::Add(int32_t Key, void* Ptr) {
  int32_t Pos = 0;
  if (FItemCount == 1) {
    Pos = Key >= FKeys[0] ? 1 : 0;
  } else if (FItemCount > 1) {
    Pos = SearchSorted(FItemCount, [&](int32_t I) {
      const int32_t K = FKeys[static_cast<size_t>(I)];
      return K < Key ? -1 : (K > Key ? 1 : 0);
    });
  }
  InsertAt(Pos, Key, Ptr);
}

void TSortedPtrArray::InsertAt(int32_t Index, int32_t Key, void* Ptr) {
  SetSize(FItemCount + 1);
  const int32_t Last = FItemCount - 1;
  if (Index >= Last) {
    Index = Last;
  } else {
    std::copy_backward(FKeys.begin() + Index, FKeys.begin() + Last, FKeys.begin() + Last + 1);
    std::copy_backward(FPtrs.begin() + Index, FPtrs.begin() + Last, FPtrs.begin() + Last + 1);
  }
  FKeys[static_cast<size_t>(Index)] = Key;
  FPtrs[static_cast<size_t>(Index)] = Ptr;
}

void TSortedPtrArray::DeleteAt(int32_t Index) {
  assert(Index >= 0 && Index < FItemCount);
  if (FItemCount == 1) {
    SetSize(0);
    return;
  }
  std::copy(FKeys.begin() + Index + 1, FKeys.begin() + FItemCount, FKeys.begin() + Index);
  std::copy(FPtrs.begin() + Index + 1, FPtrs.begin() + FItemCount, FPtrs.begin() + Index);
  --FItemCount;
}

void TSortedPtrArray::Delete(int32_t Key) {
  if (FItemCount == 0) RaiseText(kSortedPtrArrayEmpty);
  const int32_t Pos = IndexOf(Key);
  if (Pos < 0)
    RaiseText(std::string(kSortedPtrArrayNotFound) + std::to_string(Key) + ", itemCount = " +
              std::to_string(FItemCount) + "!");
  DeleteAt(Pos);
}

}  // namespace sfs
