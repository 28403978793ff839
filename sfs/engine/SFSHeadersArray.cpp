/*
 * Grows or shrinks two parallel arrays together, so that one index reaches a block's header and
 * its stream offset.
 */
#include "sfs/engine/SFSHeadersArray.h"

namespace sfs {

TSFSHeadersArray::TSFSHeadersArray() = default;

void TSFSHeadersArray::SetSize(int32_t N) {
  // A negative plan leaves the storage as it is; only the count changes.
  const int32_t Slots = FGrowth.Plan(N, FItemCount);
  if (Slots >= 0) {
    ResizeStorage(FHeaders, Slots);
    ResizeStorage(FOffsets, Slots);
  }
  FItemCount = N;
}

void TSFSHeadersArray::Add(const THeaderBytes& Header, int64_t Offset) {
  SetSize(FItemCount + 1);
  FHeaders[static_cast<size_t>(FItemCount - 1)] = Header;
  FOffsets[static_cast<size_t>(FItemCount - 1)] = Offset;
}

}  // namespace sfs
