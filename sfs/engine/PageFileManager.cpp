/*
 * Creates or opens a container, keeps its header in memory and moves single pages or runs of pages
 * between it and the caller. The constructor settles locking and crash recovery first, then builds
 * the host file, the pager on top of it and finally the page key; page transfers go through that
 * pager. A write enciphers, takes the checksum of the enciphered bytes and stores both, and a read
 * undoes this in reverse order. The page size in the header gives every page offset and data size,
 * so the header must be filled or loaded before any page call. Page reads and writes report
 * ordinary failures through their result and FLastError, and raise for the rest.
 */
#include "sfs/engine/PageFileManager.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/Checksum.h"
#include "crypto/PageCipher.h"
#include "crypto/SecureWipe.h"
#include "platform/DiskFolder.h"
#include "platform/Exception.h"
#include "platform/LittleEndian.h"

namespace sfs {
namespace {

// The smallest page, 544 bytes, keeps 544 - 32 = 512 bytes for data and so holds exactly one
// record.
constexpr int32_t kDirRecordSize = 512;  // directory records per page: PageDataSize div 512

// Any size from 544 up: checksums, maps and records all divide with remainders.
bool PageSizeSupported(int32_t PageSize) { return PageSize <= kMaxPageSize; }

// The page size is tested before the extent count, so a call with both values wrong reports the
// page size.
void CheckGeometry(int32_t PageSize, int32_t ExtentPageCount) {
  if (PageSize < kMinPageSize)
    RaiseText(std::string(kPageSizeTooSmallText) + std::to_string(kMinPageSize) + kPageSizeTooSmallTail);
  if (!PageSizeSupported(PageSize)) RaiseText(kPageSizeUnsupported);
  if (ExtentPageCount < 1) RaiseText(kExtentPageCountTooSmall);
  if (ExtentPageCount > kMaxExtentPageCount) RaiseText(kExtentPageCountTooLarge);
}

}  // namespace

// Fields go out one by one at fixed offsets, so neither struct padding nor the host's byte order
// reaches the file. Callers encode first, compute the checksum from the bytes and then patch it in
// at its own offset.
void EncodeContainerHeader(const TContainerHeader& H, std::span<uint8_t, kContainerHeaderSize> Out) {
  uint8_t* P = Out.data();
  std::copy(H.Signature.begin(), H.Signature.end(), P + kHdrSignatureOffset);
  PutLE32(P + kHdrChecksumOffset, H.HeaderChecksum);
  // The cast keeps the float's 32 bits as they are; a numeric conversion would turn 2.6 into 2.
  PutLE32(P + kHdrVersionOffset, std::bit_cast<uint32_t>(H.Version));
  PutLE32(P + kHdrPageSizeOffset, static_cast<uint32_t>(H.PageSize));
  PutLE32(P + kHdrExtentPageCountOffset, static_cast<uint32_t>(H.ExtentPageCount));
  PutLE32(P + kHdrFirstExtentPageNoOffset, static_cast<uint32_t>(H.FirstExtentPageNo));
  PutLE32(P + kHdrGAMPageCountOffset, static_cast<uint32_t>(H.GAMPageCount));
  PutLE32(P + kHdrPFSPageCountOffset, static_cast<uint32_t>(H.PFSPageCount));
  PutLE32(P + kHdrDIRPageCountOffset, static_cast<uint32_t>(H.DIRPageCount));
  PutLE32(P + kHdrFirstDIRPageNoOffset, static_cast<uint32_t>(H.FirstDIRPageNo));
  PutLE32(P + kHdrDIRItemCountOffset, static_cast<uint32_t>(H.DIRItemCount));
  PutLE32(P + kHdrPageCountOffset, static_cast<uint32_t>(H.PageCount));
  std::copy(H.PasswordRecord.begin(), H.PasswordRecord.end(), P + kHdrPasswordRecordOffset);
  P[kHdrEncryptedOffset] = H.Encrypted;
  P[kHdrDefaultCompressionOffset] = H.DefaultCompression;
  std::copy(H.Reserved.begin(), H.Reserved.end(), P + kHdrReservedOffset);
}

// Only the length is tested, and H stays untouched when it is too short. The values are taken as
// found: LoadHeader has to check signature, checksum and ranges before anything relies on them.
bool DecodeContainerHeader(std::span<const uint8_t> In, TContainerHeader& H) {
  if (In.size() < kContainerHeaderSize) return false;
  const uint8_t* P = In.data();
  std::copy_n(P + kHdrSignatureOffset, kHdrSignatureSize, H.Signature.begin());
  H.HeaderChecksum = GetLE32(P + kHdrChecksumOffset);
  H.Version = std::bit_cast<float>(GetLE32(P + kHdrVersionOffset));
  H.PageSize = static_cast<int32_t>(GetLE32(P + kHdrPageSizeOffset));
  H.ExtentPageCount = static_cast<int32_t>(GetLE32(P + kHdrExtentPageCountOffset));
  H.FirstExtentPageNo = static_cast<int32_t>(GetLE32(P + kHdrFirstExtentPageNoOffset));
  H.GAMPageCount = static_cast<int32_t>(GetLE32(P + kHdrGAMPageCountOffset));
  H.PFSPageCount = static_cast<int32_t>(GetLE32(P + kHdrPFSPageCountOffset));
  H.DIRPageCount = static_cast<int32_t>(GetLE32(P + kHdrDIRPageCountOffset));
  H.FirstDIRPageNo = static_cast<int32_t>(GetLE32(P + kHdrFirstDIRPageNoOffset));
  H.DIRItemCount = static_cast<int32_t>(GetLE32(P + kHdrDIRItemCountOffset));
  H.PageCount = static_cast<int32_t>(GetLE32(P + kHdrPageCountOffset));
  std::copy_n(P + kHdrPasswordRecordOffset, kPasswordRecordSize, H.PasswordRecord.begin());
  H.Encrypted = P[kHdrEncryptedOffset];
  H.DefaultCompression = P[kHdrDefaultCompressionOffset];
  std::copy_n(P + kHdrReservedOffset, kHdrReservedSize, H.Reserved.begin());
  return true;
}

// The range starts after the signature and the checksum field, so patching the checksum in
// afterwards does not change the result. It also means a damaged signature goes unnoticed here and
// needs its own comparison.
uint32_t ContainerHeaderChecksum(std::span<const uint8_t, kContainerHeaderSize> Bytes) {
  return ComputeChecksum(Bytes.data() + kHdrChecksummedOffset,
                         static_cast<int32_t>(kContainerHeaderSize - kHdrChecksummedOffset), kChecksumXor);
}

// The fields fill all 32 bytes (4 + 4 + 1 + 1 + 1 + 21), so Out may be an uninitialised buffer, as
// it is in WritePage.
void EncodePageHeader(const TPageHeader& H, std::span<uint8_t, kPageHeaderSize> Out) {
  uint8_t* P = Out.data();
  PutLE32(P + kPageNextPageNoOffset, static_cast<uint32_t>(H.NextPageNo));
  PutLE32(P + kPageDataChecksumOffset, H.DataChecksum);
  P[kPagePageTypeOffset] = H.PageType;
  P[kPageEncryptionTypeOffset] = H.EncryptionType;
  P[kPageChecksumTypeOffset] = H.ChecksumType;
  std::copy(H.Reserved.begin(), H.Reserved.end(), P + kPageReservedOffset);
}

// Given a TPageRecord, this fills only its header part; pData and the owned buffer stay as they
// were.
bool DecodePageHeader(std::span<const uint8_t> In, TPageHeader& H) {
  if (In.size() < kPageHeaderSize) return false;
  const uint8_t* P = In.data();
  H.NextPageNo = static_cast<int32_t>(GetLE32(P + kPageNextPageNoOffset));
  H.DataChecksum = GetLE32(P + kPageDataChecksumOffset);
  H.PageType = P[kPagePageTypeOffset];
  H.EncryptionType = P[kPageEncryptionTypeOffset];
  H.ChecksumType = P[kPageChecksumTypeOffset];
  std::copy_n(P + kPageReservedOffset, kPageReservedSize, H.Reserved.begin());
  return true;
}

namespace {

// A writer never waits for another writer while it holds Shared: the other
// one could then never commit (it waits for every reader to go). So it tries
// Reserved without waiting, and lets go of everything between tries.
bool RaiseToReserved(TContainerLock& Lock, int32_t TimeoutMs) {
  // One deadline covers all the tries together. A negative timeout counts as zero.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  auto Pause = std::chrono::milliseconds(1);
  for (;;) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    if (Lock.Raise(TLockLevel::Shared, static_cast<int32_t>(std::max<int64_t>(Left, 0))) &&
        Lock.Raise(TLockLevel::Reserved, 0))
      return true;
    Lock.Lower(TLockLevel::None);
    const auto Now = std::chrono::steady_clock::now();
    // The test comes after the attempt, so even a zero timeout gets one full try.
    if (Now >= Deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(Pause, Deadline - Now));
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left before the
    // deadline.
    Pause = std::min(Pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

// ---- TPageFileManager ----

TPageFileManager::TPageFileManager(const std::string& FileName, uint16_t Mode, const std::string& Password,
                                   const std::string& Question, const std::string& Answer, uint8_t UseMemory,
                                   int32_t PageSize, int32_t ExtentPageCount, int64_t MaxPartSize,
                                   TPartFileFactory Factory, TEnv* Env, const TPagerSettings& Settings) {
  CheckGeometry(PageSize, ExtentPageCount);
  TEnv& UseEnv = Env != nullptr ? *Env : DefaultEnv();
  // An empty factory means the Env's files; the pager's journal follows the same rule.
  TPartFileFactory PartFactory = Factory;
  // The lambda keeps Env as a bare pointer, so Env must outlive every use of the factory.
  if (!PartFactory && Env != nullptr)
    PartFactory = [Env](const std::string& Path, bool ReadOnly, bool Exclusive, bool Memory) {
      return Env->NewFile(Path, ReadOnly, Exclusive, Memory);
    };
  FFileName = FileName;
  FUseMemory = UseMemory ? 1 : 0;
  // kModeCreate has all 16 bits set, so a new container comes out both writable and exclusive.
  FReadOnly = (Mode & kModeAccessMask) == 0 ? 1 : 0;
  FExclusive = (Mode & kModeExclusive) == kModeExclusive ? 1 : 0;

  if (Mode == kModeCreate) {
    FHeader = TContainerHeader{};
    std::copy(kContainerSignature.begin(), kContainerSignature.end(), FHeader.Signature.begin());
    FHeader.Version = kContainerVersion;
    FHeader.PageSize = PageSize;
    FHeader.ExtentPageCount = ExtentPageCount;
    // Page 0 holds the header, so a new container has one page and its first extent would start
    // right behind it, at a page that does not exist yet. HeaderIsSound therefore lets
    // FirstExtentPageNo equal PageCount.
    FHeader.FirstExtentPageNo = 1;
    FHeader.PageCount = 1;
    FHeader.Encrypted = 0;
    if (!Password.empty()) {
      FHeader.Encrypted = 1;
      MakePasswordRecord(FHeader.PasswordRecord, Password, Question, Answer);
    }
    // A container in memory takes no lock and has no old file to replace by renaming. The pager
    // must exist before SaveHeader, which writes through it.
    if (FUseMemory) {
      FHostFile = std::make_unique<TSFSHugeFile>(FileName, ReadOnly(), Exclusive(), true, MaxPartSize, PartFactory,
                                                 &UseEnv);
      if (!FHostFile->Open(true, false)) RaiseText(kHugeWriteBufferError);
      FPager = std::make_unique<TPager>(*FHostFile, UseEnv, PartFactory, nullptr, Settings);
      SaveHeader();
    } else {
      // Whoever uses the container being replaced finishes first.
      std::unique_ptr<TContainerLock> Old;
      if (UseEnv.Exists(FileName)) {
        Old = UseEnv.NewLock(FileName, true);
        if (Old && !Old->Raise(TLockLevel::Exclusive, Settings.LockTimeoutMs)) RaiseText(kArchiveInUseText);
      }
      CreateByRename(UseEnv, PartFactory, MaxPartSize);
      Old.reset();
      FLock = UseEnv.NewLock(FileName, true);
      if (FLock && !RaiseToReserved(*FLock, Settings.LockTimeoutMs)) RaiseText(kArchiveInUseText);
      FPager = std::make_unique<TPager>(*FHostFile, UseEnv, PartFactory, FLock.get(), Settings);
    }
  } else {
    // A folder of that name is reported as a missing file too.
    if (!UseEnv.Exists(FileName) || DiskFolderExists(FileName))
      RaiseText(kFileNotFoundHead + FileName + kFileNotFoundTail);
    // This has to come before the host file is opened, so that the parts and their sizes are read
    // as the rollback left them. In memory mode FLock stays null.
    if (!FUseMemory) LockAndRecover(UseEnv, PartFactory, Settings.LockTimeoutMs);
    FHostFile = std::make_unique<TSFSHugeFile>(FileName, ReadOnly(), Exclusive(), FUseMemory != 0, -1,
                                               PartFactory, &UseEnv);
    if (!FHostFile->Open(false, true)) {
      FHostFile.reset();
      RaiseText(kCorruptedPartHeaderHead + ExtractFileName(FileName) + kCorruptedPartHeaderTail);
    }
    FPager = std::make_unique<TPager>(*FHostFile, UseEnv, PartFactory, FLock.get(), Settings);
    if (!LoadHeader()) RaiseText(kInvalidContainerHeader);
  }
  // The pager learns the page size only now, because on opening the size is itself read through
  // the pager. LoadHeader can work before this point since it reads at plain byte offset 0.
  FPager->SetPageSize(FHeader.PageSize);
  // With a wrong password the key is wrong and pages decipher into garbage;
  // the container object refuses wrong passwords before it gets here.
  if (FHeader.Encrypted == 1) VerifyPassword(FHeader.PasswordRecord, Password, FPageKey);
}

// The steps depend on their order: note the old parts while the old chain is still readable, write
// and flush the new file, remove the old journal, rename, sync the folder, and only then delete
// the old later parts. FHeader must be filled beforehand, as its page size and password record are
// written here.
void TPageFileManager::CreateByRename(TEnv& Env, const TPartFileFactory& Factory, int64_t MaxPartSize) {
  // The parts of the container being replaced, to remove once the new one stands.
  std::vector<std::string> OldParts;
  // The list starts at part 1, since part 0 bears the container's own name, which the new file
  // takes over. The old file is opened read-only and closed again at the end of the block, before
  // anything is removed or renamed.
  if (Env.Exists(FFileName)) {
    try {
      TSFSHugeFile Old(FFileName, true, false, false, -1, Factory, &Env);
      if (Old.Open(false, true))
        for (size_t I = 1; I < Old.PartCount(); ++I) OldParts.push_back(Old.Part(I).FileName());
    } catch (const Exception&) {
      // Damaged: its later parts stay behind, unnamed by the new chain.
    }
  }
  // The new container is made whole under another name, then takes the
  // container's name in one step: a crash leaves the old one or the new one.
  // A first part too small for the container header spills it into later
  // parts, which take their names from the first: such a container is made
  // under its own name, after the old one's parts are gone.
  const bool Spills = MaxPartSize > 0 && MaxPartSize < static_cast<int64_t>(kPartHeaderSize + kContainerHeaderSize);
  // A limit of exactly one part header plus 256 bytes still fits and does not spill; a limit of -1
  // sets no bound here and takes the rename path.
  const std::string Temp = Spills ? FFileName : FFileName + kNewSuffix;
  if (Spills) {
    for (const std::string& Part : OldParts) Env.RemoveFile(Part);
    // Cleared so that the removal loop at the end cannot delete parts which the new container has
    // meanwhile made under the same names.
    OldParts.clear();
  }
  try {
    // New lives only inside this block, so the file is closed before it is renamed and before it
    // is opened again below.
    TSFSHugeFile New(Temp, false, Exclusive(), false, MaxPartSize, Factory, &Env);
    // A first part that could not be made in full (its part header short)
    // would otherwise take the container header and leave an unreadable file.
    if (!New.Open(true, false)) RaiseText(kHugeWriteBufferError);
    // SaveHeader cannot be used here, because no pager exists yet; the same encode, checksum and
    // patch steps write straight to the new file.
    uint8_t Bytes[kContainerHeaderSize];
    EncodeContainerHeader(FHeader, Bytes);
    FHeader.HeaderChecksum = ContainerHeaderChecksum(Bytes);
    PutLE32(Bytes + kHdrChecksumOffset, FHeader.HeaderChecksum);
    New.Seek(0, soBeginning);
    New.WriteBuffer(Bytes, kContainerHeaderSize);
    // Flushed before the rename, so that the container's name does not move to a file whose header
    // is still waiting to be written.
    if (!New.FlushAll()) RaiseText(kHugeWriteBufferError);
  } catch (...) {
    // A half-made container under the other name would stay beside the
    // archive; errno keeps telling why the write failed (a full disk).
    const int Error = errno;
    if (!Spills) Env.RemoveFile(Temp);
    errno = Error;
    throw;
  }
  // A journal of the old container never applies to the new one, and one
  // found beside it would be refused: it goes durably before the new one comes.
  if (Env.Present(FFileName + kJournalSuffix) &&
      (!Env.RemoveFile(FFileName + kJournalSuffix) || !Env.SyncFolder(FFileName))) {
    if (!Spills) Env.RemoveFile(Temp);
    RaiseText(kHugeWriteBufferError);
  }
  if (!Spills && !Env.RenameFile(Temp, FFileName)) {
    Env.RemoveFile(Temp);
    RaiseText(kHugeWriteBufferError);
  }
  // The rename has to be durable before the old later parts go. Otherwise a crash could bring back
  // the old first part with the rest of its chain already deleted.
  if (!Env.SyncFolder(FFileName)) RaiseText(kHugeWriteBufferError);
  for (const std::string& Part : OldParts)
    if (Part != FFileName) Env.RemoveFile(Part);
  // New was bound to the temporary name, so the container is opened afresh under its final one;
  // later parts take their names from it.
  FHostFile = std::make_unique<TSFSHugeFile>(FFileName, ReadOnly(), Exclusive(), false, MaxPartSize, Factory, &Env);
  if (!FHostFile->Open(false, false)) RaiseText(kHugeWriteBufferError);
}

// Writers repair and readers only look. A writer rolls a leftover journal back, while a reader,
// which may not change the file, raises when one would have to be applied.
void TPageFileManager::LockAndRecover(TEnv& Env, const TPartFileFactory& Factory, int32_t TimeoutMs) {
  FLock = Env.NewLock(FFileName, !ReadOnly());
  const std::string Journal = FFileName + kJournalSuffix;
  if (ReadOnly()) {
    if (FLock && !FLock->Raise(TLockLevel::Shared, TimeoutMs)) RaiseText(kArchiveInUseText);
    // A live writer's journal is its own business; only a dead one's is hot.
    if (Env.Present(Journal) && !(FLock && FLock->WriterElsewhere())) {
      // None and Finished mean there is nothing to undo, so the reader goes on with the container
      // as it stands.
      switch (InspectJournal(FFileName, Env, Factory)) {
        case TJournalState::Hot: RaiseText(kHotJournalText);
        case TJournalState::Damaged: RaiseText(kJournalDamagedText);
        case TJournalState::Old: RaiseText(kJournalOldText);
        case TJournalState::None:
        case TJournalState::Finished: break;
      }
    }
    return;
  }
  if (FLock && !RaiseToReserved(*FLock, TimeoutMs)) RaiseText(kArchiveInUseText);
  // Holding Reserved, no writer is alive: a journal now is a dead one's.
  if (Env.Present(Journal)) {
    // Rolling back rewrites the container, so readers must be out while it runs. Afterwards the
    // lock drops to Reserved, which lets them in again and still keeps other writers away.
    if (FLock && !FLock->Raise(TLockLevel::Exclusive, TimeoutMs)) RaiseText(kArchiveInUseText);
    switch (RollBackJournal(FFileName, Env, Factory, true)) {
      case TJournalVerdict::Failed: RaiseText(kJournalFailedText);
      case TJournalVerdict::Damaged: RaiseText(kJournalDamagedText);
      case TJournalVerdict::Old: RaiseText(kJournalOldText);
      case TJournalVerdict::None:
      case TJournalVerdict::RolledBack:
      case TJournalVerdict::Finished: break;
    }
    if (FLock) FLock->Lower(TLockLevel::Reserved);
  }
  // A journal a crash left before it was first synced never reached the container.
  if (Env.Present(Journal + kNewSuffix)) Env.RemoveFile(Journal + kNewSuffix);
}

TPageFileManager::~TPageFileManager() {
  // The pager goes first because it works on the host file and the lock. The remaining members are
  // destroyed in reverse order of declaration, so the host file closes before the lock is
  // released.
  FPager.reset();
  WipeString(FPageKey);
  // The cipher cache would otherwise keep this container's key setup alive.
  ClearPageCipherCache();
}

// The page size is tested first because the page count below divides by it.
bool TPageFileManager::HeaderIsSound(const TContainerHeader& H, int64_t FileSize) {
  if (H.PageSize < kMinPageSize || !PageSizeSupported(H.PageSize)) return false;
  if (H.ExtentPageCount < 1 || H.ExtentPageCount > kMaxExtentPageCount) return false;
  if (H.PageCount < 1 || H.FirstExtentPageNo < 1 || H.FirstExtentPageNo > H.PageCount) return false;
  // Pages in use lie inside the file; a cut-back file may hold fewer than PageCount.
  const int64_t FilePages = (FileSize + H.PageSize - 1) / H.PageSize;
  // FilePages is rounded up so that a partly filled last page counts: a new container of 256 bytes
  // with 4096-byte pages gives (256 + 4095) / 4096 = 1.
  for (int32_t Count : {H.GAMPageCount, H.PFSPageCount, H.DIRPageCount})
    if (Count < 0 || Count > H.PageCount || Count > FilePages) return false;
  // With 4096-byte pages this is (4096 - 32) / 512 = 7, so two directory pages allow at most 14
  // items. The 64-bit type keeps the product below from overflowing.
  const int64_t RecordsPerPage = (H.PageSize - static_cast<int64_t>(kPageHeaderSize)) / kDirRecordSize;
  if (H.DIRItemCount < 0 || H.DIRItemCount > RecordsPerPage * H.DIRPageCount) return false;
  // A container without directory pages may hold any FirstDIRPageNo, as a new one holds 0. With
  // directory pages, 0 is refused because that page is the header.
  if (H.DIRPageCount > 0 &&
      (H.FirstDIRPageNo < 1 || H.FirstDIRPageNo >= H.PageCount || H.FirstDIRPageNo >= FilePages))
    return false;
  return true;
}

bool TPageFileManager::LoadHeader() {
  uint8_t Bytes[kContainerHeaderSize];
  if (FPager->Read(0, Bytes, kContainerHeaderSize) != static_cast<int32_t>(kContainerHeaderSize))
    RaiseText(kHugeReadBufferError);
  TContainerHeader H;
  DecodeContainerHeader(Bytes, H);
  // Compared on its own because the checksum starts behind the signature. FHeader is replaced only
  // after all three tests, so a failed load leaves the old values in force.
  if (!std::equal(kContainerSignature.begin(), kContainerSignature.end(), H.Signature.begin())) return false;
  if (ContainerHeaderChecksum(Bytes) != H.HeaderChecksum) return false;
  if (!HeaderIsSound(H, FPager->Size())) return false;
  FHeader = H;
  return true;
}

void TPageFileManager::SaveHeader() {
  // A read-only manager returns without an error, so the caller cannot tell from this call that
  // nothing was stored.
  if (FReadOnly) return;
  uint8_t Bytes[kContainerHeaderSize];
  EncodeContainerHeader(FHeader, Bytes);
  // The encoded bytes still carry the previous checksum at this point, which does no harm because
  // that field lies outside the checksummed range.
  FHeader.HeaderChecksum = ContainerHeaderChecksum(Bytes);
  PutLE32(Bytes + kHdrChecksumOffset, FHeader.HeaderChecksum);
  // Page 0 is written directly through the pager, since WritePage refuses page numbers below 1.
  if (FPager->Write(0, Bytes, kContainerHeaderSize) != static_cast<int32_t>(kContainerHeaderSize))
    RaiseText(kHugeWriteBufferError);
}

void TPageFileManager::InitPage(TPageRecord& Page) const {
  // The cast limits the assignment to the header fields. PageType is carried over, and the others
  // take their defaults, NextPageNo among them with -1.
  static_cast<TPageHeader&>(Page) = TPageHeader{.PageType = Page.PageType};
  // Room for the header in front of the data: a whole page then moves in one
  // plain transfer, without a gathered one.
  Page.FOwnedData =
      std::make_unique<uint8_t[]>(kPageHeaderSize + static_cast<size_t>(std::max(PageDataSize(), 0)));
  // pData points 32 bytes into the allocation, so it must never be freed itself; FOwnedData holds
  // the real start. HeaderRoom recognises this layout by the same distance.
  Page.pData = Page.FOwnedData.get() + kPageHeaderSize;
}

namespace {

// The header bytes directly in front of pData, when InitPage laid the buffer out.
uint8_t* HeaderRoom(const TPageRecord& Page) {
  // A caller may point pData at its own buffer while the record still owns one. The comparison
  // then fails, and the header is kept out of the memory in front of the caller's data.
  uint8_t* Owned = Page.FOwnedData.get();
  return Owned != nullptr && Page.pData == Owned + kPageHeaderSize ? Owned : nullptr;
}

}  // namespace

// A buffer that the caller put into pData is only forgotten here; freeing it stays with the
// caller.
void TPageFileManager::FreePage(TPageRecord& Page) {
  Page.FOwnedData.reset();
  Page.pData = nullptr;
}

bool TPageFileManager::Fail(TResultCode E) {
  FLastError = ToCode(E);
  return false;
}

// A page from InitPage is read in one transfer, header and data together; any other page takes a
// header read into Scratch and then a data read. Both ways add up Got alike, so the tests after
// them are shared.
bool TPageFileManager::ReadPage(TPageRecord& Page, int32_t PageNo, int32_t DataSize, const std::string& Key,
                                bool NoDecipher) {
  FLastError = ToCode(TResultCode::Ok);
  const std::string& UseKey = Key.empty() ? FPageKey : Key;
  if (DataSize < 0) DataSize = PageDataSize();
  assert(DataSize <= PageDataSize());
  if (PageNo < 0) return Fail(TResultCode::HeaderRead);
  const int64_t At = PageOffset(PageNo);

  uint8_t Scratch[kPageHeaderSize];
  const bool WantData = DataSize > 0 && Page.pData != nullptr;
  uint8_t* Room = WantData ? HeaderRoom(Page) : nullptr;
  uint8_t* HeaderBytes = Room != nullptr ? Room : Scratch;
  int32_t Got;
  if (Room != nullptr) {
    Got = FPager->Read(At, Room, static_cast<int32_t>(kPageHeaderSize) + DataSize);
  } else {
    // The data is read only when the header came in whole, so a short header cannot be hidden by
    // data bytes added to Got.
    Got = FPager->Read(At, Scratch, static_cast<int32_t>(kPageHeaderSize));
    if (Got == static_cast<int32_t>(kPageHeaderSize) && WantData)
      Got += FPager->Read(At + static_cast<int64_t>(kPageHeaderSize), Page.pData, DataSize);
  }
  // For a full 4096-byte page, 20 bytes received is a short header and 1000 is short data.
  if (Got < static_cast<int32_t>(kPageHeaderSize)) return Fail(TResultCode::HeaderRead);
  DecodePageHeader(std::span<const uint8_t>(HeaderBytes, kPageHeaderSize), Page);
  if (DataSize == 0) return true;
  if (Page.pData == nullptr) RaiseText(kReadPagePDataNil);
  if (Got < static_cast<int32_t>(kPageHeaderSize) + DataSize) return Fail(TResultCode::DataRead);
  return CheckPageData(Page, DataSize, UseKey, NoDecipher);
}

// The checksum is tested first because it covers the bytes as stored, still enciphered. A wrong
// key therefore does not show up as a checksum error.
bool TPageFileManager::CheckPageData(TPageRecord& Page, int32_t DataSize, const std::string& Key, bool NoDecipher) {
  if (!VerifyChecksum(Page.pData, DataSize, Page.ChecksumType, Page.DataChecksum))
    return Fail(TResultCode::Checksum);
  if (!NoDecipher && !DecodeBuffer(Page.pData, DataSize, Key, Page.EncryptionType))
    return Fail(TResultCode::Decipher);
  return true;
}

// The upper bound is half of kMaxIoSlices because each page takes two slices, one for its header
// and one for its data.
TPageFileManager::TRunReader::TRunReader(TPageFileManager& Owner, int32_t RunPages)
    : FOwner(Owner), FRunPages(std::clamp(RunPages, 1, static_cast<int32_t>(kMaxIoSlices / 2))) {}

// Pages inside the window from FFirst to FFirst + FCount - 1 come from the buffer; any other
// number starts a new run there. After a full run of 32 from page 10, page 12 is copied from
// offset 2 * PageSize, while page 42 or page 9 causes a new read.
bool TPageFileManager::TRunReader::Read(TPageRecord& Page, int32_t PageNo, int32_t DataSize) {
  const int32_t PageSize = FOwner.FHeader.PageSize;
  if (DataSize < 0) DataSize = FOwner.PageDataSize();
  if (DataSize == 0 || Page.pData == nullptr || PageNo < 0 || PageSize <= static_cast<int32_t>(kPageHeaderSize))
    return FOwner.ReadPage(Page, PageNo, DataSize);
  if (PageNo < FFirst || PageNo >= FFirst + FCount) {
    if (!FBuffer) FBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(FRunPages) * static_cast<size_t>(PageSize));
    uint8_t* Headers[kMaxIoSlices / 2];
    uint8_t* Data[kMaxIoSlices / 2];
    for (int32_t I = 0; I < FRunPages; ++I) {
      Headers[I] = FBuffer.get() + static_cast<size_t>(I) * static_cast<size_t>(PageSize);
      Data[I] = Headers[I] + kPageHeaderSize;
    }
    FFirst = PageNo;
    FCount = FOwner.FPager->ReadRun(PageNo, FRunPages, Headers, Data);
    // A run that yields nothing leaves an empty window, so the page is read singly and the next
    // call tries a run again.
    if (FCount == 0) return FOwner.ReadPage(Page, PageNo, DataSize);
  }
  FOwner.FLastError = ToCode(TResultCode::Ok);
  const uint8_t* Stored = FBuffer.get() + static_cast<size_t>(PageNo - FFirst) * static_cast<size_t>(PageSize);
  DecodePageHeader(std::span<const uint8_t>(Stored, kPageHeaderSize), Page);
  // The data is copied out before it is checked and deciphered, so the buffer keeps the stored
  // bytes and the same page can be served again from the window.
  std::memcpy(Page.pData, Stored + kPageHeaderSize, static_cast<size_t>(DataSize));
  return FOwner.CheckPageData(Page, DataSize, FOwner.FPageKey, false);
}

// The result is also the index in PageNos of the page that stopped the call, or the number of
// pages when all were taken.
int32_t TPageFileManager::ReadDataPages(std::span<const int32_t> PageNos, uint8_t* Dest, const std::string& Key,
                                        TPageAccept Accept, const void* Context) {
  FLastError = ToCode(TResultCode::Ok);
  const std::string& UseKey = Key.empty() ? FPageKey : Key;
  const int32_t DataSize = PageDataSize();
  const auto Total = static_cast<int32_t>(PageNos.size());
  constexpr int32_t kRun = static_cast<int32_t>(kMaxIoSlices / 2);
  uint8_t HeaderBytes[kRun][kPageHeaderSize];
  uint8_t* Headers[kRun];
  uint8_t* Data[kRun];
  for (int32_t I = 0; I < kRun; ++I) Headers[I] = HeaderBytes[I];
  int32_t Done = 0;
  while (Done < Total) {
    const int32_t First = PageNos[static_cast<size_t>(Done)];
    // Run grows while the numbers rise by one: 7, 8, 9, 20 is read as a run of three and then a
    // run of one. The order of PageNos decides the place in Dest, so the numbers need not be
    // sorted.
    int32_t Run = 1;
    while (Run < kRun && Done + Run < Total && PageNos[static_cast<size_t>(Done + Run)] == First + Run) ++Run;
    for (int32_t I = 0; I < Run; ++I) Data[I] = Dest + static_cast<int64_t>(Done + I) * DataSize;
    const int32_t Got = FPager->ReadRun(First, Run, Headers, Data);
    for (int32_t I = 0; I < Got; ++I) {
      TPageRecord Page;
      DecodePageHeader(std::span<const uint8_t>(Headers[I], kPageHeaderSize), Page);
      Page.pData = Data[I];
      // Later pages of the run may already lie in Dest, unchecked and still enciphered. Only the
      // pages counted in the result may be used.
      if (!CheckPageData(Page, DataSize, UseKey, false)) return Done + I;
      if (Accept != nullptr) {
        if (const int32_t Code = Accept(Page, DataSize, Context); Code != 0) {
          FLastError = Code;
          return Done + I;
        }
      }
      Page.pData = nullptr;
    }
    Done += Got;
    // If 2 of 5 pages arrive, the third is read singly and the loop then forms a new run from the
    // fourth. Each round thus moves on by at least one page or returns, even when the run gives
    // none.
    if (Got < Run) {
      // The page the run stopped at goes the plain way, which reads it from
      // wherever it lies and gives its exact result.
      TPageRecord Page;
      // The record owns no buffer, so ReadPage takes the header into its scratch space and does
      // not overwrite the end of the previous page in Dest.
      Page.pData = Dest + static_cast<int64_t>(Done) * DataSize;
      if (!ReadPage(Page, PageNos[static_cast<size_t>(Done)], DataSize, Key)) return Done;
      if (Accept != nullptr) {
        if (const int32_t Code = Accept(Page, DataSize, Context); Code != 0) {
          FLastError = Code;
          return Done;
        }
      }
      ++Done;
    }
  }
  return Done;
}

bool TPageFileManager::WritePage(TPageRecord& Page, int32_t PageNo, int32_t DataSize, const std::string& Key) {
  FLastError = ToCode(TResultCode::Ok);
  const std::string& UseKey = Key.empty() ? FPageKey : Key;
  if (DataSize < 0) DataSize = PageDataSize();
  assert(DataSize <= PageDataSize());
  const bool HasData = Page.pData != nullptr && DataSize > 0;
  if (HasData) {
    // Enciphering happens before the page number and read-only tests, so the buffer can come back
    // enciphered even when nothing is written. A caller that goes on using the data must decipher
    // it first.
    if (!EncodeBuffer(Page.pData, DataSize, UseKey, Page.EncryptionType)) return Fail(TResultCode::Encipher);
    // Taken after enciphering, to match the order of tests in CheckPageData. A header-only write
    // skips this and stores DataChecksum as it stands.
    Page.DataChecksum = ComputeChecksum(Page.pData, DataSize, Page.ChecksumType);
  }
  // Page 0 is the container header; a read-only manager never writes.
  if (PageNo < 1 || FReadOnly) return Fail(TResultCode::HeaderWrite);
  const int64_t At = PageOffset(PageNo);

  uint8_t Scratch[kPageHeaderSize];
  uint8_t* Room = HasData ? HeaderRoom(Page) : nullptr;
  int32_t Put;
  if (Room != nullptr) {
    // The header goes into the 32 bytes in front of pData, so that one write covers the whole
    // page.
    EncodePageHeader(Page, std::span<uint8_t, kPageHeaderSize>(Room, kPageHeaderSize));
    Put = FPager->Write(At, Room, static_cast<int32_t>(kPageHeaderSize) + DataSize);
  } else {
    EncodePageHeader(Page, Scratch);
    Put = FPager->Write(At, Scratch, static_cast<int32_t>(kPageHeaderSize));
    if (Put == static_cast<int32_t>(kPageHeaderSize) && HasData)
      Put += FPager->Write(At + static_cast<int64_t>(kPageHeaderSize), Page.pData, DataSize);
  }
  if (Put < static_cast<int32_t>(kPageHeaderSize)) return Fail(TResultCode::HeaderWrite);
  if (HasData && Put < static_cast<int32_t>(kPageHeaderSize) + DataSize) return Fail(TResultCode::DataWrite);
  return true;
}

bool TPageFileManager::EncodeBuffer(uint8_t* Buffer, int32_t Size, const std::string& Key,
                                    uint8_t EncryptionType) {
  switch (EncryptionType) {
    case kEncryptionNone: return true;
    case kEncryptionRijndael: return EncipherWithKeyText(Key, Buffer, Size);
    default: RaiseText(kUnknownEncryptionType);
  }
}

// On a read the type comes from the stored page header, so an unknown one is an ordinary failure,
// which CheckPageData turns into the Decipher code.
bool TPageFileManager::DecodeBuffer(uint8_t* Buffer, int32_t Size, const std::string& Key,
                                    uint8_t EncryptionType) {
  switch (EncryptionType) {
    case kEncryptionNone: return true;
    case kEncryptionRijndael: return DecipherWithKeyText(Key, Buffer, Size);
    default: return false;
  }
}

// The stream grows before the header is saved, so the stored PageCount does not run ahead of the
// file. With 4096-byte pages, going from 10 pages to 18 asks for 18 * 4096 = 73728 bytes.
bool TPageFileManager::AddPages(int32_t Count) {
  int32_t NewCount;
  if (Count < 1 || FReadOnly || __builtin_add_overflow(FHeader.PageCount, Count, &NewCount)) return false;
  const int64_t NewSize = static_cast<int64_t>(NewCount) * FHeader.PageSize;
  const int32_t OldCount = FHeader.PageCount;
  try {
    FPager->SetSize(NewSize);
    if (FPager->Size() != NewSize) return false;
    FHeader.PageCount = NewCount;
    SaveHeader();
  } catch (const Exception&) {
    // Only the count in memory is put back; the stream is not shortened here. HeaderIsSound
    // accepts a file that is longer than PageCount implies.
    FHeader.PageCount = OldCount;
    return false;
  }
  return true;
}

bool TPageFileManager::FlushAll() { return FPager->FlushAll(); }

void TPageFileManager::SetPageKey(const std::string& Key) {
  // Wiped before the assignment, which may release or reuse the old storage. Key must therefore
  // not be the string that PageKey returns. Pages already written are not enciphered again.
  WipeString(FPageKey);
  FPageKey = Key;
}

}  // namespace sfs
