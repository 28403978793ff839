#include "sfs/engine/Pager.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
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

// ---- Journal layout, little-endian (docs/format.md, "The rollback journal") ----
// Header: 0 magic (8) | 8 nonce u32 | 12 page size i32 | 16 original logical
// size i64 | 24 prefix i64 | 32 part count u32 | 36 two sync slots of 16:
// records u32, length i64, checksum u32 | 68 original container header (256)
// | 324 original header of the last part (280) | 604 per part: size i64,
// name length u16, name | checksum u32 over the header without the slots.
// Each sync writes the slot that does not hold the last good count, saying
// how many records (and bytes) the synced journal holds; the sound slot with
// the larger count rules, and all its records must check. Records: type u8,
// body, checksum u32 over type and body.
constexpr uint8_t kJournalMagic[8] = {'S', 'F', 'S', 'J', 'R', 'N', 'L', 2};
constexpr size_t kJournalMagicStem = 7;
constexpr uint8_t kJournalVersion1 = 1;
constexpr size_t kJHNonce = 8;
constexpr size_t kJHPageSize = 12;
constexpr size_t kJHOrigSize = 16;
constexpr size_t kJHPrefix = 24;
constexpr size_t kJHPartCount = 32;
constexpr size_t kJHSlot = 36;
constexpr size_t kJHSlotBytes = 16;
constexpr size_t kJHContainerHeader = kJHSlot + 2 * kJHSlotBytes;
constexpr size_t kJHLastPartHeader = kJHContainerHeader + 256;
constexpr size_t kJHParts = kJHLastPartHeader + kPartHeaderSize;
constexpr size_t kHeaderBytes = 256;
// Records in the slot of a journal whose change is durable: never applied.
constexpr uint32_t kSlotCommitted = 0xFFFFFFFFu;

constexpr uint8_t kRecordPage = 1;     // number i32, length u32, the stored bytes
constexpr uint8_t kRecordPart = 2;     // name length u16, name: a part file the change may make
constexpr uint8_t kRecordFinal = 3;    // the container header being committed (256)
constexpr uint8_t kRecordWritten = 4;  // number i32, count u16, digest u32 per piece: a page about to be written
constexpr uint8_t kRecordGrow = 5;     // logical size i64 the chain is about to grow to

// Growth a journal sync announces beyond what a write-back needs.
constexpr int64_t kGrowAhead = 16 << 20;

// Torn writes keep or lose whole sectors of a file: a page being written is
// checked piece by piece, split where the part files' sectors begin.
constexpr int64_t kTearSector = 512;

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

void PutSlot(uint8_t* Slot, uint32_t Nonce, uint32_t Records, int64_t Length) {
  PutLE32(Slot, Records);
  PutLE64(Slot + 4, static_cast<uint64_t>(Length));
  PutLE32(Slot + 12, JournalChecksum(Nonce, Slot, 12));
}

bool IsDiskFullError(int Code) { return Code == ENOSPC || Code == EDQUOT || Code == EFBIG; }

bool ReadAt(TSFSAbstractFile& F, int64_t At, void* Out, int32_t Count) {
  return F.Seek(At, soBeginning) == At && F.Read(Out, Count) == Count;
}

bool WriteAt(TSFSAbstractFile& F, int64_t At, const void* In, int32_t Count) {
  return F.Seek(At, soBeginning) == At && F.Write(In, Count) == Count;
}

// Where the pieces of logical bytes At .. At + Length - 1 end (relative to
// At): at every sector start of the part file holding them and at part ends.
std::vector<int32_t> PieceEnds(int64_t Prefix, int64_t PartDataSize, int64_t At, int32_t Length) {
  std::vector<int32_t> Ends;
  for (int64_t P = At; P < At + Length;) {
    const int64_t Index = (P + Prefix) / PartDataSize;
    const int64_t InPart = Index == 0 ? P + Prefix : P + Prefix - Index * PartDataSize;
    const int64_t FilePos = InPart + static_cast<int64_t>(kPartHeaderSize);
    const int64_t Step = std::min({kTearSector - FilePos % kTearSector, PartDataSize - InPart, At + Length - P});
    P += std::max<int64_t>(Step, 1);
    Ends.push_back(static_cast<int32_t>(P - At));
  }
  return Ends;
}

std::vector<uint32_t> PieceDigests(uint32_t Nonce, const uint8_t* Bytes, const std::vector<int32_t>& Ends,
                                   int32_t Upto) {
  std::vector<uint32_t> Out;
  int32_t From = 0;
  for (int32_t End : Ends) {
    if (End > Upto) break;
    Out.push_back(JournalChecksum(Nonce, Bytes + From, static_cast<size_t>(End - From)));
    From = End;
  }
  return Out;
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
  int64_t GrowTo = -1;         // the largest logical size the change grew the chain to
  bool Committed = false;
  // Where each page image lies in the journal: a large journal is applied
  // page by page, never held in memory.
  struct TPage {
    int32_t No;
    int64_t Offset;
    int32_t Length;
  };
  std::vector<TPage> Pages;
  // Per page: the piece digests of every write the change made to it.
  std::unordered_map<int32_t, std::vector<std::vector<uint32_t>>> Written;
};

enum class TReadResult : uint8_t { Sound, Damaged, Old };

// Reads and checks a journal. Every record the slot counts must check; the
// records after them are a tail that was never synced, and the container was
// never written on their word.
TReadResult ReadJournal(TSFSAbstractFile& F, TJournal& J) {
  const int64_t Size = F.GetSize();
  if (Size >= static_cast<int64_t>(kJournalMagicStem + 1)) {
    uint8_t Magic[8];
    if (ReadAt(F, 0, Magic, 8) && std::memcmp(Magic, kJournalMagic, kJournalMagicStem) == 0 &&
        Magic[kJournalMagicStem] == kJournalVersion1)
      return TReadResult::Old;
  }
  if (Size < static_cast<int64_t>(kJHParts + 4)) return TReadResult::Damaged;
  std::vector<uint8_t> Fixed(kJHParts);
  if (!ReadAt(F, 0, Fixed.data(), static_cast<int32_t>(Fixed.size()))) return TReadResult::Damaged;
  if (std::memcmp(Fixed.data(), kJournalMagic, sizeof kJournalMagic) != 0) return TReadResult::Damaged;
  J.Nonce = GetLE32(&Fixed[kJHNonce]);
  J.PageSize = static_cast<int32_t>(GetLE32(&Fixed[kJHPageSize]));
  J.OrigSize = static_cast<int64_t>(GetLE64(&Fixed[kJHOrigSize]));
  J.Prefix = static_cast<int64_t>(GetLE64(&Fixed[kJHPrefix]));
  const uint32_t PartCount = GetLE32(&Fixed[kJHPartCount]);
  if (J.PageSize < 256 || J.PageSize > (16 << 20) || J.OrigSize < 0 || J.Prefix < 0 || J.Prefix > kPartScanLimit ||
      PartCount < 1 || PartCount > kMaxPartCount)
    return TReadResult::Damaged;
  J.ContainerHeader.assign(Fixed.begin() + kJHContainerHeader, Fixed.begin() + kJHLastPartHeader);
  J.LastPartHeader.assign(Fixed.begin() + kJHLastPartHeader, Fixed.begin() + kJHParts);

  std::vector<uint8_t> Header = Fixed;
  std::fill(Header.begin() + kJHSlot, Header.begin() + kJHContainerHeader, 0);
  int64_t At = static_cast<int64_t>(kJHParts);
  for (uint32_t I = 0; I < PartCount; ++I) {
    uint8_t Head[10];
    if (At + 10 > kMaxJournalHeader || !ReadAt(F, At, Head, 10)) return TReadResult::Damaged;
    const uint16_t Length = GetLE16(Head + 8);
    std::string Name(Length, '\0');
    if (Length == 0 || !ReadAt(F, At + 10, Name.data(), Length)) return TReadResult::Damaged;
    Header.insert(Header.end(), Head, Head + 10);
    Header.insert(Header.end(), Name.begin(), Name.end());
    if (!IsSafePartName(Name)) return TReadResult::Damaged;
    J.Parts.emplace_back(Name, static_cast<int64_t>(GetLE64(Head)));
    if (J.Parts.back().second < 0) return TReadResult::Damaged;
    At += 10 + Length;
  }
  uint8_t Sum[4];
  if (!ReadAt(F, At, Sum, 4) || GetLE32(Sum) != JournalChecksum(J.Nonce, Header.data(), Header.size()))
    return TReadResult::Damaged;
  At += 4;

  const uint8_t* Slot = nullptr;
  for (size_t I = 0; I < 2; ++I) {
    const uint8_t* S = &Fixed[kJHSlot + I * kJHSlotBytes];
    if (GetLE32(S + 12) == JournalChecksum(J.Nonce, S, 12) && (Slot == nullptr || GetLE32(S) > GetLE32(Slot)))
      Slot = S;
  }
  if (Slot == nullptr) return TReadResult::Damaged;
  const uint32_t Records = GetLE32(Slot);
  const int64_t SyncedEnd = static_cast<int64_t>(GetLE64(Slot + 4));
  if (Records == kSlotCommitted) {
    J.Committed = true;
    return TReadResult::Sound;
  }
  if (SyncedEnd < At || SyncedEnd > Size) return TReadResult::Damaged;

  std::vector<uint8_t> Record;
  for (uint32_t N = 0; N < Records; ++N) {
    uint8_t Type;
    if (At >= SyncedEnd || !ReadAt(F, At, &Type, 1)) return TReadResult::Damaged;
    Record.assign(1, Type);
    int64_t Body = 0;
    if (Type == kRecordPage || Type == kRecordWritten) {
      uint8_t Head[8];
      if (!ReadAt(F, At + 1, Head, 8)) return TReadResult::Damaged;
      if (Type == kRecordPage) {
        const uint32_t Length = GetLE32(Head + 4);
        if (Length > static_cast<uint32_t>(J.PageSize)) return TReadResult::Damaged;
        Body = 8 + Length;
      } else {
        Body = 6 + 4 * static_cast<int64_t>(GetLE16(Head + 4));
      }
    } else if (Type == kRecordPart) {
      uint8_t Head[2];
      if (!ReadAt(F, At + 1, Head, 2)) return TReadResult::Damaged;
      Body = 2 + GetLE16(Head);
    } else if (Type == kRecordFinal) {
      Body = kHeaderBytes;
    } else if (Type == kRecordGrow) {
      Body = 8;
    } else {
      return TReadResult::Damaged;
    }
    if (At + 1 + Body + 4 > SyncedEnd) return TReadResult::Damaged;
    Record.resize(static_cast<size_t>(1 + Body));
    uint8_t Check[4];
    if (!ReadAt(F, At + 1, Record.data() + 1, static_cast<int32_t>(Body)) || !ReadAt(F, At + 1 + Body, Check, 4) ||
        GetLE32(Check) != JournalChecksum(J.Nonce, Record.data(), Record.size()))
      return TReadResult::Damaged;
    const uint8_t* B = Record.data() + 1;
    if (Type == kRecordPage) {
      const int32_t No = static_cast<int32_t>(GetLE32(B));
      const int32_t Length = static_cast<int32_t>(Body - 8);
      if (No < 0 || static_cast<int64_t>(No) * J.PageSize + Length > J.OrigSize) return TReadResult::Damaged;
      J.Pages.push_back({No, At + 9, Length});
    } else if (Type == kRecordWritten) {
      const int32_t No = static_cast<int32_t>(GetLE32(B));
      std::vector<uint32_t> Digests(GetLE16(B + 4));
      for (size_t I = 0; I < Digests.size(); ++I) Digests[I] = GetLE32(B + 6 + 4 * I);
      J.Written[No].push_back(std::move(Digests));
    } else if (Type == kRecordPart) {
      std::string Name(reinterpret_cast<const char*>(B + 2), static_cast<size_t>(Body - 2));
      if (!IsSafePartName(Name)) return TReadResult::Damaged;
      J.Created.push_back(std::move(Name));
    } else if (Type == kRecordGrow) {
      J.GrowTo = std::max(J.GrowTo, static_cast<int64_t>(GetLE64(B)));
    } else {
      J.Final.assign(B, B + kHeaderBytes);
    }
    At += 1 + Body + 4;
  }
  return At == SyncedEnd ? TReadResult::Sound : TReadResult::Damaged;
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

// The part name rule: the container's own name with a decimal number appended.
bool IsNumberedPartName(const std::string& Own, const std::string& Name) {
  return Name.size() > Own.size() && Name.compare(0, Own.size(), Own) == 0 &&
         std::all_of(Name.begin() + static_cast<long>(Own.size()), Name.end(),
                     [](char C) { return C >= '0' && C <= '9'; });
}

std::unique_ptr<TSFSAbstractFile> MakeFile(TEnv& Env, const TPartFileFactory& Factory, const std::string& Path,
                                           bool ReadOnly) {
  return Factory ? Factory(Path, ReadOnly, false, false) : Env.NewFile(Path, ReadOnly, false, false);
}

// The journal beside Path, opened only when it is a regular file.
enum class TJournalOpen : uint8_t { Absent, Open, Unusable };
TJournalOpen OpenJournalFile(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory,
                             std::unique_ptr<TSFSAbstractFile>& F) {
  const std::string JournalPath = Path + kJournalSuffix;
  if (!Env.Present(JournalPath)) return TJournalOpen::Absent;
  F = MakeFile(Env, Factory, JournalPath, true);
  F->SetRegularOnly();
  return F->Open(false) ? TJournalOpen::Open : TJournalOpen::Unusable;
}

// A part file's header: signature checked, next name out.
bool ReadPartHeader(TSFSAbstractFile& F, int64_t At, TPartHeader& H, std::string& Next, TNextPart& Kind) {
  uint8_t Head[kPartHeaderSize];
  if (!ReadAt(F, At, Head, static_cast<int32_t>(kPartHeaderSize)) || !DecodePartHeader(Head, H) ||
      !HasPartSignature(H))
    return false;
  Kind = GetNextPartName(H, Next);
  return true;
}

// Everything the rollback will touch, found and checked before anything changes.
struct TRollbackPlan {
  std::vector<std::unique_ptr<TSFSAbstractFile>> Parts;  // open for writing, in chain order
  std::vector<std::string> Made;                          // part files the change made, linked into the chain
};

// Binds the journal to the container: its chain, sizes and every page it
// would restore. False: the journal is not this container's state.
bool PlanRollback(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory, const TJournal& J,
                  TSFSAbstractFile& Journal, TRollbackPlan& Plan) {
  const std::string Folder = ExtractFilePath(Path);
  const std::string Own = ExtractFileName(Path);
  TPartHeader Last;
  std::string LastNext;
  if (!DecodePartHeader(J.LastPartHeader, Last) || !HasPartSignature(Last) ||
      GetNextPartName(Last, LastNext) != TNextPart::None || Last.MaxPartSize < kMinPartSize ||
      J.Prefix >= Last.MaxPartSize - static_cast<int64_t>(kPartHeaderSize))
    return false;
  const int64_t PartDataSize = Last.MaxPartSize - static_cast<int64_t>(kPartHeaderSize);

  // The original chain, as the parts' own headers link it.
  std::string Next;
  TNextPart Kind = TNextPart::None;
  for (size_t I = 0; I < J.Parts.size(); ++I) {
    const std::string& Name = J.Parts[I].first;
    if (I > 0 && (!IsNumberedPartName(Own, Name) || Kind != TNextPart::Named || Next != Name)) return false;
    std::unique_ptr<TSFSAbstractFile> Part = MakeFile(Env, Factory, I == 0 ? Path : Folder + Name, false);
    if (!Part->Open(false)) return false;
    TPartHeader H;
    if (!ReadPartHeader(*Part, I == 0 ? J.Prefix : 0, H, Next, Kind) || H.MaxPartSize != Last.MaxPartSize)
      return false;
    // A change grows parts before it commits and never cuts one back.
    const int64_t Size = Part->GetSize();
    int64_t Bound = J.Parts[I].second;
    if (I + 1 == J.Parts.size() && J.GrowTo >= 0) {
      const int64_t Index = (J.GrowTo + J.Prefix) / PartDataSize;
      const int64_t InPart = Index == 0 ? J.GrowTo + J.Prefix : J.GrowTo + J.Prefix - Index * PartDataSize;
      const int64_t Grown =
          static_cast<size_t>(Index) > I ? Last.MaxPartSize : InPart + static_cast<int64_t>(kPartHeaderSize);
      Bound = std::max(Bound, Grown);
    }
    if (Size < J.Parts[I].second || Size > Bound) return false;
    Plan.Parts.push_back(std::move(Part));
  }
  // Parts the change made and linked after the last one; a made part that
  // was never linked stays (it holds nothing of the container).
  std::set<std::string> Seen;
  while (Kind == TNextPart::Named && std::find(J.Created.begin(), J.Created.end(), Next) != J.Created.end() &&
         IsNumberedPartName(Own, Next) && Seen.insert(Next).second) {
    if (std::any_of(J.Parts.begin(), J.Parts.end(), [&](const auto& P) { return P.first == Next; })) return false;
    std::unique_ptr<TSFSAbstractFile> Part = MakeFile(Env, Factory, Folder + Next, true);
    Part->SetRegularOnly();
    TPartHeader H;
    const std::string Name = Next;
    if (!Part->Open(false) || !ReadPartHeader(*Part, 0, H, Next, Kind) || H.MaxPartSize != Last.MaxPartSize) break;
    Plan.Made.push_back(Name);
  }

  // Every page to restore holds its old bytes or, piece by piece, bytes the
  // change recorded writing there; a write the host cut short leaves one
  // piece of a page that the change wrote half old, half new.
  std::vector<uint8_t> Old(static_cast<size_t>(J.PageSize));
  std::vector<uint8_t> Now(static_cast<size_t>(J.PageSize));
  TSFSHugeFile Host(Path, true, false, false, kDefaultMaxPartSize, Factory, &Env);
  if (!Host.Open(false, true) || Host.Prefix() != J.Prefix || Host.MaxPartSize() != Last.MaxPartSize) return false;
  for (const TJournal::TPage& P : J.Pages) {
    const int64_t At = static_cast<int64_t>(P.No) * J.PageSize;
    if (At + P.Length > Host.GetSize()) return false;
    if (!ReadAt(Journal, P.Offset, Old.data(), P.Length) || Host.Seek(At, soBeginning) != At ||
        Host.Read(Now.data(), P.Length) != P.Length)
      return false;
    if (std::memcmp(Old.data(), Now.data(), static_cast<size_t>(P.Length)) == 0) continue;
    const std::vector<int32_t> Ends = PieceEnds(J.Prefix, PartDataSize, At, P.Length);
    const std::vector<uint32_t> Digests = PieceDigests(J.Nonce, Now.data(), Ends, P.Length);
    const auto W = J.Written.find(P.No);
    if (W == J.Written.end()) return false;
    int32_t From = 0;
    int Cut = 0;
    for (size_t I = 0; I < Ends.size(); ++I) {
      const size_t Bytes = static_cast<size_t>(Ends[I] - From);
      const bool Unchanged = std::memcmp(Old.data() + From, Now.data() + From, Bytes) == 0;
      bool Recorded = false;
      for (const std::vector<uint32_t>& D : W->second) Recorded = Recorded || (I < D.size() && D[I] == Digests[I]);
      if (!Unchanged && !Recorded && ++Cut > 1) return false;
      From = Ends[I];
    }
  }
  return true;
}

// Restores the chain and the pages of a checked journal.
bool ApplyRollback(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory, const TJournal& J,
                   TSFSAbstractFile& Journal, TRollbackPlan& Plan, bool Sync) {
  const std::string Folder = ExtractFilePath(Path);
  bool Ok = true;
  try {
    for (size_t I = 0; I < Plan.Parts.size() && Ok; ++I) {
      TSFSAbstractFile& Part = *Plan.Parts[I];
      if (Part.GetSize() > J.Parts[I].second) Part.SetSize(J.Parts[I].second);
      if (I + 1 == Plan.Parts.size())
        Ok = WriteAt(Part, I == 0 ? J.Prefix : 0, J.LastPartHeader.data(), static_cast<int32_t>(kPartHeaderSize));
      if (Ok && Sync) Ok = Part.Flush();
    }
  } catch (const Exception&) {
    Ok = false;
  }
  Plan.Parts.clear();
  // Unlinked now: a crash from here on leaves them as strays, never as parts.
  for (const std::string& Name : Plan.Made)
    if (Ok) Ok = Env.RemoveFile(Folder + Name);
  if (!Ok) return false;
  try {
    TSFSHugeFile Host(Path, false, false, false, kDefaultMaxPartSize, Factory, &Env);
    Ok = Host.Open(false, false);
    std::vector<uint8_t> Bytes(static_cast<size_t>(J.PageSize));
    for (size_t I = 0; Ok && I < J.Pages.size(); ++I) {
      const auto& P = J.Pages[I];
      const int64_t At = static_cast<int64_t>(P.No) * J.PageSize;
      Ok = ReadAt(Journal, P.Offset, Bytes.data(), P.Length) && Host.Seek(At, soBeginning) == At &&
           Host.Write(Bytes.data(), P.Length) == P.Length;
    }
    if (Ok && Sync) Ok = Host.FlushAll();
  } catch (const Exception&) {
    Ok = false;
  }
  return Ok;
}

}  // namespace

TJournalState InspectJournal(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory) {
  std::unique_ptr<TSFSAbstractFile> F;
  switch (OpenJournalFile(Path, Env, Factory, F)) {
    case TJournalOpen::Absent: return TJournalState::None;
    case TJournalOpen::Unusable: return TJournalState::Damaged;
    case TJournalOpen::Open: break;
  }
  TJournal J;
  switch (ReadJournal(*F, J)) {
    case TReadResult::Old: return TJournalState::Old;
    case TReadResult::Damaged: return TJournalState::Damaged;
    case TReadResult::Sound: break;
  }
  if (J.Committed) return TJournalState::Finished;
  std::unique_ptr<TSFSAbstractFile> First = MakeFile(Env, Factory, Path, true);
  return First->Open(false) && BelongsToContainer(J, *First) ? TJournalState::Hot : TJournalState::Damaged;
}

TJournalVerdict RollBackJournal(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory, bool Sync,
                                bool Keep) {
  const std::string JournalPath = Path + kJournalSuffix;
  std::unique_ptr<TSFSAbstractFile> F;
  switch (OpenJournalFile(Path, Env, Factory, F)) {
    case TJournalOpen::Absent: return TJournalVerdict::None;
    case TJournalOpen::Unusable: return TJournalVerdict::Damaged;
    case TJournalOpen::Open: break;
  }
  TJournal J;
  switch (ReadJournal(*F, J)) {
    case TReadResult::Old: return TJournalVerdict::Old;
    case TReadResult::Damaged: return TJournalVerdict::Damaged;
    case TReadResult::Sound: break;
  }
  if (J.Committed) {
    // Its change is durable; the commit only could not remove it.
    F.reset();
    if (Keep) return TJournalVerdict::Finished;
    if (!Env.RemoveFile(JournalPath)) return TJournalVerdict::Failed;
    if (Sync) Env.SyncFolder(JournalPath);
    return TJournalVerdict::Finished;
  }
  {
    std::unique_ptr<TSFSAbstractFile> First = MakeFile(Env, Factory, Path, true);
    if (!First->Open(false) || !BelongsToContainer(J, *First)) return TJournalVerdict::Damaged;
  }
  TRollbackPlan Plan;
  bool Planned = false;
  try {
    Planned = PlanRollback(Path, Env, Factory, J, *F, Plan);
  } catch (const Exception&) {
    Planned = false;
  }
  if (!Planned) return TJournalVerdict::Damaged;
  if (!ApplyRollback(Path, Env, Factory, J, *F, Plan, Sync)) return TJournalVerdict::Failed;
  F.reset();
  if (Keep) return TJournalVerdict::RolledBack;
  if (!Env.RemoveFile(JournalPath)) return TJournalVerdict::Failed;
  // Applying it again after a power loss finds every page restored already.
  if (Sync) Env.SyncFolder(JournalPath);
  return TJournalVerdict::RolledBack;
}

std::string DiscardJournal(const std::string& Path, TEnv& Env) {
  const std::string JournalPath = Path + kJournalSuffix;
  if (!Env.Present(JournalPath)) return {};
  std::string Copy = JournalPath + kDiscardedSuffix;
  for (int N = 1; Env.Present(Copy); ++N) Copy = JournalPath + kDiscardedSuffix + "." + std::to_string(N);
  if (!Env.RenameFile(JournalPath, Copy)) RaiseText(kJournalDiscardFailedText);
  if (!Env.SyncFolder(JournalPath)) RaiseText(kJournalDiscardFailedText);
  return Copy;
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

bool TPager::FlushAll() {
  if (FInTransaction) return true;
  ++FStats.Syncs;
  return FHost.FlushAll();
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
  // Made under another name and given the journal's once it is synced: a
  // journal that is there is whole, so one that does not read is damaged.
  std::unique_ptr<TSFSAbstractFile> J = FFactory ? FFactory(FJournalPath + kNewSuffix, false, false, false)
                                                 : FEnv.NewFile(FJournalPath + kNewSuffix, false, false, false);
  J->SetRegularOnly();
  if (!J->Open(true)) return Fail(TPagerFault::Io);
  FJournalMade = true;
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
  PutSlot(&H[kJHSlot], FNonce, 0, static_cast<int64_t>(H.size()));
  PutSlot(&H[kJHSlot + kJHSlotBytes], FNonce, 0, static_cast<int64_t>(H.size()));
  FGoodSlot = 0;
  ++FStats.Writes;
  errno = 0;
  if (!WriteAt(*J, 0, H.data(), static_cast<int32_t>(H.size()))) return Fail(FaultOfLastError());
  FJournal = std::move(J);
  FJournalEnd = static_cast<int64_t>(H.size());
  FJournalRecords = 0;
  FGrowAnnounced = -1;
  FPartsAnnounced.clear();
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
  ++FJournalRecords;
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

bool TPager::WriteSlot(uint32_t Records) {
  // Into the other slot: one cut short leaves the last good count standing.
  uint8_t Slot[kJHSlotBytes];
  PutSlot(Slot, FNonce, Records, FJournalEnd);
  ++FStats.Writes;
  errno = 0;
  const size_t Other = 1 - FGoodSlot;
  if (!WriteAt(*FJournal, static_cast<int64_t>(kJHSlot + Other * kJHSlotBytes), Slot,
               static_cast<int32_t>(kJHSlotBytes)))
    return false;
  FGoodSlot = Other;
  return true;
}

bool TPager::SyncJournal() {
  if (!FJournalDirty) return true;
  // A failed flush may have lost what it was to write, and a second one
  // would not know: the journal is never trusted after one.
  if (!FJournalSynced) {
    if (!WriteSlot(FJournalRecords)) return false;
    if (FSettings.Sync) {
      ++FStats.Syncs;
      if (!FJournal->Flush()) return false;
    }
    if (!FEnv.RenameFile(FJournalPath + kNewSuffix, FJournalPath)) return false;
    FJournalNamed = true;
    // The journal's name must survive a power loss before the container changes.
    if (FSettings.Sync) {
      ++FStats.Syncs;
      if (!FEnv.SyncFolder(FJournalPath)) return false;
    }
  } else {
    // The records first, then the count that vouches for them.
    if (FSettings.Sync) {
      ++FStats.Syncs;
      if (!FJournal->Flush()) return false;
    }
    if (!WriteSlot(FJournalRecords)) return false;
    if (FSettings.Sync) {
      ++FStats.Syncs;
      if (!FJournal->Flush()) return false;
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
  // Growth is announced ahead, at least doubling what the change has grown
  // so far: an import then syncs the journal a few times, not at every
  // write-back of new pages.
  if (Grow && FSize > FGrowAnnounced) {
    // Small parts: a few at a time, each named in its own record.
    const int64_t Ahead = std::min({std::max<int64_t>(FSize - FOrigSize, kGrowAhead),
                                    FHost.PartDataSize() > INT64_MAX / 4 ? INT64_MAX / 4 : 2 * FHost.PartDataSize(),
                                    INT64_MAX / 4 - FSize});
    const int64_t Bound = FSize + Ahead;
    for (const std::string& Name : FHost.PlannedPartNames(Bound)) {
      const std::string Short = ExtractFileName(Name);
      if (!FPartsAnnounced.insert(Short).second) continue;
      std::vector<uint8_t> R(3 + Short.size(), 0);
      R[0] = kRecordPart;
      PutLE16(R.data() + 1, static_cast<uint16_t>(Short.size()));
      std::copy(Short.begin(), Short.end(), R.begin() + 3);
      if (!AppendRecord(R)) return Fail(TPagerFault::Io);
    }
    std::vector<uint8_t> R(9, 0);
    R[0] = kRecordGrow;
    PutLE64(R.data() + 1, static_cast<uint64_t>(Bound));
    if (!AppendRecord(R)) return Fail(TPagerFault::Io);
    FGrowAnnounced = Bound;
  }
  // What each journaled page is about to hold, so that a rollback can tell
  // this change's bytes from anyone else's.
  const int64_t PartDataSize = FHost.PartDataSize();
  for (const int32_t No : Dirty) {
    if (FJournaled.count(No) == 0) continue;
    const int32_t Old = ValidBytes(No, FOrigSize);
    const int64_t At = static_cast<int64_t>(No) * FPageSize;
    const std::vector<int32_t> Ends = PieceEnds(FHost.Prefix(), PartDataSize, At, Old);
    const std::vector<uint32_t> Digests =
        PieceDigests(FNonce, FCache.at(No).Data, Ends, std::min(Old, ValidBytes(No, FSize)));
    std::vector<uint8_t> R(7, 0);
    R[0] = kRecordWritten;
    PutLE32(R.data() + 1, static_cast<uint32_t>(No));
    PutLE16(R.data() + 5, static_cast<uint16_t>(Digests.size()));
    for (const uint32_t D : Digests) Append32(R, D);
    if (!AppendRecord(R)) return Fail(TPagerFault::Io);
  }
  if (!SyncJournal()) return Fail(TPagerFault::Io);
  if (FLock != nullptr && !FLock->Raise(TLockLevel::Exclusive, FSettings.LockTimeoutMs))
    return Fail(TPagerFault::Busy);

  FHostTouched = true;
  if (Grow) {
    errno = 0;
    const size_t PartsBefore = FHost.PartCount();
    try {
      ++FStats.Writes;
      FHost.SetSize(FSize);
    } catch (const Exception&) {
      return Fail(TPagerFault::DiskFull);
    }
    if (FHost.GetSize() != FSize) return Fail(TPagerFault::DiskFull);
    FDiskSize = FSize;
    FNewParts = FNewParts || FHost.PartCount() > PartsBefore;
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
  // A broken pager takes no change: its journal waits for the next open.
  FFault = FBroken ? TPagerFault::Broken : TPagerFault::None;
  FOrigSize = FSize;
  FOrigZeroFrom = FZeroFrom;
  FHostTouched = false;
  FKeepJournal = false;
  FJournaled.clear();
  FFresh.clear();
  FFreed.clear();
}

void TPager::CloseJournal() {
  FJournal.reset();
  // Only the journal this transaction made, and only while the container
  // was never written on its word.
  if (FJournalMade) FEnv.RemoveFile(FJournalNamed ? FJournalPath : FJournalPath + kNewSuffix);
  FJournalMade = false;
  FJournalNamed = false;
}

void TPager::EndTransaction() {
  FInTransaction = false;
  FNewParts = false;
  FJournaled.clear();
  FFresh.clear();
  FFreed.clear();
  FJournalDirty = false;
  FJournalSynced = false;
  FJournalMade = false;
  FJournalNamed = false;
  if (FLock != nullptr && FLock->Level() == TLockLevel::Exclusive) FLock->Lower(TLockLevel::Reserved);
}

bool TPager::FailDurably() {
  // The container's bytes may not be on the device as written: its rollback
  // keeps the journal, and the next open applies it again.
  FKeepJournal = true;
  Rollback();
  FFault = TPagerFault::Io;
  return false;
}

bool TPager::Commit() {
  if (!FInTransaction) return true;
  if (FFault != TPagerFault::None) {
    // Fault() still tells why until the next transaction begins.
    const TPagerFault Fault = FFault;
    Rollback();
    if (FFault == TPagerFault::None) FFault = Fault;
    return false;
  }
  if (!FJournal) {  // nothing was written
    EndTransaction();
    return true;
  }
  if (!WriteBack(true)) {
    const TPagerFault Fault = FFault;
    Rollback();
    if (FFault == TPagerFault::None) FFault = Fault;
    return false;
  }
  if (FSettings.Sync) {
    ++FStats.Syncs;
    if (!FHost.FlushAll()) return FailDurably();
    // Part files made by this change must be found after a power loss
    // before the journal that would remove them goes.
    if (FNewParts) {
      ++FStats.Syncs;
      if (!FEnv.SyncFolder(FJournalPath)) return FailDurably();
    }
    // Marked done and synced, the journal no longer applies, whether or
    // not its removal survives.
    if (!WriteSlot(kSlotCommitted)) {
      // The container is synced and the journal as it was: a plain rollback.
      Rollback();
      if (FFault == TPagerFault::None) FFault = TPagerFault::Io;
      return false;
    }
    ++FStats.Syncs;
    if (!FJournal->Flush()) {
      // Not applied while it says committed: the rollback must find it hot.
      // The committed slot goes: the count before it rules again.
      uint8_t Void[kJHSlotBytes] = {};
      WriteAt(*FJournal, static_cast<int64_t>(kJHSlot + FGoodSlot * kJHSlotBytes), Void,
              static_cast<int32_t>(kJHSlotBytes));
      return FailDurably();
    }
  }
  FJournal.reset();
  if (!FEnv.RemoveFile(FJournalPath) && !FSettings.Sync) {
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
    CloseJournal();
    FSize = FOrigSize;
    FZeroFrom = FOrigZeroFrom;
  } else {
    ClearCache();
    FJournal.reset();
    FHost.Close();
    Ok = RollBackJournal(FHost.FileName(), FEnv, FFactory, FSettings.Sync, FKeepJournal) ==
         TJournalVerdict::RolledBack;
    try {
      if (!FHost.Open(false, false)) Ok = false;
    } catch (const Exception&) {
      Ok = false;
    }
    FSize = FDiskSize = FZeroFrom = FHost.GetSize();
  }
  // A container that could not be restored, or whose journal stays, takes no
  // more changes. One restored here though its journal stays is unchanged as
  // seen; one broken before still holds the change it could not undo.
  const bool WasBroken = FBroken;
  FBroken = FBroken || !Ok || FKeepJournal;
  FFault = !Ok || (WasBroken && !FKeepJournal) ? TPagerFault::Broken
           : FKeepJournal                      ? TPagerFault::Io
                                               : TPagerFault::None;
  EndTransaction();
  return Ok;
}

}  // namespace sfs
