/*
 * Maps one logical byte stream onto a chain of part files. Locate turns a logical position into a
 * part, an offset in its file and the room left there; reading, writing, seeking and resizing all
 * rely on it, and so on the prefix and part size settled when the chain is opened. Opening follows
 * the names in the part headers, while writing past the last part appends another and links it
 * from its predecessor. FPosition and FSize are tracked here, and a part is positioned anew before
 * each data transfer. Memory mode keeps the loaded parts across Close.
 */
#include "sfs/files/SFSHugeFile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "platform/DiskFolder.h"
#include "platform/Exception.h"
#include "sfs/files/SFSDiskFile.h"
#include "sfs/files/SFSMemoryFile.h"

namespace sfs {
namespace {

// The first four characters of kPartSignature. A match only marks a candidate, which HeaderAt then
// checks in full.
constexpr std::string_view kCandidateMark = "AAMV";
// Positions are kept well away from overflow in Locate (Position + Prefix).
constexpr int64_t kMaxLogicalPosition = INT64_MAX / 2;

int64_t ClampedSum(int64_t A, int64_t B) {
  int64_t R;
  // A sum overflows only when A and B have the same sign, so the sign of B tells which end was
  // passed.
  if (__builtin_add_overflow(A, B, &R)) R = B > 0 ? INT64_MAX : INT64_MIN;
  return std::clamp(R, -kMaxLogicalPosition, kMaxLogicalPosition);
}

// Gives -1 for a negative slice or a total that the 32-bit transfer results could not report.
// Callers treat -1 like 0 and move nothing.
int64_t TotalSize(std::span<const TIoSlice> Slices) {
  int64_t Total = 0;
  for (const TIoSlice& S : Slices) {
    if (S.Size < 0) return -1;
    Total += S.Size;
  }
  return Total > INT32_MAX ? -1 : Total;
}

// The slices covering bytes From .. From + Length - 1 of the whole list.
size_t SliceRange(std::span<const TIoSlice> Slices, int64_t From, int64_t Length, TIoSlice* Out) {
  // For slices of 10 and 20 bytes, From 5 and Length 10 give the last 5 bytes of the first and the
  // first 5 of the second. Each input slice yields at most one output slice, so Out needs no more
  // entries than the input has.
  size_t Count = 0;
  int64_t Start = 0;
  for (const TIoSlice& S : Slices) {
    int64_t End = Start + S.Size;
    int64_t Lo = std::max(Start, From), Hi = std::min(End, From + Length);
    if (Lo < Hi) Out[Count++] = TIoSlice{static_cast<uint8_t*>(S.Data) + (Lo - Start), static_cast<int32_t>(Hi - Lo)};
    Start = End;
  }
  return Count;
}

}  // namespace

std::unique_ptr<TSFSAbstractFile> DefaultPartFile(const std::string& Path, bool ReadOnly, bool Exclusive,
                                                  bool Memory) {
  if (Memory) return std::make_unique<TSFSMemoryFile>(Path, ReadOnly, Exclusive);
  return std::make_unique<TSFSDiskFile>(Path, ReadOnly, Exclusive);
}

int64_t MaxPartSizeForFileSystem(const std::string& Name, const std::string& Root, TOsGeneration Generation,
                                 int64_t FreeSpace) {
  if (Name == kFsFat32) return Generation == TOsGeneration::From5 ? 4294967295LL : 2147483647LL;
  if (Name == kFsNtfs) return 0x7FFFFFFFFFFFFFFELL;
  if (Name == kFsFat16) return 2147483647LL;
  if (Name == kFsCdfs) return 0;
  if (Name == kFsUdf) return FreeSpace;
  if (Name == kFsFat) return Root == "A:\\" || Root == "B:\\" ? 1457664LL : 2147483647LL;
  return 0;
}

int64_t GetMaxPartSize(const std::string& Path) {
  TOsVersion Version = GetOsVersion();
  TOsGeneration Generation = ClassifyOsVersion(Version.Major, Version.Minor);
  std::string Name = VolumeFileSystemName(Path);
  // Drive letters only appear in paths written for another system; the
  // "FAT" row needs them.
  std::string Root = "/";
  // A path starting with "a:" gives "A:\", the form the "FAT" row compares with. Without a drive
  // letter the root stays "/" and that row gives 2147483647.
  if (Path.size() >= 2 && std::isalpha(static_cast<unsigned char>(Path[0])) && Path[1] == ':')
    Root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(Path[0])))) + ":\\";
  // Only the UDF row uses the free space, so the volume is not asked for it otherwise.
  int64_t FreeSpace = Name == kFsUdf ? VolumeFreeSpace(Path) : 0;
  return MaxPartSizeForFileSystem(Name, Root, Generation, FreeSpace);
}

TSFSHugeFile::TSFSHugeFile(std::string FileName, bool ReadOnly, bool Exclusive, bool UseMemory,
                           int64_t MaxPartSize, TPartFileFactory Factory, TEnv* Env)
    : FFileName(std::move(FileName)),
      FExclusive(Exclusive ? 1 : 0),
      FReadOnly(ReadOnly ? 1 : 0),
      FUseMemory(UseMemory ? 1 : 0),
      FFactory(Factory ? std::move(Factory) : TPartFileFactory(DefaultPartFile)),
      FEnv(Env != nullptr ? Env : &DefaultEnv()) {
  if (MaxPartSize == -1) {
    MaxPartSize = GetMaxPartSize(FFileName);
    if (MaxPartSize <= 0) MaxPartSize = kDefaultMaxPartSize;
  }
  // This also covers a size found by GetMaxPartSize: a UDF volume with 200 bytes free gives 200,
  // which is refused here and not replaced by the default.
  if (MaxPartSize < kMinPartSize) RaiseText(std::string(kPartSizeTooSmall) + std::to_string(kMinPartSize));
  FMaxPartSize = MaxPartSize;
  FPartDataSize = MaxPartSize - static_cast<int64_t>(kPartHeaderSize);
}

TSFSHugeFile::~TSFSHugeFile() {
  // Close keeps the parts while this flag is set; clearing it makes Close free memory parts too.
  FUseMemory = 0;
  Close();
}

TSFSHugeFile::TLocation TSFSHugeFile::Locate(int64_t Position) const {
  // Position must not be negative, or the result would point into part 0's header or before it.
  // With 100 data bytes per part and no prefix, position 250 gives part 2, file position 330 and
  // room 50. A prefix uses up data room of part 0: with 30 bytes of it, position 60 gives file
  // position 370 and room 10, so that file still ends at 380. A position on a part's end belongs
  // to the next part, which may not exist yet.
  int64_t Index = (Position + FPrefix) / FPartDataSize;
  TLocation L;
  L.Index = static_cast<size_t>(Index);
  if (Index == 0) {
    L.FilePosition = Position + static_cast<int64_t>(kPartHeaderSize) + FPrefix;
    L.Room = FPartDataSize - Position - FPrefix;
  } else {
    int64_t Offset = Position + FPrefix - Index * FPartDataSize;
    L.FilePosition = Offset + static_cast<int64_t>(kPartHeaderSize);
    L.Room = FPartDataSize - Offset;
  }
  return L;
}

bool TSFSHugeFile::Open(bool CreateNew, bool AcceptPartial) { return InternalOpen(CreateNew, AcceptPartial); }

bool TSFSHugeFile::InternalOpen(bool CreateNew, bool AcceptPartial) {
  if (FIsOpen) RaiseText(kHugeAlreadyOpen);
  bool Result;
  // Memory parts left by Close are used again as they are; FSize is still valid because Close does
  // not reset it in that mode.
  if (FUseMemory && !FParts.empty() && !CreateNew) {
    Result = true;
  } else {
    if (!FParts.empty()) RaiseText(kHugeNotClosed);
    if (CreateNew) {
      // Runs before FPrefix is cleared, because the old part 0's header is looked up behind the
      // prefix known from an earlier open.
      DeletePartFiles();
      FPrefix = 0;  // a new chain starts its first part with the header
      Result = AddPartFile();
      FSize = 0;
    } else {
      bool Whole = OpenPartFiles();
      Result = (Whole || AcceptPartial) && !FParts.empty();
      int64_t Size = 0;
      // Parts of 380 and 330 bytes hold 100 and 50 data bytes; a prefix of 30 leaves a stream of
      // 120.
      for (auto& Part : FParts) Size += Part->GetSize() - static_cast<int64_t>(kPartHeaderSize);
      FSize = Size - FPrefix;
    }
  }
  FPosition = 0;
  FIsOpen = Result ? 1 : 0;
  return Result;
}

bool TSFSHugeFile::OpenPart(const std::string& Path) {
  if (!FUseMemory) {
    FParts.push_back(FFactory(Path, ReadOnly(), Exclusive(), false));
    if (FParts.back()->Open(false)) return true;
    FParts.pop_back();
    return false;
  }
  // The disk file serves only as the source of the copy and is released on return, so the memory
  // part stands alone afterwards.
  std::unique_ptr<TSFSAbstractFile> Disk = FFactory(Path, ReadOnly(), Exclusive(), false);
  if (!Disk->Open(false)) return false;
  FParts.push_back(FFactory(Path, ReadOnly(), Exclusive(), true));
  TSFSAbstractFile& Memory = *FParts.back();
  try {
    if (Memory.Open(true)) {
      int64_t Size = Disk->GetSize();
      if (Size > 0) Memory.CopyFrom(*Disk, Size);
      Memory.SetPosition(0);
      return true;
    }
  } catch (const Exception&) {
    // A copy that cannot be made counts as a part that cannot be opened.
  }
  FParts.pop_back();
  return false;
}

bool TSFSHugeFile::OpenPartFiles() {
  const std::string Folder = ExtractFilePath(FFileName);
  std::string Name = ExtractFileName(FFileName);
  std::set<std::string> Seen{Name};
  for (;;) {
    if (FParts.size() >= kMaxPartCount || !OpenPart(Folder + Name)) return false;
    const size_t Index = FParts.size() - 1;
    TSFSAbstractFile& Part = *FParts.back();
    // Must come before HeaderPosition, which returns the FPrefix set by this call.
    if (Index == 0) FindPartHeader();
    const int64_t HeaderAt = HeaderPosition(Index);
    uint8_t Bytes[kPartHeaderSize];
    int32_t Got = Part.Seek(HeaderAt, soBeginning) == HeaderAt ? Part.Read(Bytes, kPartHeaderSize) : -1;
    const int64_t FileSize = Part.GetSize();
    TPartHeader H;
    if (Got != static_cast<int32_t>(kPartHeaderSize) || !DecodePartHeader(Bytes, H) || !HasPartSignature(H) ||
        FileSize < HeaderAt + static_cast<int64_t>(kPartHeaderSize)) {
      FParts.pop_back();
      return false;
    }
    if (Index == 0) {
      // Later locating divides by PartDataSize and needs data room after the prefix.
      if (H.MaxPartSize < kMinPartSize || FPrefix >= H.MaxPartSize - static_cast<int64_t>(kPartHeaderSize)) {
        FParts.pop_back();
        return false;
      }
      // Part 0's header sets the part size for the whole chain, replacing the one given to the
      // constructor.
      FMaxPartSize = H.MaxPartSize;
      FPartDataSize = FMaxPartSize - static_cast<int64_t>(kPartHeaderSize);
    }
    std::string Next;
    switch (GetNextPartName(H, Next)) {
      case TNextPart::None: return true;
      // From here on the part's own header is good, so a failure keeps the part in FParts; with
      // AcceptPartial the stream ends with it. The checks above drop the part instead.
      case TNextPart::Damaged: return false;
      case TNextPart::Named: break;
    }
    // Locate counts FPartDataSize bytes for each part before the last, so a short part with a
    // successor would shift all data after it.
    if (FileSize < FMaxPartSize) return false;
    // A name seen before would make the chain run in a circle.
    if (!Seen.insert(Next).second) return false;
    Name = std::move(Next);
  }
}

void TSFSHugeFile::FindPartHeader() {
  // Stays 0 when the scan finds nothing; the caller then reads the header at 0 and checks its
  // signature itself.
  FPrefix = 0;
  TSFSAbstractFile& Part = *FParts.front();
  const int64_t FileSize = Part.GetSize();
  uint8_t Confirm[kPartScanConfirmSize];
  // The 288 bytes are the 280-byte header and the first 8 bytes of data after it. Both signatures
  // must match, so a part signature that merely occurs inside the prefix is passed over.
  auto HeaderAt = [&](int64_t Candidate) {
    return FileSize - Candidate >= kPartScanConfirmSize && Part.Seek(Candidate, soBeginning) == Candidate &&
           Part.Read(Confirm, kPartScanConfirmSize) == kPartScanConfirmSize &&
           std::memcmp(Confirm, kPartSignature.data(), kPartSignature.size()) == 0 &&
           std::memcmp(Confirm + kPartHeaderSize, kContainerSignature.data(), kContainerSignature.size()) == 0;
  };
  // Nearly every file starts with its header: the scan would find it first too.
  if (HeaderAt(0)) {
    Part.Seek(0, soBeginning);
    return;
  }
  std::vector<uint8_t> Chunk(kPartScanChunkSize);
  bool Found = false;
  for (int64_t Pos = 0; !Found && Pos < FileSize && Pos < kPartScanLimit;) {
    // Needed on each pass, because HeaderAt moves the part's position while it checks candidates.
    if (Part.Seek(Pos, soBeginning) != Pos) break;
    int32_t N = Part.Read(Chunk.data(), kPartScanChunkSize);
    if (N <= 0) break;
    for (int32_t I = 0; I + 4 <= N; ++I) {
      if (std::memcmp(Chunk.data() + I, kCandidateMark.data(), 4) != 0) continue;
      const int64_t Candidate = Pos + I;
      if (Candidate >= kPartScanLimit) break;
      if (HeaderAt(Candidate)) {
        FPrefix = Candidate;
        Found = true;
        break;
      }
    }
    Pos += N;
  }
  Part.Seek(0, soBeginning);
}

bool TSFSHugeFile::DeletePartFiles() {
  if (FUseMemory) {
    FParts.clear();
    FSize = 0;
    return true;
  }
  const std::string Folder = ExtractFilePath(FFileName);
  std::string Name = ExtractFileName(FFileName);
  std::set<std::string> Seen{Name};
  for (size_t Index = 0; Index < kMaxPartCount; ++Index) {
    const std::string Path = Folder + Name;
    TPartHeader H;
    {
      // The header is read before the file is removed, as it holds the only link to the next part.
      // The inner scope frees the file object before RemoveFile runs.
      std::unique_ptr<TSFSAbstractFile> File = FFactory(Path, ReadOnly(), Exclusive(), false);
      if (!File->Open(false)) return false;
      uint8_t Bytes[kPartHeaderSize];
      const int64_t HeaderAt = HeaderPosition(Index);
      bool Got = File->Seek(HeaderAt, soBeginning) == HeaderAt &&
                 File->Read(Bytes, kPartHeaderSize) == static_cast<int32_t>(kPartHeaderSize);
      // An unreadable header becomes an empty one: this file is still removed, and the walk ends
      // there for lack of a signature.
      if (!Got || !DecodePartHeader(Bytes, H)) H = TPartHeader{};
    }
    if (!FEnv->RemoveFile(Path)) return false;
    if (!HasPartSignature(H)) return true;
    std::string Next;
    switch (GetNextPartName(H, Next)) {
      case TNextPart::None: return true;
      case TNextPart::Damaged: return false;  // never follow a name out of the folder
      case TNextPart::Named: break;
    }
    if (!Seen.insert(Next).second) return false;
    Name = std::move(Next);
  }
  return false;
}

std::string TSFSHugeFile::NumberedPartName(size_t Index, const std::vector<std::string>& Taken) const {
  for (size_t N = Index;; ++N) {
    std::string Name = FFileName + std::to_string(N);
    // Taken holds names planned but not yet made, which the disk cannot show. If number 1 exists
    // on disk, index 1 gets number 2, and index 2 must then move on to 3.
    if (!FEnv->Exists(Name) && std::find(Taken.begin(), Taken.end(), Name) == Taken.end()) return Name;
  }
}

std::vector<std::string> TSFSHugeFile::PlannedPartNames(int64_t NewSize) const {
  std::vector<std::string> Names;
  if (FParts.empty() || FUseMemory) return Names;
  // Uses the same limit and Locate as SetSize: with one part of 100 data bytes, a NewSize of 250
  // gives names for parts 1 and 2.
  const TLocation L = Locate(std::min(NewSize, kMaxLogicalPosition));
  for (size_t Index = FParts.size(); Index <= L.Index && Index < kMaxPartCount; ++Index)
    Names.push_back(NumberedPartName(Index, Names));
  return Names;
}

bool TSFSHugeFile::RewriteHeader(size_t Index, std::string_view NextName) {
  TSFSAbstractFile& Part = *FParts[Index];
  uint8_t Bytes[kPartHeaderSize];
  // The whole header is built anew and not patched, so FMaxPartSize must already be the chain's
  // real part size.
  EncodePartHeader(MakePartHeader(FMaxPartSize, NextName), Bytes);
  const int64_t Position = Part.GetPosition();
  const int64_t HeaderAt = HeaderPosition(Index);
  bool Done = Part.Seek(HeaderAt, soBeginning) == HeaderAt &&
              Part.Write(Bytes, kPartHeaderSize) == static_cast<int32_t>(kPartHeaderSize);
  Part.Seek(Position, soBeginning);
  return Done;
}

bool TSFSHugeFile::AddPartFile() {
  if (FParts.size() >= kMaxPartCount) return false;
  const size_t Index = FParts.size();
  const std::string Path = Index == 0 ? FFileName : NumberedPartName(Index);
  // Appended before it is opened, so FParts has grown even when a later step fails. SetSize uses
  // this to tell a write error from a full chain.
  FParts.push_back(FFactory(Path, ReadOnly(), Exclusive(), UseMemory()));
  TSFSAbstractFile& Part = *FParts.back();
  // A name that does not fit the next-part field could never be found again.
  if (Index > 0 && ExtractFileName(Path).size() > kPartNextNameSize - 1) return false;
  if (!Part.Open(true)) return false;
  uint8_t Bytes[kPartHeaderSize];
  EncodePartHeader(MakePartHeader(FMaxPartSize, ""), Bytes);
  const int64_t HeaderAt = HeaderPosition(Index);
  if (Part.Seek(HeaderAt, soBeginning) != HeaderAt ||
      Part.Write(Bytes, kPartHeaderSize) != static_cast<int32_t>(kPartHeaderSize))
    return false;
  // The link is written last, so a failure in an earlier step leaves the previous header as it
  // was.
  if (Index > 0 && !RewriteHeader(Index - 1, ExtractFileName(Path))) return false;
  return true;
}

void TSFSHugeFile::DeleteLastPartFile() {
  if (FParts.size() <= 1) RaiseText(kHugeNoPartsToDelete);
  // Copied, because pop_back destroys the part that owns the name. The part object goes first, so
  // the file is no longer held when it is removed.
  const std::string Path = FParts.back()->FileName();
  FParts.pop_back();
  if (!FUseMemory) FEnv->RemoveFile(Path);
  if (!RewriteHeader(FParts.size() - 1, "")) RaiseText(kHugeWriteBufferError);
}

void TSFSHugeFile::Close() {
  if (!FUseMemory) {
    // Destroying a default disk part flushes and closes its file.
    FParts.clear();
    FSize = 0;
  }
  FPosition = 0;
  FIsOpen = 0;
}

int64_t TSFSHugeFile::Seek(int64_t Offset, uint16_t Origin) {
  switch (Origin) {
    case soBeginning:
      if (Offset < 0) RaiseText(kHugeSeekNegative);
      FPosition = std::min(Offset, kMaxLogicalPosition);
      break;
    // Unlike soBeginning, this may leave a negative position: 10 moved by -30 gives -20. Reading
    // there raises, and writing returns 0.
    case soCurrent: FPosition = ClampedSum(FPosition, Offset); break;
    case soEnd: FPosition = ClampedSum(FSize, Offset); break;
    default: break;
  }
  if (FPosition >= 0 && FPosition <= FSize) {
    TLocation L = Locate(FPosition);
    // At the end of a full last part the index is one past FParts: position 100 with 100 data
    // bytes per part belongs to part 1, which is made only when something is written.
    if (L.Index < FParts.size()) FParts[L.Index]->Seek(L.FilePosition, soBeginning);
  }
  return FPosition;
}

int32_t TSFSHugeFile::Read(void* Buffer, int32_t Count) {
  TIoSlice Slice{Buffer, Count};
  return ReadVector({&Slice, 1});
}

int32_t TSFSHugeFile::Write(const void* Buffer, int32_t Count) {
  TIoSlice Slice{const_cast<void*>(Buffer), Count};
  return WriteVector({&Slice, 1});
}

int32_t TSFSHugeFile::ReadVector(std::span<const TIoSlice> Slices) {
  if (FPosition < 0 || FPosition > FSize) RaiseText(kHugeReadError);
  const int64_t Total = TotalSize(Slices);
  if (Total <= 0 || Slices.size() > kMaxIoSlices) return 0;
  TIoSlice Sub[kMaxIoSlices];
  int64_t Done = 0;
  // Each pass handles one part. With 100 data bytes per part, 30 bytes from position 90 are 10
  // from part 0 and then 20 from part 1 at file position 280. Take is not limited by FSize; the
  // short read at the last file's end stops the loop.
  while (Done < Total) {
    TLocation L = Locate(FPosition);
    if (L.Index >= FParts.size() || L.Room <= 0) break;
    const int64_t Take = std::min(L.Room, Total - Done);
    TSFSAbstractFile& Part = *FParts[L.Index];
    int32_t Got = 0;
    if (Part.Seek(L.FilePosition, soBeginning) == L.FilePosition)
      Got = std::max(0, Part.ReadVector({Sub, SliceRange(Slices, Done, Take, Sub)}));
    FPosition += Got;
    Done += Got;
    if (Got < Take) break;
  }
  return static_cast<int32_t>(Done);
}

int32_t TSFSHugeFile::WriteVector(std::span<const TIoSlice> Slices) {
  const int64_t Total = TotalSize(Slices);
  if (Total <= 0 || Slices.size() > kMaxIoSlices || FReadOnly || FPosition < 0) return 0;
  if (FPosition > FSize) {
    const int64_t Target = FPosition;
    SetSize(Target);
    if (Seek(Target, soBeginning) != Target) return 0;
  }
  TIoSlice Sub[kMaxIoSlices];
  int64_t Done = 0;
  while (Done < Total) {
    TLocation L = Locate(FPosition);
    // A part that could not be made in full must not take data as if it had.
    if (L.Index >= FParts.size() && !AddPartFile()) break;
    // L still holds after AddPartFile, which changes neither prefix nor part size. The index is
    // tested again in case the added part does not reach it.
    if (L.Index >= FParts.size() || L.Room <= 0) break;
    const int64_t Take = std::min(L.Room, Total - Done);
    TSFSAbstractFile& Part = *FParts[L.Index];
    int32_t Got = 0;
    if (Part.Seek(L.FilePosition, soBeginning) == L.FilePosition)
      Got = std::max(0, Part.WriteVector({Sub, SliceRange(Slices, Done, Take, Sub)}));
    FPosition += Got;
    // Raised after each part, so a failure in a later part still leaves the size of what was
    // written. Overwriting inside the stream does not change it.
    FSize = std::max(FSize, FPosition);
    Done += Got;
    if (Got < Take) break;
  }
  return static_cast<int32_t>(Done);
}

void TSFSHugeFile::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) RaiseText(kHugeReadBufferError);
}

void TSFSHugeFile::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) RaiseText(kHugeWriteBufferError);
}

void TSFSHugeFile::SetSize(int64_t NewSize) {
  if (NewSize < 0) RaiseText(kHugeSetSizeNegative);
  if (FReadOnly) RaiseText(kHugeSetSizeReadOnly);
  NewSize = std::min(NewSize, kMaxLogicalPosition);
  if (FParts.empty() && !AddPartFile() && FParts.empty()) RaiseText(kHugeTooManyParts);
  const TLocation L = Locate(NewSize);
  if (L.Index >= kMaxPartCount) RaiseText(kHugeTooManyParts);
  // The size already ends at a part's end: an empty next part would be made
  // and the full part's header written for nothing.
  if (NewSize == FSize && L.Index == FParts.size()) {
    FPosition = NewSize;
    return;
  }
  if (NewSize > FSize || L.Index >= FParts.size()) {
    while (L.Index >= FParts.size()) {
      // The last part is filled before it gets a successor, since opening cuts the chain at a
      // short part that names one. Growing from 50 to 250 with 100 data bytes per part fills part
      // 0, adds and fills part 1, and then adds part 2.
      FParts.back()->SetSize(FMaxPartSize);
      const size_t Before = FParts.size();
      if (!AddPartFile()) RaiseText(FParts.size() == Before ? kHugeTooManyParts : kHugeWriteBufferError);
    }
  } else {
    while (FParts.size() > L.Index + 1) DeleteLastPartFile();
  }
  // For 250 this sets part 2 to 330 bytes. A cut to 200 also ends in part 2, at file position 280,
  // so that part keeps only its header.
  FParts[L.Index]->SetSize(L.FilePosition);
  FSize = NewSize;
  FPosition = NewSize;
}

bool TSFSHugeFile::FlushAll() {
  bool Ok = true;
  // Flush stands left of && so that it runs for each part even when Ok is already false.
  for (auto& Part : FParts) Ok = Part->Flush() && Ok;
  return Ok;
}

}  // namespace sfs
