#include "sfs/engine/Pager.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Exception.h"
#include "platform/FileServices.h"
#include "platform/LittleEndian.h"
#include "platform/Random.h"
#include "sfs/files/PartHeader.h"

namespace sfs {
namespace {

// Most pages a sequential miss reads ahead into the cache.
constexpr int32_t kMaxReadAhead = 64;

// ---- Journal layout, little-endian ----
// Header: 0 magic (8) | 8 nonce u32 | 12 page size i32 | 16 original logical
// size i64 | 24 prefix i64 | 32 part count u32 | 36 original container
// header (256) | 292 original header of the last part (280) | 572 per part:
// size i64, name length u16, name | checksum u32 over all before it.
// Records: type u8, body, checksum u32 over type and body. Page: number i32,
// length u32, the stored bytes. Part: name length u16, name (a part file the
// transaction may make). Final: the container header (256) being committed.
constexpr uint8_t kJournalMagic[8] = {'S', 'F', 'S', 'J', 'R', 'N', 'L', 1};
constexpr size_t kJHNonce = 8;
constexpr size_t kJHPageSize = 12;
constexpr size_t kJHOrigSize = 16;
constexpr size_t kJHPrefix = 24;
constexpr size_t kJHPartCount = 32;
constexpr size_t kJHContainerHeader = 36;
constexpr size_t kJHLastPartHeader = kJHContainerHeader + 256;
constexpr size_t kJHParts = kJHLastPartHeader + kPartHeaderSize;
constexpr size_t kHeaderBytes = 256;

constexpr uint8_t kRecordPage = 1;
constexpr uint8_t kRecordPart = 2;
constexpr uint8_t kRecordFinal = 3;

// A journal is read whole before it is applied; this bounds what a hostile one costs.
constexpr int64_t kMaxJournalHeader = 64 << 20;

uint32_t JournalChecksum(uint32_t Nonce, const uint8_t* P, size_t N) {
  // FNV-1a seeded with the journal's nonce: records of an older journal never pass.
  uint32_t H = 2166136261u ^ Nonce;
  for (size_t I = 0; I < N; ++I) H = (H ^ P[I]) * 16777619u;
  return H;
}

void Append32(std::vector<uint8_t>& B, uint32_t V) {
  const size_t At = B.size();
  B.resize(At + 4);
  PutLE32(B.data() + At, V);
}

void Append64(std::vector<uint8_t>& B, uint64_t V) {
  const size_t At = B.size();
  B.resize(At + 8);
  PutLE64(B.data() + At, V);
}

void Append16(std::vector<uint8_t>& B, uint16_t V) {
  const size_t At = B.size();
  B.resize(At + 2);
  PutLE16(B.data() + At, V);
}

bool IsDiskFullError(int Code) { return Code == ENOSPC || Code == EDQUOT || Code == EFBIG; }

bool ReadAt(TSFSAbstractFile& F, int64_t At, void* Out, int32_t Count) {
  return F.Seek(At, soBeginning) == At && F.Read(Out, Count) == Count;
}

bool WriteAt(TSFSAbstractFile& F, int64_t At, const void* In, int32_t Count) {
  return F.Seek(At, soBeginning) == At && F.Write(In, Count) == Count;
}

// What a journal says, once checked.
struct TJournal {
  uint32_t Nonce = 0;
  int32_t PageSize = 0;
  int64_t OrigSize = 0;
  int64_t Prefix = 0;
  std::vector<uint8_t> ContainerHeader;
  std::vector<uint8_t> LastPartHeader;
  std::vector<std::pair<std::string, int64_t>> Parts;  // folder-less names, sizes
  std::vector<std::string> Created;
  std::vector<uint8_t> Final;  // empty: the commit never began to write
  // Where each page image lies in the journal: a large journal is applied
  // page by page, never held in memory.
  struct TPage {
    int32_t No;
    int64_t Offset;
    int32_t Length;
  };
  std::vector<TPage> Pages;
};

// Reads and checks a journal: false for a missing, torn or hostile header.
// Records are taken up to the first that does not check (a torn tail was
// never relied on: the container is written only after the journal is synced).
bool ReadJournal(TSFSAbstractFile& F, TJournal& J) {
  const int64_t Size = F.GetSize();
  if (Size < static_cast<int64_t>(kJHParts + 4)) return false;
  std::vector<uint8_t> Fixed(kJHParts);
  if (!ReadAt(F, 0, Fixed.data(), static_cast<int32_t>(Fixed.size()))) return false;
  if (std::memcmp(Fixed.data(), kJournalMagic, sizeof kJournalMagic) != 0) return false;
  J.Nonce = GetLE32(&Fixed[kJHNonce]);
  J.PageSize = static_cast<int32_t>(GetLE32(&Fixed[kJHPageSize]));
  J.OrigSize = static_cast<int64_t>(GetLE64(&Fixed[kJHOrigSize]));
  J.Prefix = static_cast<int64_t>(GetLE64(&Fixed[kJHPrefix]));
  const uint32_t PartCount = GetLE32(&Fixed[kJHPartCount]);
  if (J.PageSize < 256 || J.PageSize > (16 << 20) || J.OrigSize < 0 || J.Prefix < 0 || PartCount < 1 ||
      PartCount > kMaxPartCount)
    return false;
  J.ContainerHeader.assign(Fixed.begin() + kJHContainerHeader, Fixed.begin() + kJHLastPartHeader);
  J.LastPartHeader.assign(Fixed.begin() + kJHLastPartHeader, Fixed.begin() + kJHParts);

  std::vector<uint8_t> Header = Fixed;
  int64_t At = static_cast<int64_t>(kJHParts);
  for (uint32_t I = 0; I < PartCount; ++I) {
    uint8_t Head[10];
    if (At + 10 > kMaxJournalHeader || !ReadAt(F, At, Head, 10)) return false;
    const uint16_t Length = GetLE16(Head + 8);
    std::string Name(Length, '\0');
    if (Length == 0 || !ReadAt(F, At + 10, Name.data(), Length)) return false;
    Header.insert(Header.end(), Head, Head + 10);
    Header.insert(Header.end(), Name.begin(), Name.end());
    if (!IsSafePartName(Name) && I > 0) return false;
    J.Parts.emplace_back(Name, static_cast<int64_t>(GetLE64(Head)));
    At += 10 + Length;
  }
  uint8_t Sum[4];
  if (!ReadAt(F, At, Sum, 4) || GetLE32(Sum) != JournalChecksum(J.Nonce, Header.data(), Header.size()))
    return false;
  At += 4;

  std::vector<uint8_t> Record;
  for (;;) {
    uint8_t Type;
    if (At >= Size || !ReadAt(F, At, &Type, 1)) break;
    Record.assign(1, Type);
    int64_t Body = 0;
    if (Type == kRecordPage) {
      uint8_t Head[8];
      if (!ReadAt(F, At + 1, Head, 8)) break;
      const uint32_t Length = GetLE32(Head + 4);
      if (Length > static_cast<uint32_t>(J.PageSize)) break;
      Body = 8 + Length;
    } else if (Type == kRecordPart) {
      uint8_t Head[2];
      if (!ReadAt(F, At + 1, Head, 2)) break;
      Body = 2 + GetLE16(Head);
    } else if (Type == kRecordFinal) {
      Body = kHeaderBytes;
    } else {
      break;
    }
    if (At + 1 + Body + 4 > Size) break;
    Record.resize(static_cast<size_t>(1 + Body));
    uint8_t Check[4];
    if (!ReadAt(F, At + 1, Record.data() + 1, static_cast<int32_t>(Body)) || !ReadAt(F, At + 1 + Body, Check, 4) ||
        GetLE32(Check) != JournalChecksum(J.Nonce, Record.data(), Record.size()))
      break;
    const uint8_t* B = Record.data() + 1;
    if (Type == kRecordPage) {
      const int32_t No = static_cast<int32_t>(GetLE32(B));
      if (No < 0) break;
      J.Pages.push_back({No, At + 9, static_cast<int32_t>(Body - 8)});
    } else if (Type == kRecordPart) {
      std::string Name(reinterpret_cast<const char*>(B + 2), static_cast<size_t>(Body - 2));
      if (!IsSafePartName(Name)) break;
      J.Created.push_back(std::move(Name));
    } else {
      J.Final.assign(B, B + kHeaderBytes);
    }
    At += 1 + Body + 4;
  }
  return true;
}

// The container header now stored in the first file, byte by byte either the
// one the journal began with or the one its commit was writing (a torn write
// mixes them).
bool BelongsToContainer(const TJournal& J, TSFSAbstractFile& First) {
  uint8_t Now[kHeaderBytes];
  if (!ReadAt(First, J.Prefix + static_cast<int64_t>(kPartHeaderSize), Now, kHeaderBytes)) return false;
  for (size_t I = 0; I < kHeaderBytes; ++I)
    if (Now[I] != J.ContainerHeader[I] && (J.Final.empty() || Now[I] != J.Final[I])) return false;
  return true;
}

bool OpenJournalFile(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory,
                     std::unique_ptr<TSFSAbstractFile>& F, bool ReadOnly) {
  const std::string JournalPath = Path + kJournalSuffix;
  if (!Env.Exists(JournalPath)) return false;
  F = Factory ? Factory(JournalPath, ReadOnly, false, false) : Env.NewFile(JournalPath, ReadOnly, false, false);
  return F->Open(false);
}

}  // namespace

bool JournalIsHot(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory) {
  std::unique_ptr<TSFSAbstractFile> F;
  if (!OpenJournalFile(Path, Env, Factory, F, true)) return false;
  TJournal J;
  if (!ReadJournal(*F, J)) return false;
  std::unique_ptr<TSFSAbstractFile> First =
      Factory ? Factory(Path, true, false, false) : Env.NewFile(Path, true, false, false);
  return First->Open(false) && BelongsToContainer(J, *First);
}

TJournalVerdict RollBackJournal(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory, bool Sync,
                                bool RemoveInvalid) {
  const std::string JournalPath = Path + kJournalSuffix;
  std::unique_ptr<TSFSAbstractFile> F;
  if (!OpenJournalFile(Path, Env, Factory, F, true)) return TJournalVerdict::None;
  TJournal J;
  bool Sound = ReadJournal(*F, J);
  auto Make = [&](const std::string& P, bool ReadOnly) {
    return Factory ? Factory(P, ReadOnly, false, false) : Env.NewFile(P, ReadOnly, false, false);
  };
  const std::string Folder = ExtractFilePath(Path);
  if (Sound) {
    std::unique_ptr<TSFSAbstractFile> First = Make(Path, true);
    Sound = First->Open(false) && BelongsToContainer(J, *First);
  }
  if (!Sound) {
    F.reset();
    if (RemoveInvalid) Env.RemoveFile(JournalPath);
    return TJournalVerdict::Ignored;
  }

  // The chain first: parts the transaction made go, the last part's header
  // and every part's size come back; then the pages.
  // Only files this container could have made go: its own name with a
  // number appended, carrying the part signature.
  bool Ok = true;
  const std::string Own = ExtractFileName(Path);
  for (const std::string& Name : J.Created) {
    const bool Numbered = Name.size() > Own.size() && Name.compare(0, Own.size(), Own) == 0 &&
                          std::all_of(Name.begin() + static_cast<long>(Own.size()), Name.end(),
                                      [](char C) { return C >= '0' && C <= '9'; });
    const bool Original = std::any_of(J.Parts.begin() + 1, J.Parts.end(),
                                      [&](const auto& P) { return P.first == Name; });
    if (!Numbered || Original || !Env.Exists(Folder + Name)) continue;
    std::unique_ptr<TSFSAbstractFile> Part = Make(Folder + Name, true);
    uint8_t Head[kPartHeaderSize];
    TPartHeader H;
    const bool IsPart = Part->Open(false) && ReadAt(*Part, 0, Head, static_cast<int32_t>(kPartHeaderSize)) &&
                        DecodePartHeader(Head, H) && HasPartSignature(H);
    Part.reset();
    if (IsPart) Ok = Env.RemoveFile(Folder + Name) && Ok;
  }
  for (size_t I = 0; I < J.Parts.size() && Ok; ++I) {
    const std::string PartPath = I == 0 ? Path : Folder + J.Parts[I].first;
    std::unique_ptr<TSFSAbstractFile> Part = Make(PartPath, false);
    if (!Part->Open(false)) {
      Ok = false;
      break;
    }
    try {
      // A transaction only ever grows a part before its commit: never grow one back.
      if (Part->GetSize() > J.Parts[I].second && J.Parts[I].second >= 0) Part->SetSize(J.Parts[I].second);
      if (I + 1 == J.Parts.size())
        Ok = WriteAt(*Part, I == 0 ? J.Prefix : 0, J.LastPartHeader.data(), static_cast<int32_t>(kPartHeaderSize));
      if (Ok && Sync) Part->Flush();
    } catch (const Exception&) {
      Ok = false;
    }
  }
  if (Ok) {
    try {
      TSFSHugeFile Host(Path, false, false, false, kDefaultMaxPartSize, Factory, &Env);
      Ok = Host.Open(false, false);
      // Pages go back inside what the chain holds now: a rollback never grows it.
      const int64_t Limit = Ok ? std::min(J.OrigSize, Host.GetSize()) : 0;
      std::vector<uint8_t> Bytes(static_cast<size_t>(J.PageSize));
      for (size_t I = 0; Ok && I < J.Pages.size(); ++I) {
        const auto& P = J.Pages[I];
        const int64_t At = static_cast<int64_t>(P.No) * J.PageSize;
        if (At + P.Length > Limit) continue;
        Ok = ReadAt(*F, P.Offset, Bytes.data(), P.Length) && Host.Seek(At, soBeginning) == At &&
             Host.Write(Bytes.data(), P.Length) == P.Length;
      }
      if (Ok && Sync) Host.FlushAll();
    } catch (const Exception&) {
      Ok = false;
    }
  }
  F.reset();
  if (!Ok) return TJournalVerdict::Failed;
  if (!Env.RemoveFile(JournalPath)) return TJournalVerdict::Failed;
  if (Sync) Env.SyncFolder(JournalPath);
  return TJournalVerdict::RolledBack;
}

// ---- TPager ----

TPager::TPager(TSFSHugeFile& Host, TEnv& Env, TPartFileFactory Factory, TContainerLock* Lock,
               TPagerSettings Settings)
    : FHost(Host),
      FEnv(Env),
      FFactory(std::move(Factory)),
      FLock(Lock),
      FSettings(Settings),
      FJournalPath(Host.FileName() + kJournalSuffix) {
  FSlotCounts.reset(static_cast<uint32_t*>(AllocateZeroed((kSlotMask + 1) * sizeof(uint32_t))));
  if (!FSlotCounts) throw std::bad_alloc();
  FSize = FDiskSize = FZeroFrom = Host.GetSize();
}

TPager::~TPager() {
  // A rollback that fails here, bad_alloc included, keeps its journal for the next open.
  try {
    if (FInTransaction) Rollback();
  } catch (...) {
  }
}

void TPager::SetPageSize(int32_t PageSize) {
  if (PageSize == FPageSize) return;
  ClearCache();
  FSpare.clear();
  FSlabs.clear();
  FSlabPages = 0;
  FPageSize = PageSize;
}

// ---- cache ----

void TPager::ClearCache() {
  // Only cached pages are counted: clearing their slots leaves the rest of
  // the table untouched.
  for (const auto& [PageNo, Entry] : FCache) {
    SlotCount(PageNo) = 0;
    Recycle(Entry.Data);
  }
  FCache.clear();
  FLru.clear();
  FDirtyCount = 0;
}

TPager::TEntry* TPager::Find(int32_t PageNo) {
  if (SlotCount(PageNo) == 0) return nullptr;
  auto It = FCache.find(PageNo);
  return It == FCache.end() ? nullptr : &It->second;
}

void TPager::Touch(TEntry& E, int32_t PageNo) {
  FLru.erase(E.Lru);
  FLru.push_front(PageNo);
  E.Lru = FLru.begin();
}

uint8_t* TPager::NewBuffer(bool Zero) {
  if (FSpare.empty()) {
    // Slabs double from 16 pages up to a megabyte's worth.
    const size_t Pages = std::clamp<size_t>(FSlabPages, 16, std::max<size_t>(16, (1u << 20) / static_cast<size_t>(FPageSize)));
    auto* Slab = static_cast<uint8_t*>(AllocateZeroedForFill(Pages * static_cast<size_t>(FPageSize)));
    if (Slab == nullptr) throw std::bad_alloc();
    FSlabs.emplace_back(Slab);
    FSlabPages += Pages;
    for (size_t I = Pages; I-- > 0;) FSpare.push_back(Slab + I * static_cast<size_t>(FPageSize));
    // Fresh slab pages are zero already.
    uint8_t* B = FSpare.back();
    FSpare.pop_back();
    return B;
  }
  uint8_t* B = FSpare.back();
  FSpare.pop_back();
  if (Zero) std::memset(B, 0, static_cast<size_t>(FPageSize));
  return B;
}

void TPager::Recycle(uint8_t* Buffer) {
  if (Buffer != nullptr) FSpare.push_back(Buffer);
}

TPager::TEntry& TPager::Insert(int32_t PageNo, uint8_t* Data, bool Zero) {
  auto [It, Added] = FCache.try_emplace(PageNo);
  if (Added) ++SlotCount(PageNo);
  TEntry& E = It->second;
  if (!Added) Recycle(E.Data);
  E.Data = Data != nullptr ? Data : NewBuffer(Zero);
  FLru.push_front(PageNo);
  E.Lru = FLru.begin();
  return E;
}

void TPager::MarkDirty(TEntry& E) {
  if (!E.Dirty) ++FDirtyCount;
  E.Dirty = true;
}

void TPager::MarkClean(TEntry& E) {
  if (E.Dirty) --FDirtyCount;
  E.Dirty = false;
}

void TPager::Drop(int32_t PageNo) {
  auto It = FCache.find(PageNo);
  if (It == FCache.end()) return;
  MarkClean(It->second);
  FLru.erase(It->second.Lru);
  Recycle(It->second.Data);
  FCache.erase(It);
  --SlotCount(PageNo);
}

int32_t TPager::ValidBytes(int32_t PageNo, int64_t Size) const {
  const int64_t At = static_cast<int64_t>(PageNo) * FPageSize;
  return static_cast<int32_t>(std::clamp<int64_t>(Size - At, 0, FPageSize));
}

int32_t TPager::StoredBytes(int32_t PageNo) const {
  return std::min(ValidBytes(PageNo, std::min(FDiskSize, FZeroFrom)), ValidBytes(PageNo, FSize));
}

TPager::TEntry* TPager::Load(int32_t PageNo, bool ReadAhead) {
  if (TEntry* E = Find(PageNo)) {
    Touch(*E, PageNo);
    return E;
  }
  // Sequential misses read ahead in growing runs of pages not yet cached.
  int32_t Run = 1;
  if (ReadAhead && PageNo == FLastMiss + 1) {
    FReadAhead = std::clamp(FReadAhead * 2, 4, kMaxReadAhead);
    Run = FReadAhead;
  } else {
    FReadAhead = 0;
  }
  FLastMiss = PageNo;
  const int32_t Stored = StoredBytes(PageNo);
  size_t Count = 1;
  while (static_cast<int32_t>(Count) < Run) {
    const int32_t Next = PageNo + static_cast<int32_t>(Count);
    if (Find(Next) != nullptr || StoredBytes(Next) != FPageSize || Stored != FPageSize) break;
    ++Count;
  }
  FLastMiss = PageNo + static_cast<int32_t>(Count) - 1;
  // Only a page the host file cuts short needs zeros behind what is read.
  std::array<uint8_t*, kMaxReadAhead> Buffers{};
  TIoSlice Slices[kMaxReadAhead];
  for (size_t I = 0; I < Count; ++I) {
    Buffers[I] = NewBuffer(I == 0 && Stored < FPageSize);
    Slices[I] = {Buffers[I], I == 0 ? Stored : FPageSize};
  }
  int32_t Got = 0;
  if (Stored > 0) {
    const int64_t At = static_cast<int64_t>(PageNo) * FPageSize;
    ++FStats.Reads;
    if (FHost.Seek(At, soBeginning) == At) Got = FHost.ReadVector({Slices, Count});
    if (Got < Stored) {
      for (size_t I = 0; I < Count; ++I) Recycle(Buffers[I]);
      return nullptr;
    }
  }
  TEntry* First = nullptr;
  for (size_t I = 0; I < Count; ++I) {
    if (I > 0 && Got < Stored + static_cast<int32_t>(I) * FPageSize) break;
    TEntry& E = Insert(PageNo + static_cast<int32_t>(I), std::exchange(Buffers[I], nullptr));
    if (I == 0) First = &E;
  }
  for (size_t I = 0; I < Count; ++I) Recycle(Buffers[I]);
  Touch(*First, PageNo);
  Evict();
  return Find(PageNo);
}

void TPager::Evict() {
  const size_t Limit = static_cast<size_t>(std::max<int64_t>(FSettings.CacheBytes / std::max(FPageSize, 1), 8));
  if (FCache.size() <= Limit) return;
  // Mostly dirty: write them back first (the journal covers them).
  if (FDirtyCount > Limit / 2 && FInTransaction && FFault == TPagerFault::None) WriteBack(false);
  // Clean pages go from the cold end; the page in use (the front) stays.
  for (auto It = FLru.end(); FCache.size() > Limit && It != FLru.begin();) {
    const auto Cold = std::prev(It);
    if (Cold == FLru.begin()) break;
    auto Entry = FCache.find(*Cold);
    if (Entry->second.Dirty) {
      It = Cold;
      continue;
    }
    Recycle(Entry->second.Data);
    --SlotCount(Entry->first);
    FCache.erase(Entry);
    It = FLru.erase(Cold);
  }
}

// ---- transfers ----

int32_t TPager::Read(int64_t Offset, uint8_t* Out, int32_t Count) {
  if (Offset > FSize || Offset < 0) RaiseText(kHugeReadError);
  // A writer between transactions reads what the host holds: nothing keeps
  // the cache then, and tests change the host beneath it.
  if (FPageSize == 0 || (!FInTransaction && !FHost.ReadOnly())) {
    FHost.Seek(Offset, soBeginning);
    return FHost.Read(Out, Count);
  }
  Count = static_cast<int32_t>(std::min<int64_t>(Count, FSize - Offset));
  if (Count <= 0) return 0;
  const int32_t PageNo = static_cast<int32_t>(Offset / FPageSize);
  const int32_t InPage = static_cast<int32_t>(Offset % FPageSize);
  Count = std::min(Count, FPageSize - InPage);
  TEntry* E = Load(PageNo, true);
  if (E == nullptr) {
    // The host failed on the whole page; give what it can of the bytes asked.
    FHost.Seek(Offset, soBeginning);
    return std::max(0, FHost.Read(Out, Count));
  }
  std::memcpy(Out, E->Data + InPage, static_cast<size_t>(Count));
  return Count;
}

int32_t TPager::ReadRun(int32_t First, int32_t Count, uint8_t* const* Headers, uint8_t* const* Data) {
  if (FPageSize <= kPageRunHeaderBytes || First < 0 || Count <= 0) return 0;
  const int32_t DataBytes = FPageSize - kPageRunHeaderBytes;
  // Outside a transaction a writer keeps no cache (see Read): the host is the truth.
  const bool Cached = FInTransaction || FHost.ReadOnly();
  int32_t Done = 0;
  while (Done < Count) {
    const int32_t PageNo = First + Done;
    if (static_cast<int64_t>(PageNo + 1) * FPageSize > FSize) break;
    if (Cached) {
      if (TEntry* E = Find(PageNo)) {
        std::memcpy(Headers[Done], E->Data, kPageRunHeaderBytes);
        std::memcpy(Data[Done], E->Data + kPageRunHeaderBytes, static_cast<size_t>(DataBytes));
        ++Done;
        continue;
      }
      // Bytes zeroed or cut off in this transaction are not on disk as seen.
      if (StoredBytes(PageNo) != FPageSize) break;
    }
    // The following pages that the host holds as they are, up to one vector.
    int32_t Run = 1;
    const int32_t MaxRun = static_cast<int32_t>(kMaxIoSlices / 2);
    while (Run < MaxRun && Done + Run < Count) {
      const int32_t Next = PageNo + Run;
      if (static_cast<int64_t>(Next + 1) * FPageSize > FSize) break;
      if (Cached && (Find(Next) != nullptr || StoredBytes(Next) != FPageSize)) break;
      ++Run;
    }
    TIoSlice Slices[kMaxIoSlices];
    for (int32_t I = 0; I < Run; ++I) {
      Slices[2 * I] = {Headers[Done + I], kPageRunHeaderBytes};
      Slices[2 * I + 1] = {Data[Done + I], DataBytes};
    }
    const int64_t At = static_cast<int64_t>(PageNo) * FPageSize;
    int32_t Got = 0;
    ++FStats.Reads;
    if (FHost.Seek(At, soBeginning) == At) Got = FHost.ReadVector({Slices, static_cast<size_t>(2 * Run)});
    const int32_t Whole = std::max(Got, 0) / FPageSize;
    Done += std::min(Whole, Run);
    if (Whole < Run) break;
  }
  return Done;
}

int32_t TPager::Write(int64_t Offset, const uint8_t* In, int32_t Count) {
  if (Count <= 0 || FHost.ReadOnly() || Offset < 0 || FBroken) return 0;
  if (!FInTransaction || FPageSize == 0) {
    if (FHost.Seek(Offset, soBeginning) != Offset) return 0;
    const int32_t Put = std::max(0, FHost.Write(In, Count));
    ++FStats.Writes;
    FSize = FDiskSize = FZeroFrom = FHost.GetSize();
    // Keep cached copies equal to the host.
    for (int64_t Done = 0; Done < Put && FPageSize > 0;) {
      const int64_t At = Offset + Done;
      const int32_t PageNo = static_cast<int32_t>(At / FPageSize);
      const int32_t InPage = static_cast<int32_t>(At % FPageSize);
      const int32_t Chunk = static_cast<int32_t>(std::min<int64_t>(FPageSize - InPage, Put - Done));
      if (TEntry* E = Find(PageNo)) std::memcpy(E->Data + InPage, In + Done, static_cast<size_t>(Chunk));
      Done += Chunk;
    }
    return Put;
  }
  if (FFault != TPagerFault::None) return 0;
  const int32_t PageNo = static_cast<int32_t>(Offset / FPageSize);
  const int32_t InPage = static_cast<int32_t>(Offset % FPageSize);
  Count = std::min(Count, FPageSize - InPage);
  if (Offset + Count > FSize) SetSize(Offset + Count);
  if (!OpenJournal()) return 0;
  TEntry* E = Find(PageNo);
  if (JournalNeeded(PageNo)) {
    if (E == nullptr) E = Load(PageNo, false);
    if (E == nullptr || !JournalPage(PageNo, E)) {
      Fail(TPagerFault::Io);
      return 0;
    }
  } else if (E == nullptr) {
    const bool Whole = InPage == 0 && Count >= ValidBytes(PageNo, FSize);
    // A write of the whole page leaves none of the old bytes to clear.
    E = Whole ? &Insert(PageNo, nullptr, Count < FPageSize) : Load(PageNo, false);
    if (E == nullptr) return 0;
  }
  std::memcpy(E->Data + InPage, In, static_cast<size_t>(Count));
  MarkDirty(*E);
  Touch(*E, PageNo);
  Evict();
  return FFault == TPagerFault::None ? Count : 0;
}

void TPager::SetSize(int64_t NewSize) {
  if (NewSize < 0) RaiseText(kHugeSetSizeNegative);
  if (FHost.ReadOnly()) RaiseText(kHugeSetSizeReadOnly);
  if (!FInTransaction || FPageSize == 0) {
    FHost.SetSize(NewSize);
    ++FStats.Writes;
    for (auto It = FCache.begin(); It != FCache.end();) {
      const int32_t No = It->first;
      ++It;
      if (static_cast<int64_t>(No) * FPageSize >= NewSize) Drop(No);
    }
    if (FPageSize > 0 && NewSize % FPageSize != 0)
      if (TEntry* E = Find(static_cast<int32_t>(NewSize / FPageSize)))
        std::memset(E->Data + NewSize % FPageSize, 0, static_cast<size_t>(FPageSize - NewSize % FPageSize));
    FSize = FDiskSize = FZeroFrom = FHost.GetSize();
    return;
  }
  if (NewSize < FSize) {
    for (auto It = FCache.begin(); It != FCache.end();) {
      const int32_t No = It->first;
      ++It;
      if (static_cast<int64_t>(No) * FPageSize >= NewSize) Drop(No);
    }
    if (NewSize % FPageSize != 0)
      if (TEntry* E = Find(static_cast<int32_t>(NewSize / FPageSize)))
        std::memset(E->Data + NewSize % FPageSize, 0, static_cast<size_t>(FPageSize - NewSize % FPageSize));
    FZeroFrom = std::min(FZeroFrom, NewSize);
    FSize = NewSize;
    return;
  }
  // Growing over host bytes cut off earlier in this transaction: those pages
  // must reach the host as zeros, so they become dirty here.
  const int64_t From = std::max(FSize, FZeroFrom);
  const int64_t To = std::min(NewSize, FDiskSize);
  const int64_t OldSize = FSize;
  FSize = NewSize;
  if (From >= To) return;
  if (!OpenJournal()) return;
  for (int32_t P = static_cast<int32_t>(From / FPageSize); static_cast<int64_t>(P) * FPageSize < To; ++P) {
    TEntry* E = Find(P);
    if (JournalNeeded(P)) {
      if (E == nullptr) {
        // The stored bytes, for the journal, before they are zeroed below.
        const int64_t Keep = FZeroFrom;
        FZeroFrom = FDiskSize;
        const int64_t KeepSize = FSize;
        FSize = std::max(FSize, FDiskSize);
        E = Load(P, false);
        FZeroFrom = Keep;
        FSize = KeepSize;
      }
      if (E == nullptr || !JournalPage(P, E)) {
        Fail(TPagerFault::Io);
        return;
      }
    }
    if (E == nullptr) E = &Insert(P);
    const int64_t PageAt = static_cast<int64_t>(P) * FPageSize;
    const int64_t ZeroAt = std::max<int64_t>(std::max(OldSize, FZeroFrom) - PageAt, 0);
    if (ZeroAt < FPageSize)
      std::memset(E->Data + ZeroAt, 0, static_cast<size_t>(FPageSize - ZeroAt));
    MarkDirty(*E);
  }
  Evict();
}

void TPager::FlushAll() {
  if (FInTransaction) return;
  ++FStats.Syncs;
  FHost.FlushAll();
}

// ---- journal ----

bool TPager::ExistedAtBegin(int32_t PageNo) const {
  return static_cast<int64_t>(PageNo) * FPageSize < FOrigSize;
}

void TPager::NoteAllocated(int32_t PageNo) {
  if (FInTransaction && ExistedAtBegin(PageNo) && FFreed.count(PageNo) == 0) FFresh.insert(PageNo);
}

void TPager::NoteFreed(int32_t PageNo) {
  if (!FInTransaction || !ExistedAtBegin(PageNo)) return;
  FFresh.erase(PageNo);
  FFreed.insert(PageNo);
}

bool TPager::JournalNeeded(int32_t PageNo) const {
  return ExistedAtBegin(PageNo) && FJournaled.count(PageNo) == 0 && FFresh.count(PageNo) == 0;
}

bool TPager::OpenJournal() {
  if (FJournal) return true;
  if (FFault != TPagerFault::None) return false;
  std::unique_ptr<TSFSAbstractFile> J =
      FFactory ? FFactory(FJournalPath, false, false, false) : FEnv.NewFile(FJournalPath, false, false, false);
  if (!J->Open(true)) return Fail(TPagerFault::Io);
  SystemRandomBytes(&FNonce, sizeof FNonce);

  std::vector<uint8_t> H(kJHParts, 0);
  std::memcpy(H.data(), kJournalMagic, sizeof kJournalMagic);
  PutLE32(&H[kJHNonce], FNonce);
  PutLE32(&H[kJHPageSize], static_cast<uint32_t>(FPageSize));
  PutLE64(&H[kJHOrigSize], static_cast<uint64_t>(FOrigSize));
  PutLE64(&H[kJHPrefix], static_cast<uint64_t>(FHost.Prefix()));
  PutLE32(&H[kJHPartCount], static_cast<uint32_t>(FHost.PartCount()));
  // The stored container header (never written before the commit's last write-back).
  const int32_t HeaderBytes = static_cast<int32_t>(std::min<int64_t>(kHeaderBytes, FDiskSize));
  if (FHost.Seek(0, soBeginning) != 0 || FHost.Read(&H[kJHContainerHeader], HeaderBytes) != HeaderBytes)
    return Fail(TPagerFault::Io);
  TSFSAbstractFile& Last = FHost.Part(FHost.PartCount() - 1);
  const int64_t LastAt = FHost.HeaderPosition(FHost.PartCount() - 1);
  if (!ReadAt(Last, LastAt, &H[kJHLastPartHeader], static_cast<int32_t>(kPartHeaderSize)))
    return Fail(TPagerFault::Io);
  for (size_t I = 0; I < FHost.PartCount(); ++I) {
    TSFSAbstractFile& Part = FHost.Part(I);
    Append64(H, static_cast<uint64_t>(Part.GetSize()));
    const std::string Name = ExtractFileName(Part.FileName());
    Append16(H, static_cast<uint16_t>(Name.size()));
    H.insert(H.end(), Name.begin(), Name.end());
  }
  Append32(H, JournalChecksum(FNonce, H.data(), H.size()));
  ++FStats.Writes;
  errno = 0;
  if (!WriteAt(*J, 0, H.data(), static_cast<int32_t>(H.size()))) return Fail(FaultOfLastError());
  FJournal = std::move(J);
  FJournalEnd = static_cast<int64_t>(H.size());
  FJournalDirty = true;
  FJournalSynced = false;
  return true;
}

bool TPager::AppendRecord(std::vector<uint8_t>& R) {
  Append32(R, JournalChecksum(FNonce, R.data(), R.size()));
  ++FStats.Writes;
  errno = 0;
  if (!WriteAt(*FJournal, FJournalEnd, R.data(), static_cast<int32_t>(R.size()))) return Fail(FaultOfLastError());
  FJournalEnd += static_cast<int64_t>(R.size());
  FJournalDirty = true;
  return true;
}

bool TPager::JournalPage(int32_t PageNo, TEntry* Cached) {
  // A clean cached page holds the stored bytes: only a journaled page is ever written back.
  const int32_t Bytes = ValidBytes(PageNo, FOrigSize);
  std::vector<uint8_t> R(9 + static_cast<size_t>(Bytes), 0);
  R[0] = kRecordPage;
  PutLE32(R.data() + 1, static_cast<uint32_t>(PageNo));
  PutLE32(R.data() + 5, static_cast<uint32_t>(Bytes));
  std::memcpy(R.data() + 9, Cached->Data, static_cast<size_t>(Bytes));
  if (!AppendRecord(R)) return false;
  ++FStats.JournalPages;
  FJournaled.insert(PageNo);
  return true;
}

bool TPager::SyncJournal() {
  if (!FJournalDirty) return true;
  if (FSettings.Sync) {
    ++FStats.Syncs;
    FJournal->Flush();
    // The journal's name must survive a power loss before the container changes.
    if (!FJournalSynced) {
      ++FStats.Syncs;
      FEnv.SyncFolder(FJournalPath);
    }
  }
  FJournalDirty = false;
  FJournalSynced = true;
  return true;
}

// ---- write-back and commit ----

bool TPager::Fail(TPagerFault Fault) {
  if (FFault == TPagerFault::None) FFault = Fault;
  return false;
}

TPagerFault TPager::FaultOfLastError() const {
  return IsDiskFullError(LastOSError()) ? TPagerFault::DiskFull : TPagerFault::Io;
}

bool TPager::WriteBack(bool Final) {
  if (FFault != TPagerFault::None) return false;
  std::vector<int32_t> Dirty;
  for (const auto& [No, E] : FCache)
    if (E.Dirty && (Final || No != 0)) Dirty.push_back(No);
  const bool Grow = FSize > FDiskSize;
  if (Dirty.empty() && !Grow) return true;
  if (!OpenJournal()) return false;
  if (Final) {
    std::vector<uint8_t> R(1 + kHeaderBytes, 0);
    R[0] = kRecordFinal;
    const int32_t HeaderBytes = static_cast<int32_t>(std::min<int64_t>(kHeaderBytes, FSize));
    if (TEntry* E = Find(0))
      std::memcpy(R.data() + 1, E->Data, static_cast<size_t>(HeaderBytes));
    else if (FHost.Seek(0, soBeginning) != 0 || FHost.Read(R.data() + 1, HeaderBytes) != HeaderBytes)
      return Fail(TPagerFault::Io);
    if (!AppendRecord(R)) return Fail(TPagerFault::Io);
  }
  std::vector<std::string> Planned = Grow ? FHost.PlannedPartNames(FSize) : std::vector<std::string>{};
  for (const std::string& Name : Planned) {
    const std::string Short = ExtractFileName(Name);
    std::vector<uint8_t> R(3 + Short.size(), 0);
    R[0] = kRecordPart;
    PutLE16(R.data() + 1, static_cast<uint16_t>(Short.size()));
    std::copy(Short.begin(), Short.end(), R.begin() + 3);
    if (!AppendRecord(R)) return Fail(TPagerFault::Io);
  }
  if (!SyncJournal()) return Fail(TPagerFault::Io);
  if (FLock != nullptr && !FLock->Raise(TLockLevel::Exclusive, FSettings.LockTimeoutMs))
    return Fail(TPagerFault::Busy);

  FHostTouched = true;
  if (Grow) {
    errno = 0;
    try {
      ++FStats.Writes;
      FHost.SetSize(FSize);
    } catch (const Exception&) {
      return Fail(TPagerFault::DiskFull);
    }
    if (FHost.GetSize() != FSize) return Fail(TPagerFault::DiskFull);
    FDiskSize = FSize;
    FNewParts = FNewParts || !Planned.empty();
  }
  std::sort(Dirty.begin(), Dirty.end());
  TIoSlice Slices[kMaxIoSlices];
  for (size_t I = 0; I < Dirty.size();) {
    size_t N = 0;
    int64_t Bytes = 0;
    const int32_t First = Dirty[I];
    while (I + N < Dirty.size() && N < kMaxIoSlices && Dirty[I + N] == First + static_cast<int32_t>(N)) {
      const int32_t Valid = ValidBytes(Dirty[I + N], FSize);
      Slices[N] = {FCache.at(Dirty[I + N]).Data, Valid};
      Bytes += Valid;
      ++N;
      if (Valid < FPageSize) break;
    }
    const int64_t At = static_cast<int64_t>(First) * FPageSize;
    errno = 0;
    ++FStats.Writes;
    int32_t Put = 0;
    if (FHost.Seek(At, soBeginning) == At) Put = FHost.WriteVector({Slices, N});
    if (Put != Bytes) return Fail(FaultOfLastError());
    for (size_t K = 0; K < N; ++K) MarkClean(FCache.at(Dirty[I + K]));
    I += N;
  }
  FDiskSize = std::max(FDiskSize, FHost.GetSize());
  // Everything below the logical size now stands on the host as it should.
  FZeroFrom = std::min(FSize, FDiskSize);
  return true;
}

void TPager::Begin() {
  if (FInTransaction || FHost.UseMemory() || FHost.ReadOnly()) return;
  FInTransaction = true;
  FFault = FBroken ? TPagerFault::Io : TPagerFault::None;
  FOrigSize = FSize;
  FOrigZeroFrom = FZeroFrom;
  FHostTouched = false;
  FJournaled.clear();
  FFresh.clear();
  FFreed.clear();
}

void TPager::CloseJournal(bool Remove) {
  FJournal.reset();
  if (Remove) FEnv.RemoveFile(FJournalPath);
}

void TPager::EndTransaction() {
  FInTransaction = false;
  FNewParts = false;
  FJournaled.clear();
  FFresh.clear();
  FFreed.clear();
  FJournalDirty = false;
  FJournalSynced = false;
  if (FLock != nullptr && FLock->Level() == TLockLevel::Exclusive) FLock->Lower(TLockLevel::Reserved);
}

bool TPager::Commit() {
  if (!FInTransaction) return true;
  if (FFault != TPagerFault::None) {
    // Fault() still tells why until the next transaction begins.
    const TPagerFault Fault = FFault;
    Rollback();
    FFault = Fault;
    return false;
  }
  if (!FJournal) {  // nothing was written
    EndTransaction();
    return true;
  }
  if (!WriteBack(true)) {
    const TPagerFault Fault = FFault;
    Rollback();
    FFault = Fault;
    return false;
  }
  if (FSettings.Sync) {
    ++FStats.Syncs;
    FHost.FlushAll();
    // Part files made by this change must be found after a power loss
    // before the journal that would remove them goes.
    if (FNewParts) {
      ++FStats.Syncs;
      FEnv.SyncFolder(FJournalPath);
    }
  }
  FJournal.reset();
  if (!FEnv.RemoveFile(FJournalPath)) {
    // The journal still stands, so the change is not made: undo it.
    Rollback();
    FFault = TPagerFault::Io;
    return false;
  }
  if (FSettings.Sync) {
    ++FStats.Syncs;
    FEnv.SyncFolder(FJournalPath);
  }
  // Pages cut off go last: a crash before this leaves free pages at the end.
  if (FSize < FDiskSize) {
    try {
      ++FStats.Writes;
      FHost.SetSize(FSize);
    } catch (const Exception&) {
    }
    FDiskSize = FHost.GetSize();
  }
  FZeroFrom = std::min(FSize, FDiskSize);
  EndTransaction();
  return true;
}

bool TPager::Rollback() {
  if (!FInTransaction) return true;
  bool Ok = true;
  if (!FHostTouched) {
    for (auto It = FCache.begin(); It != FCache.end();) {
      const int32_t No = It->first;
      const bool Dirty = It->second.Dirty;
      ++It;
      if (Dirty) Drop(No);
    }
    CloseJournal(true);
    FSize = FOrigSize;
    FZeroFrom = FOrigZeroFrom;
  } else {
    ClearCache();
    FJournal.reset();
    FHost.Close();
    Ok = RollBackJournal(FHost.FileName(), FEnv, FFactory, FSettings.Sync, false) == TJournalVerdict::RolledBack;
    try {
      if (!FHost.Open(false, false)) Ok = false;
    } catch (const Exception&) {
      Ok = false;
    }
    FSize = FDiskSize = FZeroFrom = FHost.GetSize();
  }
  // A container that could not be restored takes no more changes.
  FBroken = FBroken || !Ok;
  FFault = Ok ? TPagerFault::None : TPagerFault::Io;
  EndTransaction();
  return Ok;
}

}  // namespace sfs
