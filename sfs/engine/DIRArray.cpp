/*
 * Holds directory records in memory and answers which record a path leads to, what a folder
 * contains and which entries match a mask. Records are compact slots in chunks that never move,
 * names sit in one shared byte store, and a record that a slot cannot express in full also gets a
 * copy in a side map. Searches use a name index, a parent index and a hash, built on first need
 * and then kept current by AddItem and UpdateItem. Records appended unindexed do not reach an
 * index that is already built; RebuildIndexes must follow. As a folder number, -1 is the root.
 */
#include "sfs/engine/DIRArray.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/Exception.h"
#include "platform/FileTime.h"
#include "sfs/engine/NameCompare.h"
#include "sfs/engine/ResultCode.h"

namespace sfs {

namespace {

constexpr int32_t kSearchAttrMask = 0x1E;  // hidden, system, volume, directory
// BuildPath and BuildChildPaths must cut names at the same length, or one record would get two
// different paths.
constexpr size_t kBuildPathNameLength = 255;
// Names that updates left behind are dropped once they are this many bytes
// and more than half the name store.
constexpr int64_t kNameWasteLimit = 64 * 1024;

int32_t CompareInts(int32_t A, int32_t B) { return A < B ? -1 : (A > B ? 1 : 0); }

// Runs over nearly every stored byte of a directory as it loads.
bool AllZero(const uint8_t* P, size_t Count) {
  uint64_t Any = 0;
  size_t I = 0;
#if defined(__SSE2__)
  __m128i A = _mm_setzero_si128(), B = A;
  for (; I + 32 <= Count; I += 32) {
    A = _mm_or_si128(A, _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + I)));
    B = _mm_or_si128(B, _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + I + 16)));
  }
  // The compare turns each zero byte into 0xFF and the mask takes one bit from each of the 16, so
  // 0xFFFF means that no bit was set anywhere.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(A, B), _mm_setzero_si128())) != 0xFFFF) return false;
#endif
  for (; I + 8 <= Count; I += 8) {
    uint64_t W;
    std::memcpy(&W, P + I, 8);
    Any |= W;
  }
  for (; I < Count; ++I) Any |= P[I];
  return Any == 0;
}

// Nothing but the slot's fields is set in the stored record whose name is
// NameLength bytes long.
bool SlotHoldsAll(const uint8_t* P, size_t NameLength) {
  // A name that fills its field has no terminating zero and is treated as not held, so its record
  // is kept in full. Bytes left behind after a shorter name's end have the same effect.
  return NameLength < kDirNameSize &&
         AllZero(P + kDirReserved44Offset, kDirIsDirectoryOffset - kDirReserved44Offset) &&
         P[kDirReserved223Offset] == 0 &&
         AllZero(P + kDirNameOffset + NameLength, kDirRecordSize - kDirNameOffset - NameLength);
}

}  // namespace

TDIRArray::TDIRArray(int32_t GrowDelta, int32_t MaxDelta) : FGrowDelta(GrowDelta), FMaxDelta(MaxDelta) {}

TDIRArray::~TDIRArray() { SetSize(0); }

// Needed whenever a record's name, parent or deleted mark changes, since the cached folder path
// may then lead elsewhere.
void TDIRArray::DropCache() const {
  std::lock_guard Lock(FCacheMutex);
  FCacheValid = false;
}


// Maps a record number to its chunk and the place in it. Chunk 0 and chunk 1 hold kFirstChunk
// slots each, and every later chunk holds twice as many as the one before. For N = 5 * kFirstChunk
// + 3, C is 5 and K is 3; chunk 3 starts at 4 * kFirstChunk, so Offset is kFirstChunk + 3.
size_t TDIRArray::ChunkOf(int32_t N, int32_t& Offset) {
  const auto C = static_cast<uint32_t>(N) / kFirstChunk;
  if (C == 0) {
    Offset = N;
    return 0;
  }
  const auto K = static_cast<size_t>(std::bit_width(C));  // C in [2^(K-1), 2^K)
  Offset = N - (kFirstChunk << (K - 1));
  return K;
}

// N is not checked against FItemCount here. The reference stays good while the array grows,
// because growth adds chunks and does not move existing ones.
TDIRArray::TSlot& TDIRArray::Slot(int32_t N) {
  int32_t Offset = 0;
  const size_t Chunk = ChunkOf(N, Offset);
  return FSlots[Chunk][static_cast<size_t>(Offset)];
}

const TDIRArray::TSlot& TDIRArray::Slot(int32_t N) const {
  int32_t Offset = 0;
  const size_t Chunk = ChunkOf(N, Offset);
  return FSlots[Chunk][static_cast<size_t>(Offset)];
}

// Calls Visit with the number and slot of each record in rising order until it returns false.
// Going chunk by chunk saves the ChunkOf computation for every record.
template <class TVisit>
void TDIRArray::VisitSlots(TVisit&& Visit) const {
  int32_t N = 0;
  for (size_t K = 0; K < FSlots.size() && N < FItemCount; ++K) {
    const TSlot* Chunk = FSlots[K];
    // The last chunk in use may be partly filled, so the walk ends at the record count if that
    // comes before the chunk's end.
    const int32_t End = static_cast<int32_t>(std::min<int64_t>(ChunksHold(K + 1), FItemCount));
    for (int32_t I = 0; N < End; ++N, ++I)
      if (!Visit(N, Chunk[I])) return;
  }
}

// Grows the array, or empties it when N is 0; any other shrinking raises. The new slots are not
// filled, so the caller must Put a record into each of them.
void TDIRArray::SetSize(int32_t N) {
  // Frees the memory as well as the contents. FSlots holds plain pointers into FBlocks, so both
  // have to be emptied together.
  if (N == 0) {
    FFindHandles.clear();
    FFindHandles.shrink_to_fit();
    FFindHandleCount = 0;
    FItemCount = 0;
    FCapacity = 0;
    FSlots.clear();
    FSlots.shrink_to_fit();
    FBlocks.clear();
    FBlocks.shrink_to_fit();
    FNames.clear();
    FNames.shrink_to_fit();
    FNameWaste = 0;
    FFull.clear();
    RebuildIndexes();
    // Nothing to index: both indexes are complete as they are.
    FNameReady = true;
    FParentReady = true;
    return;
  }
  if (N < FItemCount)
    RaiseText(std::string(kDIRArraySetSizeError) + std::to_string(N) + " itemCount = " + std::to_string(FItemCount));
  if (N > FCapacity) {
    // The step doubles before it is used, up to FMaxDelta. Starting from a step of 100 and a limit
    // of 1000, the capacity goes 200, 600, 1400, 2400. A larger N overrides the step.
    FGrowDelta = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{FGrowDelta}, FMaxDelta));
    GrowTo(static_cast<int32_t>(std::max<int64_t>(int64_t{FCapacity} + FGrowDelta, N)));
  }
  FItemCount = N;
}

// Adds whole chunks until they cover Capacity. More slots may exist afterwards than FCapacity
// says; a later call then finds enough chunks and only raises the number.
void TDIRArray::GrowTo(int32_t Capacity, bool ForFill) {
  // Fresh blocks come zero-filled, large ones as zero pages that nothing has
  // to write: a slot's bytes are all zero then, which reads as an all-zero
  // record with an empty name.
  static_assert(std::is_trivially_copyable_v<TSlot> && std::is_trivially_destructible_v<TSlot>);
  const size_t First = FSlots.size();
  size_t Last = First;
  while (ChunksHold(Last) < Capacity) ++Last;
  if (Last > First) {
    // Room for the pointers is made before the block is allocated, so the push_backs that end
    // AddChunks cannot fail and leave some chunks unlisted.
    FSlots.reserve(Last);
    AddChunks(First, Last, Capacity, ForFill);
  }
  // Only once the slots exist: a failed allocation leaves the array as it was.
  FCapacity = std::max(FCapacity, Capacity);
}

void TDIRArray::AddChunks(size_t First, size_t Last, int32_t Capacity, bool ForFill) {
  // Chunks First .. Last - 1 follow one another in record order, so one block holds them all.
  const auto Start = static_cast<size_t>(ChunksHold(First));
  const auto Count = static_cast<size_t>(ChunksHold(Last)) - Start;
  // Only the slots up to Capacity are about to be filled.
  const auto Fill = static_cast<size_t>(Capacity) - Start;
  const size_t Bytes = Count * sizeof(TSlot);
  auto* P = static_cast<TSlot*>(ForFill ? AllocateZeroedForFill(Bytes, Fill * sizeof(TSlot)) : AllocateZeroed(Bytes));
  if (P == nullptr) throw std::bad_alloc();
  // Owned before it goes into FBlocks, so the block is freed if that vector cannot grow.
  TBlock Owned(P);
  FBlocks.push_back(std::move(Owned));
  for (size_t K = First; K < Last; ++K) FSlots.push_back(P + (static_cast<size_t>(ChunksHold(K)) - Start));
}

void TDIRArray::Reserve(int32_t Count) {
  if (Count > FCapacity) GrowTo(Count, true);
  // Room for names of typical length; the store grows past it as needed.
  if (Count > 0) FNames.reserve(static_cast<size_t>(Count) * 24);
}

// Stores the record at P in slot N. Fresh may be true only for a slot that has not been written,
// because the old name's space and the old full copy are then not looked up. Indexes, hash and
// path cache are not touched; that is left to the callers.
void TDIRArray::Put(int32_t N, const uint8_t* P, bool Fresh) {
  TSlot& Stored = Slot(N);
  // A fresh slot is known to be zero; not reading it lets a bulk load only
  // write to memory it has not touched yet.
  const TSlot Old = Fresh ? TSlot{} : Stored;
  TSlot S{};
  const char* Name = reinterpret_cast<const char*>(P + kDirNameOffset);
  const void* Zero = std::memchr(Name, 0, kDirNameSize);
  const auto Length = static_cast<uint16_t>(Zero == nullptr ? kDirNameSize : static_cast<const char*>(Zero) - Name);
  // A name no longer than the old one goes over it in place: 5 bytes over 12 keep NameAt and count
  // 7 as waste. A longer one is appended, and all 12 old bytes become waste.
  if (Length <= Old.NameLength) {
    FNameWaste += Old.NameLength - Length;
    S.NameAt = Old.NameAt;
    if (Length > 0) std::memcpy(FNames.data() + S.NameAt, Name, Length);
  } else {
    FNameWaste += Old.NameLength;
    S.NameAt = static_cast<int64_t>(FNames.size());
    FNames.insert(FNames.end(), Name, Name + Length);
  }
  S.NameLength = Length;
  DecodeDirRecordFields(P, S);
  // Set after the fields are decoded. It must agree with FFull: ReadItem looks there whenever it
  // is 1, and a slot that no longer needs its copy has it erased below.
  S.HasFull = SlotHoldsAll(P, Length) ? 0 : 1;
  Stored = S;
  if (S.HasFull != 0)
    DecodeDirRecord(std::span<const uint8_t>(P, kDirRecordSize), FFull[N]);
  else if (Old.HasFull != 0)
    FFull.erase(N);
  // Both limits must be passed. A store of 100,000 bytes is compacted once more than 65,536 are
  // waste, one of 200,000 bytes only beyond 100,000.
  if (FNameWaste > kNameWasteLimit && FNameWaste > static_cast<int64_t>(FNames.size() / 2)) CompactNames();
}

// Goes through the stored form, so a record passed as a struct gets the same name length and
// full-copy decisions as one read from stored bytes.
void TDIRArray::Put(int32_t N, const TDirRecord& R, bool Fresh) {
  std::array<uint8_t, kDirRecordSize> Stored;
  EncodeDirRecord(R, Stored);
  Put(N, Stored.data(), Fresh);
}

// Copies the names in use to a new store in record order and points each slot at its new place.
// Deleted records keep their names too. A string_view from NameOf that was taken earlier is
// invalid afterwards.
void TDIRArray::CompactNames() {
  decltype(FNames) Names;
  Names.reserve(FNames.size() - static_cast<size_t>(FNameWaste));
  for (int32_t N = 0; N < FItemCount; ++N) {
    TSlot& S = Slot(N);
    const auto At = static_cast<int64_t>(Names.size());
    Names.insert(Names.end(), FNames.begin() + S.NameAt, FNames.begin() + S.NameAt + S.NameLength);
    S.NameAt = At;
  }
  FNames.swap(Names);
  FNameWaste = 0;
}

// The record is added without telling the indexes or the hash. Any of them already built lacks it
// until RebuildIndexes has run and the next search builds them again.
void TDIRArray::AppendUnindexed(const TDirRecord& R) {
  SetSize(FItemCount + 1);
  Put(FItemCount - 1, R, true);
}

void TDIRArray::AppendStored(std::span<const uint8_t> Stored) {
  // Checked before the array grows, so a short record leaves no empty slot behind. Bytes beyond
  // kDirRecordSize are ignored.
  if (Stored.size() < kDirRecordSize) RaiseText("TDIRArray.AppendStored - short record");
  SetSize(FItemCount + 1);
  Put(FItemCount - 1, Stored.data(), true);
}

// Exchanges everything, open find handles included, without taking the index lock, so no other
// thread may be using either array.
void TDIRArray::Swap(TDIRArray& Other) noexcept {
  std::swap(FGrowDelta, Other.FGrowDelta);
  std::swap(FMaxDelta, Other.FMaxDelta);
  std::swap(FCapacity, Other.FCapacity);
  FFindHandles.swap(Other.FFindHandles);
  FSlots.swap(Other.FSlots);
  FBlocks.swap(Other.FBlocks);
  FNames.swap(Other.FNames);
  std::swap(FNameWaste, Other.FNameWaste);
  FFull.swap(Other.FFull);
  std::swap(FNameIndex, Other.FNameIndex);
  std::swap(FParentIndex, Other.FParentIndex);
  // Atomics cannot be exchanged with std::swap, so their values pass through plain locals.
  const bool NameReady = FNameReady, ParentReady = FParentReady;
  const int32_t Scans = FScans;
  FNameReady = Other.FNameReady.load();
  FParentReady = Other.FParentReady.load();
  FScans = Other.FScans.load();
  Other.FNameReady = NameReady;
  Other.FParentReady = ParentReady;
  Other.FScans = Scans;
  FNameHash.swap(Other.FNameHash);
  const bool HashReady = FHashReady;
  FHashReady = Other.FHashReady.load();
  Other.FHashReady = HashReady;
  std::swap(FHashGeneration, Other.FHashGeneration);
  std::swap(FFindHandleCount, Other.FFindHandleCount);
  std::swap(FItemCount, Other.FItemCount);
  // The cached paths are dropped rather than exchanged; the next ResolvePath simply walks the
  // folders again.
  DropCache();
  Other.DropCache();
}

// Orders by name, then parent, then record number. The number makes the order total, so equal
// names in one folder still have one fixed place each.
bool TDIRArray::NameIndexLess(int32_t A, int32_t B) const {
  const TSlot& X = Slot(A);
  const TSlot& Y = Slot(B);
  const int32_t C = CompareNames(NameOf(X), NameOf(Y));
  if (C != 0) return C < 0;
  if (X.ParentID != Y.ParentID) return X.ParentID < Y.ParentID;
  return A < B;
}

// Builds nothing itself: it empties the indexes and the hash, and the next search that needs one
// builds it from the slots. The scan count restarts as well.
void TDIRArray::RebuildIndexes() {
  DropCache();
  FNameIndex.Clear();
  FParentIndex.Clear();
  FNameReady = false;
  FParentReady = false;
  FScans = 0;
  FNameHash.clear();
  FHashReady = false;
}

// Returns false when the name has no hash. The folder passes through uint32_t, so the root's -1
// counts as 4294967295 and is not sign-extended.
bool TDIRArray::HashKey(std::string_view Name, int32_t Folder, uint64_t& Key) {
  uint64_t H = 0;
  if (!NameKeyHash(Name, H)) return false;
  Key = H ^ (uint64_t{static_cast<uint32_t>(Folder)} * 0x9E3779B97F4A7C15u);
  return true;
}

// Makes the hash usable for the current name comparison, rebuilding it when the generation has
// moved on. One live name without a hash key is enough to give up: the map is emptied, false is
// returned, and searches go to the name index instead.
bool TDIRArray::EnsureNameHash() const {
  const uint64_t Generation = NameCompareGeneration();
  // The acquire load pairs with the release store at the end, so a thread that sees the flag also
  // sees the finished map. The second check, under the lock, keeps waiting threads from building
  // it again.
  if (FHashReady.load(std::memory_order_acquire) && FHashGeneration == Generation) return true;
  std::lock_guard Lock(FIndexMutex);
  if (FHashReady.load(std::memory_order_relaxed) && FHashGeneration == Generation) return true;
  FHashReady.store(false, std::memory_order_relaxed);
  FNameHash.clear();
  FNameHash.reserve(static_cast<size_t>(FItemCount));
  bool Ok = true;
  VisitSlots([&](int32_t N, const TSlot& S) {
    if (S.Deleted != 0) return true;
    uint64_t Key = 0;
    Ok = HashKey(NameOf(S), S.ParentID, Key);
    if (Ok) FNameHash.emplace(Key, N);
    return Ok;
  });
  if (!Ok) {
    FNameHash.clear();
    return false;
  }
  FHashGeneration = Generation;
  FHashReady.store(true, std::memory_order_release);
  return true;
}

// Gives -1 both for an absent entry and when the hash cannot be used, so a miss proves nothing;
// ResolvePath then asks the name index.
int32_t TDIRArray::HashLookup(std::string_view Name, int32_t Folder) const {
  uint64_t Key = 0;
  if (!EnsureNameHash() || !HashKey(Name, Folder, Key)) return -1;
  int32_t Hit = -1;
  // Equal keys may hold other names (a collision); the lowest record of the
  // right name wins, as in the name index.
  const auto [From, To] = FNameHash.equal_range(Key);
  for (auto It = From; It != To; ++It) {
    const int32_t N = It->second;
    const TSlot& S = Slot(N);
    if ((Hit < 0 || N < Hit) && S.ParentID == Folder && CompareNames(NameOf(S), Name) == 0) Hit = N;
  }
  return Hit;
}

void TDIRArray::HashInsert(int32_t N) {
  // Nothing to do while there is no hash, since a later build takes the record from its slot.
  if (!FHashReady.load(std::memory_order_relaxed)) return;
  const TSlot& S = Slot(N);
  uint64_t Key = 0;
  if (FHashGeneration == NameCompareGeneration() && HashKey(NameOf(S), S.ParentID, Key)) {
    FNameHash.emplace(Key, N);
  } else {
    // The entry cannot be added to match the others, so the whole map goes and the next lookup
    // starts a new build.
    FNameHash.clear();
    FHashReady = false;
  }
}

// Takes the old name and folder as arguments because UpdateItem has already written the new record
// into slot N. If the entry is not found under that key, the map is dropped rather than kept with
// a stale number.
void TDIRArray::HashErase(std::string_view Name, int32_t Folder, int32_t N) {
  if (!FHashReady.load(std::memory_order_relaxed)) return;
  uint64_t Key = 0;
  if (FHashGeneration == NameCompareGeneration() && HashKey(Name, Folder, Key)) {
    const auto [From, To] = FNameHash.equal_range(Key);
    for (auto It = From; It != To; ++It)
      if (It->second == N) {
        FNameHash.erase(It);
        return;
      }
  }
  FNameHash.clear();
  FHashReady = false;
}

// Collects the live records only, ordered by parent and then by record number, so the children of
// a folder form one run.
void TDIRArray::EnsureParentIndex() const {
  if (FParentReady.load(std::memory_order_acquire)) return;
  std::lock_guard Lock(FIndexMutex);
  if (FParentReady.load(std::memory_order_relaxed)) return;
  // Sorted as one unsigned number per record: signed parent first, record
  // number second.
  std::vector<uint64_t> ByParent;
  ByParent.reserve(static_cast<size_t>(FItemCount));
  VisitSlots([&](int32_t N, const TSlot& S) {
    if (S.Deleted == 0)
      ByParent.push_back(uint64_t{static_cast<uint32_t>(S.ParentID) ^ 0x80000000u} << 32 | static_cast<uint32_t>(N));
    return true;
  });
  std::sort(ByParent.begin(), ByParent.end());
  std::vector<int32_t> Order(ByParent.size());
  for (size_t I = 0; I < ByParent.size(); ++I) Order[I] = static_cast<int32_t>(ByParent[I] & 0xFFFFFFFFu);
  FParentIndex.Assign(Order);
  FParentReady.store(true, std::memory_order_release);
}

void TDIRArray::EnsureNameIndex() const {
  if (FNameReady.load(std::memory_order_acquire)) return;
  std::lock_guard Lock(FIndexMutex);
  if (FNameReady.load(std::memory_order_relaxed)) return;
  // The sort works on compact copies of the keys where the locale allows:
  // comparing through the tables would take a rank lookup per byte per step.
  struct TKeyed {
    std::string Key;
    int32_t Parent;
    int32_t No;
  };
  std::vector<TKeyed> Keyed;
  Keyed.reserve(static_cast<size_t>(FItemCount));
  bool Keys = true;
  VisitSlots([&](int32_t N, const TSlot& S) {
    if (S.Deleted != 0) return true;
    TKeyed& K = Keyed.emplace_back(TKeyed{{}, S.ParentID, N});
    // After the first name without a sort key no more keys are made, but parent and number are
    // still collected, because the slower sort below needs all the numbers.
    if (Keys) Keys = NameSortKey(NameOf(S), K.Key);
    return true;
  });
  std::vector<int32_t> Order(Keyed.size());
  if (Keys) {
    // Must give the same order as NameIndexLess, since later inserts and searches compare through
    // the slots and not through these keys.
    std::sort(Keyed.begin(), Keyed.end(), [](const TKeyed& A, const TKeyed& B) {
      if (const int C = A.Key.compare(B.Key); C != 0) return C < 0;
      if (A.Parent != B.Parent) return A.Parent < B.Parent;
      return A.No < B.No;
    });
    for (size_t I = 0; I < Keyed.size(); ++I) Order[I] = Keyed[I].No;
  } else {
    for (size_t I = 0; I < Keyed.size(); ++I) Order[I] = Keyed[I].No;
    std::sort(Order.begin(), Order.end(), [&](int32_t A, int32_t B) { return NameIndexLess(A, B); });
  }
  FNameIndex.Assign(Order);
  FNameReady.store(true, std::memory_order_release);
}

// Lets the first kScansBeforeIndex lookups scan the slots, so that a few searches do not pay for
// building an index. It answers true at once when the name index or the hash exists.
bool TDIRArray::UseNameIndex() const {
  if (FNameReady.load(std::memory_order_acquire) || FHashReady.load(std::memory_order_acquire)) return true;
  return FScans.fetch_add(1, std::memory_order_relaxed) >= kScansBeforeIndex;
}

// Finds the lowest matching record number, the same one that the hash and the name index give.
int32_t TDIRArray::ScanFor(std::string_view Name, int32_t Folder) const {
  int32_t Hit = -1;
  VisitSlots([&](int32_t N, const TSlot& S) {
    if (S.Deleted == 0 && S.ParentID == Folder && CompareNames(NameOf(S), Name) == 0) Hit = N;
    return Hit < 0;
  });
  if (Hit >= 0) return Hit;
  bool Elsewhere = false;
  // Only a miss pays for this second pass, which tells a name that lives in another folder from
  // one that no live record has.
  VisitSlots([&](int32_t, const TSlot& S) {
    Elsewhere = S.Deleted == 0 && CompareNames(NameOf(S), Name) == 0;
    return !Elsewhere;
  });
  return ToCode(Elsewhere ? TResultCode::NotInFolder : TResultCode::NoSuchName);
}

// Deleted records are not in the parent index, so this is the number of live ones and may be below
// FItemCount.
int32_t TDIRArray::IndexedCount() const {
  EnsureParentIndex();
  return FParentIndex.Count();
}

int32_t TDIRArray::NameIndexEntry(int32_t Pos) const {
  EnsureNameIndex();
  return FNameIndex.At(Pos);
}

int32_t TDIRArray::ParentIndexEntry(int32_t Pos) const {
  EnsureParentIndex();
  return FParentIndex.At(Pos);
}

// A deleted record takes a slot but enters no index. The path cache may stay: the new record has
// the highest number, and an older one of the same name and folder wins every search.
void TDIRArray::AddItem(const TDirRecord& R) {
  SetSize(FItemCount + 1);
  const int32_t N = FItemCount - 1;
  Put(N, R, true);
  if (R.Deleted == 0) {
    IndexItem(N);
    HashInsert(N);
  }
}

// Puts record N into the indexes that are already built. Its slot must hold the final record, and
// N must not be in them yet, because the search reads the keys from the slots.
void TDIRArray::IndexItem(int32_t N) {
  const TSlot& R = Slot(N);
  const std::string_view Name = NameOf(R);
  const int32_t Parent = R.ParentID;
  if (FNameReady)
    FNameIndex.Insert(FNameIndex.LowerBound([&](int32_t E) {
      const TSlot& X = Slot(E);
      const int32_t C = CompareNames(NameOf(X), Name);
      if (C != 0) return C < 0;
      if (X.ParentID != Parent) return X.ParentID < Parent;
      return E < N;
    }), N);
  if (FParentReady)
    FParentIndex.Insert(FParentIndex.LowerBound([&](int32_t E) {
      const int32_t P = ParentOf(E);
      return P != Parent ? P < Parent : E < N;
    }), N);
}

// Finds where record N stands in an index, or -1. The key is read from the slot, so this has to
// run before the slot is overwritten. A binary search comes first, and a walk follows only if it
// lands on another record.
int32_t TDIRArray::LocateEntry(int32_t N, bool ByName) const {
  const TRecordIndex& Index = ByName ? FNameIndex : FParentIndex;
  const TSlot& Old = Slot(N);
  const std::string_view Name = NameOf(Old);
  const int32_t Pos = ByName ? Index.LowerBound([&](int32_t E) {
    const TSlot& X = Slot(E);
    const int32_t C = CompareNames(NameOf(X), Name);
    if (C != 0) return C < 0;
    if (X.ParentID != Old.ParentID) return X.ParentID < Old.ParentID;
    return E < N;
  })
                             : Index.LowerBound([&](int32_t E) {
                                 const int32_t P = ParentOf(E);
                                 return P != Old.ParentID ? P < Old.ParentID : E < N;
                               });
  if (Pos < Index.Count() && Index.At(Pos) == N) return Pos;
  // The index is out of order (the name order changed since it was built):
  // walk on from the first entry of the old key's run, or from the start.
  int32_t At = std::max(FindPosition(ReadItem(N), ByName, false, true), 0);
  int32_t Found = -1;
  Index.VisitFrom(At, [&](int32_t E) {
    if (E == N) {
      Found = At;
      return false;
    }
    ++At;
    return true;
  });
  return Found;
}

void TDIRArray::UpdateItem(const TDirRecord& R, int32_t ItemNo) {
  if (ItemNo < 0 || ItemNo >= FItemCount) RaiseError("TDIRArray.UpdateItem", kDIRArrayInvalidItemNo, ItemNo);
  const TSlot Old = Slot(ItemNo);
  // A copy, because Put may write the new name over the old bytes or move the whole store.
  const std::string OldName(NameOf(Old));
  const bool OldLive = Old.Deleted == 0;
  // Found while the array still holds the old record, which is the key.
  const bool NameIndexed = FNameReady, ParentIndexed = FParentReady;
  const int32_t NamePos = OldLive && NameIndexed ? LocateEntry(ItemNo, true) : -1;
  const int32_t ParentPos = OldLive && ParentIndexed ? LocateEntry(ItemNo, false) : -1;
  Put(ItemNo, R, false);
  if (!OldLive && R.Deleted != 0) return;
  // Same name, folder and liveness: both index positions stay right.
  const bool SameKey = OldLive && R.Deleted == 0 && (NamePos >= 0 || !NameIndexed) &&
                       (ParentPos >= 0 || !ParentIndexed) && Old.ParentID == R.ParentID &&
                       OldName == RecordName(R);
  // The names are compared byte for byte, so a change of case alone still goes through the
  // indexes. Changes to size, times or attributes end here.
  if (SameKey) return;
  DropCache();
  if (OldLive) {
    if (NameIndexed && NamePos < 0)
      RaiseError("TDIRArray.UpdateItem",
                 std::string(kDIRArrayOldNameNotFound) + std::to_string(ItemNo) + ", ItemCount = " +
                     std::to_string(FItemCount) + ", FileName = " + QuotedText(OldName));
    if (ParentIndexed && ParentPos < 0)
      RaiseError("TDIRArray.UpdateItem", std::string(kDIRArrayOldParentNotFound) + std::to_string(ItemNo) +
                                             ", ItemCount = " + std::to_string(FItemCount) + ", ParentID = " +
                                             std::to_string(Old.ParentID));
    // The old entries leave before IndexItem searches. Their slot already holds the new key, so
    // they would stand out of order and could mislead the binary search.
    if (NameIndexed) FNameIndex.Erase(NamePos);
    if (ParentIndexed) FParentIndex.Erase(ParentPos);
    HashErase(OldName, Old.ParentID, ItemNo);
  }
  if (R.Deleted == 0) {
    IndexItem(ItemNo);
    HashInsert(ItemNo);
  }
}

TDirRecord TDIRArray::ReadItem(int32_t ItemNo) const {
  if (ItemNo < 0 || ItemNo >= FItemCount) RaiseError("TDIRArray.ReadItem", kDIRArrayInvalidItemNo, ItemNo);
  const TSlot& S = Slot(ItemNo);
  // Without a full copy, everything outside the slot's fields was zero when the record was stored,
  // so the fields below make up the whole record.
  if (S.HasFull != 0) return FFull.at(ItemNo);
  TDirRecord R;
  R.FirstMapPageNo = S.FirstMapPageNo;
  R.Size = S.Size;
  R.CreationTime = S.CreationTime;
  R.LastWriteTime = S.LastWriteTime;
  R.LastAccessTime = S.LastAccessTime;
  R.Attributes = S.Attributes;
  R.ParentID = S.ParentID;
  R.IsDirectory = S.IsDirectory;
  R.Deleted = S.Deleted;
  R.HasPassword = S.HasPassword;
  if (S.NameLength > 0) std::memcpy(R.Name.data(), FNames.data() + S.NameAt, S.NameLength);
  return R;
}

// Gives the first index position whose name or parent equals that of Key, or -1. With ForInsert it
// gives the lower bound, which may equal the count. A search by name ignores the folder.
int32_t TDIRArray::FindPosition(const TDirRecord& Key, bool ByName, bool ForInsert, bool FirstOfRun) const {
  (void)FirstOfRun;  // the lower bound is always the first of its run
  if (ByName)
    EnsureNameIndex();
  else
    EnsureParentIndex();
  const TRecordIndex& Index = ByName ? FNameIndex : FParentIndex;
  if (Index.Count() == 0) return ForInsert ? 0 : -1;
  const std::string_view Name = RecordName(Key);
  auto Compare = [&](int32_t E) {
    return ByName ? CompareNames(NameOf(E), Name) : CompareInts(ParentOf(E), Key.ParentID);
  };
  const int32_t Pos = Index.LowerBound([&](int32_t E) { return Compare(E) < 0; });
  if (ForInsert) return Pos;
  return Pos < Index.Count() && Compare(Index.At(Pos)) == 0 ? Pos : -1;
}

// Walks Path name by name from folder Start. The result is a record number, -1 for the root, or a
// code below -1. The last name may be a file or a folder; no step checks IsDirectory.
int32_t TDIRArray::ResolvePath(std::string_view Path, int32_t Start) const {
  if (Path.empty() || Start < -1 || Start >= FItemCount) return ToCode(TResultCode::NoSuchName);
  if (Path == "\\" || Path == "/") return -1;
  int32_t Current = Start;
  size_t P = 0;
  // Where the last name begins; the walk up to there depends on the folder part alone.
  size_t LastStart = 0;
  for (size_t I = Path.size(); I > 0; --I) {
    if (IsPathSeparator(Path[I - 1])) {
      LastStart = I;
      break;
    }
  }
  // For "\docs\a.txt" LastStart is 6 and the cached part is "\docs\". A later "\docs\b.txt" from
  // the same Start begins at its last name. A path that ends in a separator has no last name and
  // is walked in full.
  if (LastStart > 0 && LastStart < Path.size()) {
    std::lock_guard Lock(FCacheMutex);
    if (FCacheValid && FCachedStart == Start && Path.substr(0, LastStart) == FCachedFolderPath) {
      Current = FCachedFolder;
      P = LastStart;
    }
  }
  while (P < Path.size()) {
    if (P == LastStart && LastStart > 0 && P < Path.size()) {
      std::lock_guard Lock(FCacheMutex);
      // Reached only when every name before the last was found, so failed walks are not cached.
      FCachedFolderPath.assign(Path.substr(0, LastStart));
      FCachedStart = Start;
      FCachedFolder = Current;
      FCacheValid = true;
    }
    size_t End = P;
    while (End < Path.size() && !IsPathSeparator(Path[End])) ++End;
    std::string_view Part = Path.substr(P, End - P);
    if (Part.empty()) {
      // Only the first part may be empty, as a leading separator that leads to the root; a doubled
      // separator further on fails.
      if (P != 0) return ToCode(TResultCode::NoSuchName);
      Current = -1;
    } else if (Part == "..") {
      // At the root ".." stays at the root. A parent number outside the array also leads there, so
      // Current remains usable as a slot number.
      if (Current >= 0) {
        Current = ParentOf(Current);
        if (Current < -1 || Current >= FItemCount) Current = -1;
      }
    } else {
      Part = Part.substr(0, kDirNameMaxLength);
      // One search for (name, folder): the entry there, or the one before
      // it, tells whether the name exists elsewhere (-3) or nowhere (-2).
      const int32_t Folder = Current;
      int32_t Hit = -1;
      if (!UseNameIndex()) {
        Hit = ScanFor(Part, Folder);
        if (Hit < 0) return Hit;
      } else if ((Hit = HashLookup(Part, Folder)) < 0) {
        // Absences (and names without a hash) go to the name index, which
        // tells a name elsewhere from no such name.
        EnsureNameIndex();
        // Lands on the first entry with this name in this folder or a later one. If the name
        // exists in folders 2 and 7, a search in 5 lands on the entry for 7, and one in 9 lands
        // behind both, where the entry before shows the name. Both give NotInFolder.
        const int32_t Pos = FNameIndex.LowerBound([&](int32_t E) {
          const TSlot& X = Slot(E);
          const int32_t C = CompareNames(NameOf(X), Part);
          return C != 0 ? C < 0 : X.ParentID < Folder;
        });
        auto NameAt = [&](int32_t P) {
          return P >= 0 && P < FNameIndex.Count() && CompareNames(NameOf(FNameIndex.At(P)), Part) == 0;
        };
        if (!NameAt(Pos)) return ToCode(NameAt(Pos - 1) ? TResultCode::NotInFolder : TResultCode::NoSuchName);
        Hit = FNameIndex.At(Pos);
        if (Slot(Hit).ParentID != Folder) return ToCode(TResultCode::NotInFolder);
      }
      Current = Hit;
    }
    // Steps over one separator, so "docs\" ends after "docs" and resolves to that folder.
    P = End < Path.size() ? End + 1 : End;
  }
  return Current;
}

// Lists N and the folders above it, nearest first, until a parent lies outside the array, as the
// root's -1 does. A loop ends at the first repeat: 5 inside 7 inside 5 gives 5, 7.
std::vector<int32_t> TDIRArray::Chain(int32_t N) const {
  std::vector<int32_t> Chain;
  // Short chains are searched as they are; a long one (damage, or a deep
  // tree) gets a map of the records seen.
  constexpr size_t kShortChain = 64;
  std::vector<bool> Seen;
  while (N >= 0 && N < FItemCount) {
    if (Chain.size() < kShortChain) {
      if (std::find(Chain.begin(), Chain.end(), N) != Chain.end()) break;
    } else {
      if (Seen.empty()) {
        Seen.resize(static_cast<size_t>(FItemCount));
        for (const int32_t C : Chain) Seen[static_cast<size_t>(C)] = true;
      }
      if (Seen[static_cast<size_t>(N)]) break;
      Seen[static_cast<size_t>(N)] = true;
    }
    Chain.push_back(N);
    const int32_t Parent = Slot(N).ParentID;
    if (Parent == N) break;
    N = Parent;
  }
  return Chain;
}

// Turns the chain around to write the outermost folder first: record 7 "a.txt" in folder 3 "docs"
// has the chain 7, 3 and the path "\docs\a.txt". A number outside the array, the root's -1
// included, gives a single backslash.
std::string TDIRArray::BuildPath(int32_t N) const {
  if (N < 0 || N >= FItemCount) return "\\";
  const std::vector<int32_t> Up = Chain(N);
  std::string Result;
  for (auto It = Up.rbegin(); It != Up.rend(); ++It) {
    Result += '\\';
    Result += NameOf(*It).substr(0, kBuildPathNameLength);
  }
  return Result;
}

// Returns up to Limit children in record order. Only ParentID of the key matters, and the walk
// stops at the first entry of another parent.
std::vector<int32_t> TDIRArray::LiveChildren(int32_t Folder, size_t Limit) const {
  TDirRecord Key;
  Key.ParentID = Folder;
  std::vector<int32_t> Children;
  const int32_t Start = FindPosition(Key, false, false, true);
  if (Start < 0) return Children;
  // The parent index holds only live records.
  FParentIndex.VisitFrom(Start, [&](int32_t E) {
    if (Children.size() >= Limit || ParentOf(E) != Folder) return false;
    Children.push_back(E);
    return true;
  });
  return Children;
}

// Gives the same strings as BuildPath for each child, in the order passed, but builds the folder's
// part once. For the root the prefix is empty, since the separator is added with each name.
std::vector<std::string> TDIRArray::BuildChildPaths(int32_t Folder, std::span<const int32_t> Children) const {
  const std::vector<int32_t> Up = Chain(Folder);
  const std::string Prefix = Folder >= 0 && Folder < FItemCount ? BuildPath(Folder) : std::string();
  std::vector<std::string> Paths;
  Paths.reserve(Children.size());
  for (const int32_t C : Children) {
    // A child on the folder's own way up (damage) ends that walk itself.
    if (C < 0 || C >= FItemCount || ParentOf(C) != Folder || std::find(Up.begin(), Up.end(), C) != Up.end()) {
      Paths.push_back(BuildPath(C));
      continue;
    }
    std::string& P = Paths.emplace_back(Prefix);
    P += '\\';
    P += NameOf(C).substr(0, kBuildPathNameLength);
  }
  return Paths;
}

// Collects every matching record number in the handle's list and fills Rec from the first. The
// handle is taken before the path is examined, so a search that returns an error code also holds
// its entry until FindClose.
int32_t TDIRArray::FindFirst(std::string_view Path, int32_t Attributes, int32_t Folder, TSearchRec& Rec) {
  size_t Handle = 0;
  while (Handle < FFindHandles.size() && FFindHandles[Handle] != nullptr) ++Handle;
  if (Handle == FFindHandles.size()) FFindHandles.emplace_back();
  FFindHandles[Handle] = std::make_unique<TIntegerArray>(0, 10, 10);
  FFindHandleCount = static_cast<int32_t>(FFindHandles.size());
  TIntegerArray& Found = *FFindHandles[Handle];
  Rec.FindHandle = static_cast<int32_t>(Handle);
  // Attribute bits the caller did not ask for exclude an entry. Attributes 0x10 gives 0x0E, so
  // directories are found but hidden, system and volume entries are not; 0 leaves out all four
  // kinds.
  Rec.ExcludeAttr = ~Attributes & kSearchAttrMask;

  std::string FolderPart, Mask;
  if (SplitPath(Path, FolderPart, Mask)) {
    Folder = ResolvePath(FolderPart, Folder);
  } else {
    Mask = std::string(ExcludeTrailingSeparator(Path));
    if (!Path.empty() && IsPathSeparator(Path.front())) Folder = -1;
  }
  // -1 is a valid folder here, the root; lower values are codes from ResolvePath, and all of them
  // are reported as NoSuchName.
  if (Folder < -1) return ToCode(TResultCode::NoSuchName);

  TDirRecord Key;
  Key.ParentID = Folder;
  const int32_t Start = FindPosition(Key, false, false, true);
  if (Start < 0) return ToCode(TResultCode::NoMatch);
  FParentIndex.VisitFrom(Start, [&](int32_t E) {
    const TSlot& R = Slot(E);
    if (R.ParentID != Folder) return false;
    if ((R.Attributes & Rec.ExcludeAttr) == 0 && MatchesMask(NameOf(R), Mask, true)) Found.Add(E);
    return true;
  });
  if (Found.ItemCount() == 0) return ToCode(TResultCode::NoMatch);

  const TDirRecord R = ReadItem(Found[0]);
  Rec.Time = 0;
  FileTimeToLocalDosDateTime(R.LastWriteTime, Rec.Time);
  Rec.Size = R.Size;
  Rec.Attr = R.Attributes;
  Rec.Name = std::string(RecordName(R));
  Rec.FindData.FileAttributes = static_cast<uint32_t>(R.Attributes);
  Rec.FindData.CreationTime = R.CreationTime;
  Rec.FindData.LastAccessTime = R.LastAccessTime;
  Rec.FindData.LastWriteTime = R.LastWriteTime;
  // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives 1 here and 0x40000000 in
  // the low half.
  Rec.FindData.FileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(R.Size) >> 32);
  Rec.FindData.FileSizeLow = static_cast<uint32_t>(R.Size);
  Rec.FindData.FileName = R.Name;
  return ToCode(TResultCode::Ok);
}

// Frees the list but keeps its place in FFindHandles, so other handles keep their numbers and
// FindFirst can reuse the gap. With FindHandle at -1, closing the same Rec again does nothing.
void TDIRArray::FindClose(TSearchRec& Rec) {
  if (Rec.FindHandle >= 0 && static_cast<size_t>(Rec.FindHandle) < FFindHandles.size())
    FFindHandles[static_cast<size_t>(Rec.FindHandle)].reset();
  Rec.FindHandle = -1;
}

}  // namespace sfs
