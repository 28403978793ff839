/*
 * Stores one long sequence as a list of small blocks and turns a flat position into a block and an
 * offset. Locate does this by binary search in FStarts, so every change to the blocks must end in
 * Restart before the next lookup. Insert splits an overfull block and Erase drops an empty one,
 * which keeps each block non-empty as LowerBound needs.
 */
#include "sfs/engine/RecordIndex.h"

#include <cassert>

namespace sfs {

// With FStarts 0, 3, 7, position 4 finds 7 as the first greater start and steps back to 3: block
// 1, offset 1.
TRecordIndex::TPlace TRecordIndex::Locate(int32_t Pos) const {
  assert(Pos >= 0 && Pos < FCount);
  const auto It = std::upper_bound(FStarts.begin(), FStarts.end(), Pos) - 1;
  const auto Block = static_cast<size_t>(It - FStarts.begin());
  return {Block, static_cast<size_t>(Pos - *It)};
}

void TRecordIndex::Restart(size_t FromBlock) {
  FStarts.resize(FBlocks.size());
  // Starts before FromBlock must still be right, since the count resumes from the block in front.
  int32_t Start = FromBlock == 0 ? 0 : FStarts[FromBlock - 1] + static_cast<int32_t>(FBlocks[FromBlock - 1].size());
  for (size_t B = FromBlock; B < FBlocks.size(); ++B) {
    FStarts[B] = Start;
    Start += static_cast<int32_t>(FBlocks[B].size());
  }
}

int32_t TRecordIndex::At(int32_t Pos) const {
  const TPlace P = Locate(Pos);
  return FBlocks[P.Block][P.Offset];
}

void TRecordIndex::Insert(int32_t Pos, int32_t Value) {
  assert(Pos >= 0 && Pos <= FCount);
  TPlace P{0, 0};
  if (FBlocks.empty()) {
    FBlocks.emplace_back();
  } else if (Pos == FCount) {
    // Locate rejects Pos == FCount, so an append goes straight to the end of the last block.
    P = {FBlocks.size() - 1, FBlocks.back().size()};
  } else {
    P = Locate(Pos);
  }
  std::vector<int32_t>& Block = FBlocks[P.Block];
  Block.insert(Block.begin() + static_cast<std::ptrdiff_t>(P.Offset), Value);
  ++FCount;
  if (Block.size() > static_cast<size_t>(FMaxBlock)) {
    const auto Half = static_cast<std::ptrdiff_t>(Block.size() / 2);
    std::vector<int32_t> Upper(Block.begin() + Half, Block.end());
    Block.resize(static_cast<size_t>(Half));
    FBlocks.insert(FBlocks.begin() + static_cast<std::ptrdiff_t>(P.Block) + 1, std::move(Upper));
  }
  Restart(P.Block);
}

void TRecordIndex::Erase(int32_t Pos) {
  const TPlace P = Locate(Pos);
  std::vector<int32_t>& Block = FBlocks[P.Block];
  Block.erase(Block.begin() + static_cast<std::ptrdiff_t>(P.Offset));
  --FCount;
  // If the last block goes, P.Block equals the new block count and Restart only shortens FStarts.
  if (Block.empty()) FBlocks.erase(FBlocks.begin() + static_cast<std::ptrdiff_t>(P.Block));
  Restart(P.Block);
}

void TRecordIndex::Assign(const std::vector<int32_t>& Values) {
  Clear();
  // Half-full blocks leave room for insertions before a block splits.
  const size_t Step = static_cast<size_t>(std::max(FMaxBlock / 2, 1));
  FBlocks.reserve(Values.size() / Step + 1);
  for (size_t At = 0; At < Values.size(); At += Step) {
    const size_t End = std::min(Values.size(), At + Step);
    FBlocks.emplace_back(Values.begin() + static_cast<std::ptrdiff_t>(At), Values.begin() + static_cast<std::ptrdiff_t>(End));
  }
  FCount = static_cast<int32_t>(Values.size());
  Restart(0);
}

void TRecordIndex::Clear() {
  FBlocks.clear();
  FBlocks.shrink_to_fit();
  FStarts.clear();
  FStarts.shrink_to_fit();
  FCount = 0;
}

}  // namespace sfs
