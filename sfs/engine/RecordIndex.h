#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Ordered sequence of record numbers for the directory's indexes, kept in
// blocks of at most kRecordIndexBlockSize entries so that an insertion or
// removal moves one block, not the whole index. Positions count entries from
// 0 across all blocks, as in one flat array.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sfs {

inline constexpr int32_t kRecordIndexBlockSize = 512;

class TRecordIndex {
 public:
  // MaxBlock bounds the block size (a huge value makes one flat array).
  explicit TRecordIndex(int32_t MaxBlock = kRecordIndexBlockSize) : FMaxBlock(MaxBlock) {}

  int32_t Count() const { return FCount; }
  // Entry at Pos (0 <= Pos < Count).
  int32_t At(int32_t Pos) const;
  // Inserts Value before position Pos (0 <= Pos <= Count).
  void Insert(int32_t Pos, int32_t Value);
  // Removes the entry at Pos (0 <= Pos < Count).
  void Erase(int32_t Pos);
  void Clear();
  // Replaces the whole index with Values, in that order.
  void Assign(const std::vector<int32_t>& Values);

  // The first position whose entry is not Less, where Less(Entry) is true for
  // entries that sort before the sought key; Count when there is none. The
  // entries must be partitioned by Less (all true ones first).
  template <class TLess>
  int32_t LowerBound(TLess&& Less) const {
    const auto B = std::partition_point(FBlocks.begin(), FBlocks.end(),
                                        [&](const std::vector<int32_t>& Block) { return Less(Block.back()); });
    if (B == FBlocks.end()) return FCount;
    const auto E = std::partition_point(B->begin(), B->end(), Less);
    const size_t Block = static_cast<size_t>(B - FBlocks.begin());
    return FStarts[Block] + static_cast<int32_t>(E - B->begin());
  }

  // Calls Visit(Entry) for the entries from Pos on, while it returns true.
  template <class TVisit>
  void VisitFrom(int32_t Pos, TVisit&& Visit) const {
    if (Pos < 0 || Pos >= FCount) return;
    auto [Block, Offset] = Locate(Pos);
    for (; Block < FBlocks.size(); ++Block, Offset = 0)
      for (; Offset < FBlocks[Block].size(); ++Offset)
        if (!Visit(FBlocks[Block][Offset])) return;
  }

 private:
  struct TPlace {
    size_t Block, Offset;
  };
  TPlace Locate(int32_t Pos) const;
  void Restart(size_t FromBlock);  // recounts FStarts from FromBlock on

  int32_t FMaxBlock;
  std::vector<std::vector<int32_t>> FBlocks;  // none empty
  std::vector<int32_t> FStarts;               // position of each block's first entry
  int32_t FCount = 0;
};

}  // namespace sfs
