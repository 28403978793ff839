#include "sfs/engine/IntegerArray.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <functional>

namespace sfs {

int32_t TArrayGrowth::Plan(int32_t N, int32_t ItemCount) {
  assert(N >= 0);
  if (N == 0) {
    FCapacity = 0;
    return 0;
  }
  if (N > FCapacity) {
    FGrowDelta = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{FGrowDelta}, FMaxDelta));
    // At least half the current size again: a fixed step would make filling
    // a large array copy it over and over (quadratic time).
    const int64_t Step = std::max<int64_t>(FGrowDelta, FCapacity / 2);
    FCapacity = static_cast<int32_t>(std::clamp<int64_t>(int64_t{FCapacity} + Step, N, INT32_MAX));
    return FCapacity;
  }
  // Cut only when more than half the storage would lie unused, so that
  // shrinking in small steps does not copy the array each time.
  if (N < ItemCount && FCapacity - N > std::max(FShrinkDelta, FCapacity / 2)) {
    FShrinkDelta = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{FShrinkDelta}, FMaxDelta));
    FCapacity = N;
    return FCapacity;
  }
  return -1;
}

int32_t TArrayGrowth::Reserve(int32_t Slots) {
  if (Slots <= FCapacity) return -1;
  FCapacity = Slots;
  return FCapacity;
}

TIntegerArray::TIntegerArray(int32_t InitialCount, int32_t Delta, int32_t MaxDelta) {
  FGrowth.FGrowDelta = Delta;
  FGrowth.FShrinkDelta = Delta;
  FGrowth.FMaxDelta = MaxDelta;
  SetSize(InitialCount);
}

void TIntegerArray::SetSize(int32_t N) {
  const int32_t Slots = FGrowth.Plan(N, FItemCount);
  if (Slots >= 0) ResizeStorage(FItems, Slots);
  FItemCount = N;
}

void TIntegerArray::Reserve(int32_t Slots) {
  const int32_t Planned = FGrowth.Reserve(Slots);
  if (Planned >= 0) ResizeStorage(FItems, Planned);
}

void TIntegerArray::Add(int32_t Value) {
  SetSize(FItemCount + 1);
  FItems[static_cast<size_t>(FItemCount - 1)] = Value;
}

void TIntegerArray::Insert(int32_t Index, int32_t Value) {
  SetSize(FItemCount + 1);
  const int32_t Last = FItemCount - 1;
  if (Index >= Last) {
    FItems[static_cast<size_t>(Last)] = Value;
    return;
  }
  std::copy_backward(FItems.begin() + Index, FItems.begin() + Last, FItems.begin() + Last + 1);
  FItems[static_cast<size_t>(Index)] = Value;
}

void TIntegerArray::Delete(int32_t Index) {
  assert(Index >= 0 && Index < FItemCount);
  if (FItemCount == 1) {
    SetSize(0);
    return;
  }
  std::copy(FItems.begin() + Index + 1, FItems.begin() + FItemCount, FItems.begin() + Index);
  --FItemCount;
}

void TIntegerArray::MoveItem(int32_t From, int32_t To) {
  assert(From >= 0 && From < FItemCount && To >= 0 && To <= FItemCount);
  auto Base = FItems.begin();
  if (To < From)
    std::rotate(Base + To, Base + From, Base + From + 1);
  else if (To > From + 1)
    std::rotate(Base + From, Base + From + 1, Base + To);
}

void TIntegerArray::Sort(bool Ascending) {
  auto Valid = Items();
  if (Ascending)
    std::sort(Valid.begin(), Valid.end());
  else
    std::sort(Valid.begin(), Valid.end(), std::greater<int32_t>());
}

}  // namespace sfs
