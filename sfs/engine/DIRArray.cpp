#include "sfs/engine/DIRArray.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileTime.h"
#include "platform/Memory.h"
#include "sfs/engine/NameCompare.h"
#include "sfs/engine/ResultCode.h"

namespace sfs {

namespace {

constexpr int32_t kSearchAttrMask = 0x1E;  // hidden, system, volume, directory
constexpr size_t kBuildPathNameLength = 255;

int32_t CompareInts(int32_t A, int32_t B) { return A < B ? -1 : (A > B ? 1 : 0); }

}  // namespace

TDIRArray::TDIRArray(int32_t GrowDelta, int32_t MaxDelta) : FGrowDelta(GrowDelta), FMaxDelta(MaxDelta) {}

TDIRArray::~TDIRArray() { SetSize(0); }

void TDIRArray::DropCache() const {
  std::lock_guard Lock(FCacheMutex);
  FCacheValid = false;
}

// Fresh chunks come zero-filled, large ones as zero pages that nothing has
// to write: a record's bytes are all zero then, exactly as a value-initialised
// TDirRecord.
static_assert(std::is_trivially_copyable_v<TDirRecord> && std::is_trivially_destructible_v<TDirRecord>);

void TDIRArray::TFreeChunk::operator()(TDirRecord* P) const { FreeZeroed(P); }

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

TDirRecord& TDIRArray::Record(int32_t N) {
  int32_t Offset = 0;
  const size_t Chunk = ChunkOf(N, Offset);
  return FRecords[Chunk][static_cast<size_t>(Offset)];
}

const TDirRecord& TDIRArray::Record(int32_t N) const {
  int32_t Offset = 0;
  const size_t Chunk = ChunkOf(N, Offset);
  return FRecords[Chunk][static_cast<size_t>(Offset)];
}

void TDIRArray::SetSize(int32_t N) {
  if (N == 0) {
    DropCache();
    FFindHandles.clear();
    FFindHandles.shrink_to_fit();
    FFindHandleCount = 0;
    FItemCount = 0;
    FIndexedCount = 0;
    FCapacity = 0;
    FRecords.clear();
    FRecords.shrink_to_fit();
    FNameIndex.Clear();
    FParentIndex.Clear();
    return;
  }
  if (N < FItemCount)
    RaiseText(std::string(kDIRArraySetSizeError) + std::to_string(N) + " itemCount = " + std::to_string(FItemCount));
  if (N > FCapacity) {
    FGrowDelta = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{FGrowDelta}, FMaxDelta));
    GrowTo(static_cast<int32_t>(std::max<int64_t>(int64_t{FCapacity} + FGrowDelta, N)));
  }
  FItemCount = N;
}

void TDIRArray::GrowTo(int32_t Capacity) {
  FCapacity = Capacity;
  while (ChunksHold(FRecords.size()) < FCapacity) {
    const size_t K = FRecords.size();
    const size_t Count = K == 0 ? kFirstChunk : static_cast<size_t>(kFirstChunk) << (K - 1);
    auto* P = static_cast<TDirRecord*>(AllocateZeroed(Count * sizeof(TDirRecord)));
    if (P == nullptr) throw std::bad_alloc();
    FRecords.emplace_back(P);
  }
}

void TDIRArray::Reserve(int32_t Count) {
  if (Count > FCapacity) GrowTo(Count);
}

void TDIRArray::AppendUnindexed(const TDirRecord& R) {
  SetSize(FItemCount + 1);
  Record(FItemCount - 1) = R;
}

void TDIRArray::Swap(TDIRArray& Other) noexcept {
  std::swap(FGrowDelta, Other.FGrowDelta);
  std::swap(FMaxDelta, Other.FMaxDelta);
  std::swap(FCapacity, Other.FCapacity);
  FFindHandles.swap(Other.FFindHandles);
  FRecords.swap(Other.FRecords);
  std::swap(FNameIndex, Other.FNameIndex);
  std::swap(FParentIndex, Other.FParentIndex);
  std::swap(FFindHandleCount, Other.FFindHandleCount);
  std::swap(FItemCount, Other.FItemCount);
  std::swap(FIndexedCount, Other.FIndexedCount);
  DropCache();
  Other.DropCache();
}

bool TDIRArray::NameIndexLess(int32_t A, int32_t B) const {
  const TDirRecord& X = Record(A);
  const TDirRecord& Y = Record(B);
  const int32_t C = CompareNames(RecordNameField(X), RecordNameField(Y));
  if (C != 0) return C < 0;
  if (X.ParentID != Y.ParentID) return X.ParentID < Y.ParentID;
  return A < B;
}

void TDIRArray::RebuildIndexes() {
  DropCache();
  // Both sorts work on compact copies of the keys: comparing through the
  // records themselves would touch a random 512-byte record per step.
  std::vector<uint64_t> ByParent;
  ByParent.reserve(static_cast<size_t>(FItemCount));
  for (int32_t N = 0; N < FItemCount; ++N) {
    const TDirRecord& R = Record(N);
    if (R.Deleted != 0) continue;
    // Signed parent first, record number second, as one unsigned number.
    const uint32_t Parent = static_cast<uint32_t>(R.ParentID) ^ 0x80000000u;
    ByParent.push_back(uint64_t{Parent} << 32 | static_cast<uint32_t>(N));
  }
  std::sort(ByParent.begin(), ByParent.end());
  std::vector<int32_t> Order(ByParent.size());
  for (size_t I = 0; I < ByParent.size(); ++I) Order[I] = static_cast<int32_t>(ByParent[I] & 0xFFFFFFFFu);
  FParentIndex.Assign(Order);
  ByParent = {};

  struct TKeyed {
    std::string Key;
    int32_t Parent;
    int32_t No;
  };
  std::vector<TKeyed> Keyed;
  Keyed.reserve(Order.size());
  bool Keys = true;
  for (const int32_t N : Order) {
    const TDirRecord& R = Record(N);
    TKeyed& K = Keyed.emplace_back(TKeyed{{}, R.ParentID, N});
    if (Keys) Keys = NameSortKey(RecordName(R), K.Key);
  }
  if (Keys) {
    std::sort(Keyed.begin(), Keyed.end(), [](const TKeyed& A, const TKeyed& B) {
      if (const int C = A.Key.compare(B.Key); C != 0) return C < 0;
      if (A.Parent != B.Parent) return A.Parent < B.Parent;
      return A.No < B.No;
    });
    for (size_t I = 0; I < Keyed.size(); ++I) Order[I] = Keyed[I].No;
  } else {
    std::sort(Order.begin(), Order.end(), [&](int32_t A, int32_t B) { return NameIndexLess(A, B); });
  }
  FNameIndex.Assign(Order);
  FIndexedCount = static_cast<int32_t>(Order.size());
}

void TDIRArray::AddItem(const TDirRecord& R) {
  SetSize(FItemCount + 1);
  const int32_t N = FItemCount - 1;
  Record(N) = R;
  if (R.Deleted == 0) {
    IndexItem(N);
    ++FIndexedCount;
  }
}

int32_t TDIRArray::ParentOf(int32_t N) const { return Record(N).ParentID; }

void TDIRArray::IndexItem(int32_t N) {
  const TDirRecord& R = Record(N);
  const std::string_view Name = RecordName(R);
  const int32_t Parent = R.ParentID;
  FNameIndex.Insert(FNameIndex.LowerBound([&](int32_t E) {
    const TDirRecord& X = Record(E);
    const int32_t C = CompareNames(RecordNameField(X), Name);
    if (C != 0) return C < 0;
    if (X.ParentID != Parent) return X.ParentID < Parent;
    return E < N;
  }), N);
  FParentIndex.Insert(FParentIndex.LowerBound([&](int32_t E) {
    const int32_t P = ParentOf(E);
    return P != Parent ? P < Parent : E < N;
  }), N);
}

int32_t TDIRArray::LocateEntry(int32_t N, bool ByName) const {
  const TRecordIndex& Index = ByName ? FNameIndex : FParentIndex;
  const TDirRecord& Old = Record(N);
  const std::string_view Name = RecordName(Old);
  const int32_t Pos = ByName ? Index.LowerBound([&](int32_t E) {
    const TDirRecord& X = Record(E);
    const int32_t C = CompareNames(RecordNameField(X), Name);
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
  int32_t At = std::max(FindPosition(Old, ByName, false, true), 0);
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
  const TDirRecord Old = Record(ItemNo);
  const bool OldLive = Old.Deleted == 0;
  // Found while the array still holds the old record, which is the key.
  const int32_t NamePos = OldLive ? LocateEntry(ItemNo, true) : -1;
  const int32_t ParentPos = OldLive ? LocateEntry(ItemNo, false) : -1;
  Record(ItemNo) = R;
  if (!OldLive && R.Deleted != 0) return;
  // Same name, folder and liveness: both index positions stay right.
  const bool SameKey = OldLive && R.Deleted == 0 && NamePos >= 0 && ParentPos >= 0 && Old.ParentID == R.ParentID &&
                       RecordNameField(Old) == RecordNameField(R);
  if (SameKey) return;
  DropCache();
  if (OldLive) {
    if (NamePos < 0)
      RaiseError("TDIRArray.UpdateItem",
                 std::string(kDIRArrayOldNameNotFound) + std::to_string(ItemNo) + ", ItemCount = " +
                     std::to_string(FItemCount) + ", FileName = " + QuotedText(RecordName(Old)));
    if (ParentPos < 0)
      RaiseError("TDIRArray.UpdateItem", std::string(kDIRArrayOldParentNotFound) + std::to_string(ItemNo) +
                                             ", ItemCount = " + std::to_string(FItemCount) + ", ParentID = " +
                                             std::to_string(Old.ParentID));
    FNameIndex.Erase(NamePos);
    FParentIndex.Erase(ParentPos);
    --FIndexedCount;
  }
  if (R.Deleted == 0) {
    IndexItem(ItemNo);
    ++FIndexedCount;
  }
}

TDirRecord TDIRArray::ReadItem(int32_t ItemNo) const {
  if (ItemNo < 0 || ItemNo >= FItemCount) RaiseError("TDIRArray.ReadItem", kDIRArrayInvalidItemNo, ItemNo);
  return Record(ItemNo);
}

int32_t TDIRArray::FindPosition(const TDirRecord& Key, bool ByName, bool ForInsert, bool FirstOfRun) const {
  (void)FirstOfRun;  // the lower bound is always the first of its run
  const TRecordIndex& Index = ByName ? FNameIndex : FParentIndex;
  if (Index.Count() == 0) return ForInsert ? 0 : -1;
  const std::string_view Name = RecordName(Key);
  auto Compare = [&](int32_t E) {
    return ByName ? CompareNames(RecordNameField(Record(E)), Name) : CompareInts(ParentOf(E), Key.ParentID);
  };
  const int32_t Pos = Index.LowerBound([&](int32_t E) { return Compare(E) < 0; });
  if (ForInsert) return Pos;
  return Pos < Index.Count() && Compare(Index.At(Pos)) == 0 ? Pos : -1;
}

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
      FCachedFolderPath.assign(Path.substr(0, LastStart));
      FCachedStart = Start;
      FCachedFolder = Current;
      FCacheValid = true;
    }
    size_t End = P;
    while (End < Path.size() && !IsPathSeparator(Path[End])) ++End;
    std::string_view Part = Path.substr(P, End - P);
    if (Part.empty()) {
      if (P != 0) return ToCode(TResultCode::NoSuchName);
      Current = -1;
    } else if (Part == "..") {
      if (Current >= 0) {
        Current = ParentOf(Current);
        if (Current < -1 || Current >= FItemCount) Current = -1;
      }
    } else {
      Part = Part.substr(0, kDirNameMaxLength);
      // One search for (name, folder): the entry there, or the one before
      // it, tells whether the name exists elsewhere (-3) or nowhere (-2).
      const int32_t Folder = Current;
      const int32_t Pos = FNameIndex.LowerBound([&](int32_t E) {
        const TDirRecord& X = Record(E);
        const int32_t C = CompareNames(RecordNameField(X), Part);
        return C != 0 ? C < 0 : X.ParentID < Folder;
      });
      auto NameAt = [&](int32_t P) {
        return P >= 0 && P < FNameIndex.Count() && CompareNames(RecordNameField(Record(FNameIndex.At(P))), Part) == 0;
      };
      if (!NameAt(Pos)) return ToCode(NameAt(Pos - 1) ? TResultCode::NotInFolder : TResultCode::NoSuchName);
      const int32_t Hit = FNameIndex.At(Pos);
      if (Record(Hit).ParentID != Folder) return ToCode(TResultCode::NotInFolder);
      Current = Hit;
    }
    P = End < Path.size() ? End + 1 : End;
  }
  return Current;
}

std::string TDIRArray::BuildPath(int32_t N) const {
  if (N < 0 || N >= FItemCount) return "\\";
  std::string Result;
  std::vector<bool> Seen(static_cast<size_t>(FItemCount));
  while (N >= 0 && N < FItemCount && !Seen[static_cast<size_t>(N)]) {
    Seen[static_cast<size_t>(N)] = true;
    const TDirRecord& R = Record(N);
    const std::string_view Name = RecordName(R).substr(0, kBuildPathNameLength);
    Result.insert(0, Name);
    Result.insert(0, 1, '\\');
    if (R.ParentID == N) break;
    N = R.ParentID;
  }
  return Result;
}

int32_t TDIRArray::FindFirst(std::string_view Path, int32_t Attributes, int32_t Folder, TSearchRec& Rec) {
  size_t Slot = 0;
  while (Slot < FFindHandles.size() && FFindHandles[Slot] != nullptr) ++Slot;
  if (Slot == FFindHandles.size()) FFindHandles.emplace_back();
  FFindHandles[Slot] = std::make_unique<TIntegerArray>(0, 10, 10);
  FFindHandleCount = static_cast<int32_t>(FFindHandles.size());
  TIntegerArray& Found = *FFindHandles[Slot];
  Rec.FindHandle = static_cast<int32_t>(Slot);
  Rec.ExcludeAttr = ~Attributes & kSearchAttrMask;

  std::string FolderPart, Mask;
  if (SplitPath(Path, FolderPart, Mask)) {
    Folder = ResolvePath(FolderPart, Folder);
  } else {
    Mask = std::string(ExcludeTrailingSeparator(Path));
    if (!Path.empty() && IsPathSeparator(Path.front())) Folder = -1;
  }
  if (Folder < -1) return ToCode(TResultCode::NoSuchName);

  TDirRecord Key;
  Key.ParentID = Folder;
  const int32_t Start = FindPosition(Key, false, false, true);
  if (Start < 0) return ToCode(TResultCode::NoMatch);
  FParentIndex.VisitFrom(Start, [&](int32_t E) {
    const TDirRecord& R = Record(E);
    if (R.ParentID != Folder) return false;
    if ((R.Attributes & Rec.ExcludeAttr) == 0 && MatchesMask(RecordName(R), Mask, true)) Found.Add(E);
    return true;
  });
  if (Found.ItemCount() == 0) return ToCode(TResultCode::NoMatch);

  const TDirRecord& R = Record(Found[0]);
  Rec.Time = 0;
  FileTimeToLocalDosDateTime(R.LastWriteTime, Rec.Time);
  Rec.Size = R.Size;
  Rec.Attr = R.Attributes;
  Rec.Name = std::string(RecordName(R));
  Rec.FindData.FileAttributes = static_cast<uint32_t>(R.Attributes);
  Rec.FindData.CreationTime = R.CreationTime;
  Rec.FindData.LastAccessTime = R.LastAccessTime;
  Rec.FindData.LastWriteTime = R.LastWriteTime;
  Rec.FindData.FileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(R.Size) >> 32);
  Rec.FindData.FileSizeLow = static_cast<uint32_t>(R.Size);
  Rec.FindData.FileName = R.Name;
  return ToCode(TResultCode::Ok);
}

void TDIRArray::FindClose(TSearchRec& Rec) {
  if (Rec.FindHandle >= 0 && static_cast<size_t>(Rec.FindHandle) < FFindHandles.size())
    FFindHandles[static_cast<size_t>(Rec.FindHandle)].reset();
  Rec.FindHandle = -1;
}

}  // namespace sfs
