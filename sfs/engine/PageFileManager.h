#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// The container's host file as an array of fixed-size pages. Offsets are in
// the multi-part file's logical stream: page n starts at n * PageSize; page 0
// holds the 256-byte container header, every other page a 32-byte page
// header followed by PageDataSize() data bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/PasswordRecord.h"
#include "platform/OpenMode.h"
#include "sfs/engine/ContainerDefaults.h"
#include "sfs/engine/Pager.h"
#include "sfs/engine/ResultCode.h"
#include "sfs/files/SFSHugeFile.h"

namespace sfs {

// ---- Container header, 256 bytes LE ----
// 0 Signature "AASFSSGN" | 8 HeaderChecksum u32 (XOR of the LE words at
// 12..255) | 12 Version f32 | 16 PageSize | 20 ExtentPageCount |
// 24 FirstExtentPageNo | 28 GAMPageCount | 32 PFSPageCount | 36 DIRPageCount |
// 40 FirstDIRPageNo | 44 DIRItemCount | 48 PageCount (i32 each) |
// 52 PasswordRecord (172) | 224 Encrypted | 225 DefaultCompression | 226 reserved (30)
inline constexpr size_t kContainerHeaderSize = 256;
inline constexpr size_t kHdrSignatureOffset = 0;
inline constexpr size_t kHdrSignatureSize = 8;
inline constexpr size_t kHdrChecksumOffset = 8;
inline constexpr size_t kHdrVersionOffset = 12;
inline constexpr size_t kHdrPageSizeOffset = 16;
inline constexpr size_t kHdrExtentPageCountOffset = 20;
inline constexpr size_t kHdrFirstExtentPageNoOffset = 24;
inline constexpr size_t kHdrGAMPageCountOffset = 28;
inline constexpr size_t kHdrPFSPageCountOffset = 32;
inline constexpr size_t kHdrDIRPageCountOffset = 36;
inline constexpr size_t kHdrFirstDIRPageNoOffset = 40;
inline constexpr size_t kHdrDIRItemCountOffset = 44;
inline constexpr size_t kHdrPageCountOffset = 48;
inline constexpr size_t kHdrPasswordRecordOffset = 52;
inline constexpr size_t kHdrEncryptedOffset = 224;
inline constexpr size_t kHdrDefaultCompressionOffset = 225;
inline constexpr size_t kHdrReservedOffset = 226;
inline constexpr size_t kHdrReservedSize = 30;
// The checksum covers the 61 words from here to the end.
inline constexpr size_t kHdrChecksummedOffset = 12;

inline constexpr float kContainerVersion = 2.6f;  // stored as 0x40266666
inline constexpr int32_t kMinPageSize = 544;
// Bounds that opening enforces (and creating, so that every container made
// can be opened again): page sizes from kMinPageSize up to 16 MiB.
inline constexpr int32_t kMaxPageSize = 16 * 1024 * 1024;
inline constexpr int32_t kMaxExtentPageCount = 65536;

struct TContainerHeader {
  std::array<uint8_t, kHdrSignatureSize> Signature{};
  uint32_t HeaderChecksum = 0;
  float Version = 0;
  int32_t PageSize = 0;
  int32_t ExtentPageCount = 0;
  int32_t FirstExtentPageNo = 0;
  int32_t GAMPageCount = 0;
  int32_t PFSPageCount = 0;
  int32_t DIRPageCount = 0;
  int32_t FirstDIRPageNo = 0;
  int32_t DIRItemCount = 0;
  int32_t PageCount = 0;
  TPasswordRecord PasswordRecord{};
  uint8_t Encrypted = 0;
  uint8_t DefaultCompression = 0;
  std::array<uint8_t, kHdrReservedSize> Reserved{};  // kept as read
};

// Writes every field as it stands (HeaderChecksum too; see ContainerHeaderChecksum).
void EncodeContainerHeader(const TContainerHeader& H, std::span<uint8_t, kContainerHeaderSize> Out);
// False when In is shorter than kContainerHeaderSize.
bool DecodeContainerHeader(std::span<const uint8_t> In, TContainerHeader& H);
// The XOR checksum of the encoded bytes 12..255.
uint32_t ContainerHeaderChecksum(std::span<const uint8_t, kContainerHeaderSize> Bytes);

// ---- Page header, 32 bytes LE ----
// 0 NextPageNo i32 | 4 DataChecksum u32 | 8 PageType | 9 EncryptionType |
// 10 ChecksumType | 11..31 reserved
inline constexpr size_t kPageHeaderSize = 32;
inline constexpr size_t kPageNextPageNoOffset = 0;
inline constexpr size_t kPageDataChecksumOffset = 4;
inline constexpr size_t kPagePageTypeOffset = 8;
inline constexpr size_t kPageEncryptionTypeOffset = 9;
inline constexpr size_t kPageChecksumTypeOffset = 10;
inline constexpr size_t kPageReservedOffset = 11;
inline constexpr size_t kPageReservedSize = 21;

// Page types and encryption types.
inline constexpr uint8_t kPageTypeDirectory = 1;
inline constexpr uint8_t kPageTypeGAM = 2;
inline constexpr uint8_t kPageTypeSGAM = 3;
inline constexpr uint8_t kPageTypePFS = 4;
inline constexpr uint8_t kPageTypePageMap = 5;
inline constexpr uint8_t kPageTypeUserData = 6;
inline constexpr uint8_t kEncryptionNone = 0;
inline constexpr uint8_t kEncryptionRijndael = 1;

struct TPageHeader {
  int32_t NextPageNo = -1;
  uint32_t DataChecksum = 0;
  uint8_t PageType = 0;
  uint8_t EncryptionType = 0;
  uint8_t ChecksumType = 0;
  std::array<uint8_t, kPageReservedSize> Reserved{};  // not interpreted
};

void EncodePageHeader(const TPageHeader& H, std::span<uint8_t, kPageHeaderSize> Out);
// False when In is shorter than kPageHeaderSize.
bool DecodePageHeader(std::span<const uint8_t> In, TPageHeader& H);

// A page in memory: the header fields and pData, a buffer of at least the
// data size transferred. InitPage gives pData an owned zero-filled buffer of
// PageDataSize bytes, released by FreePage or when the record goes; pData may
// instead point at the caller's own buffer.
struct TPageRecord : TPageHeader {
  uint8_t* pData = nullptr;
  std::unique_ptr<uint8_t[]> FOwnedData;
};


inline constexpr const char* kPageSizeTooSmallText = "TPageFileManager.Create - page size should be >= ";
inline constexpr const char* kPageSizeTooSmallTail = "bytes .";
inline constexpr const char* kPageSizeUnsupported =
    "TPageFileManager.Create - page size should be at most 16777216 bytes.";
inline constexpr const char* kExtentPageCountTooSmall =
    "TPageFileManager.Create - extent page count should be >= 1 Page.";
inline constexpr const char* kExtentPageCountTooLarge =
    "TPageFileManager.Create - extent page count should be <= 65536 Pages.";
inline constexpr const char* kFileNotFoundHead = "File '";
inline constexpr const char* kFileNotFoundTail = "' not found";
inline constexpr const char* kCorruptedPartHeaderHead = "File ";
inline constexpr const char* kCorruptedPartHeaderTail = " has corrupted header.";
inline constexpr const char* kInvalidContainerHeader =
    "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.";
inline constexpr const char* kReadPagePDataNil = "TPageFileManager.ReadPage - pData is nil.";
inline constexpr const char* kUnknownEncryptionType = "TPageFileManager.EncodeBuffer - Unknown encryption type";

class TPageFileManager {
 public:
  // Mode kModeCreate (0xFFFF) makes a new container at FileName, replacing
  // any old chain, with the given page size, extent page count and largest
  // part size (-1: chosen by the volume). A non-empty Password protects it
  // (MakePasswordRecord; Question and Answer only matter then).
  // Any other mode opens an existing container: (Mode & 3) == 0 read-only,
  // Mode & 0x10 exclusive; the stored page size and extent page count rule.
  // Raises, in this order: the page size and extent count texts above (also
  // when opening); File '<name>' not found; File <name without folder> has
  // corrupted header.; the multi-part file's read error for a header cut
  // short; kInvalidContainerHeader for a bad signature, checksum or any
  // value later code divides by, allocates from or seeks with.
  // Part files are made by Factory (tests hand in wrapped files), or by Env
  // when Factory is empty; Env also removes files and gives the lock between
  // processes (null: the disk).
  // Before anything is read the manager takes its lock (Shared to read,
  // Reserved to write; a writer holds it until it goes) and rolls back a
  // journal a crash left behind. Raises kArchiveInUseText when another
  // process keeps it waiting longer than Settings.LockTimeoutMs, and
  // kHotJournalText when a read-only manager finds such a journal.
  TPageFileManager(const std::string& FileName, uint16_t Mode, const std::string& Password,
                   const std::string& Question, const std::string& Answer, uint8_t UseMemory,
                   int32_t PageSize = kDefaultPageSize, int32_t ExtentPageCount = kDefaultExtentPageCount,
                   int64_t MaxPartSize = -1, TPartFileFactory Factory = DefaultPartFile, TEnv* Env = nullptr,
                   const TPagerSettings& Settings = {});
  // Closes every part; the header is not written.
  ~TPageFileManager();
  TPageFileManager(const TPageFileManager&) = delete;
  TPageFileManager& operator=(const TPageFileManager&) = delete;

  // Reads the 256 header bytes at offset 0. True when the signature and
  // checksum match and the values are sound; only then is the header in
  // memory replaced. A short read raises the multi-part file's read error.
  bool LoadHeader();
  // Recomputes HeaderChecksum and writes the header (nothing when ReadOnly).
  // A short write raises "TSFSHugeFile.WriteBuffer - Stream write error".
  void SaveHeader();

  int64_t PageOffset(int32_t PageNo) const { return static_cast<int64_t>(PageNo) * FHeader.PageSize; }
  int32_t PageDataSize() const { return FHeader.PageSize - static_cast<int32_t>(kPageHeaderSize); }

  // NextPageNo -1, DataChecksum, EncryptionType, ChecksumType and reserved
  // bytes zero (PageType is left to the owner); pData := a new zero-filled
  // buffer of PageDataSize bytes owned by the record.
  void InitPage(TPageRecord& Page) const;
  // Releases the buffer InitPage gave; pData := null.
  static void FreePage(TPageRecord& Page);

  // Reads page PageNo: its header, then DataSize bytes into Page.pData
  // (0: header only; < 0: PageDataSize), verifies them by ChecksumType and
  // deciphers them by EncryptionType with Key (empty: PageKey) unless
  // NoDecipher. Returns false and sets LastError: -7 short header, -9 short
  // data, -11 checksum mismatch, -12 decipher failure; -7 also for a negative
  // page number. Raises kReadPagePDataNil when data is wanted and pData is
  // null (after the header was read), and the multi-part file's
  // "TSFSHugeFile.Read - Stream read error." for a page beyond the end.
  // REQUIRES: DataSize <= PageDataSize().
  bool ReadPage(TPageRecord& Page, int32_t PageNo, int32_t DataSize, const std::string& Key = {},
                bool NoDecipher = false);
  // Reads the whole data of pages PageNos[0], PageNos[1], ... straight into
  // Dest, PageDataSize bytes each, one after the other: what ReadPage with
  // data size -1 would put in pData, without the copies (consecutive page
  // numbers come in one vectored read). Accept, when set, sees each page's
  // header with pData pointing at its data in Dest after the checksum test
  // and deciphering, and returns 0 to take the page or a LastError code to
  // stop. Returns the number of pages taken; at the first page that is not,
  // LastError says why, as ReadPage would (and ReadPage's raises apply).
  using TPageAccept = int32_t (*)(const TPageRecord& Page, int32_t DataSize, const void* Context);
  // ReadPage for a walk along a chain whose pages mostly follow each other
  // (the directory at opening): pages come in runs of up to RunPages numbers
  // from the one asked for, read into the reader's own buffer past the page
  // cache, so a long chain costs neither a cache entry per page nor a system
  // call per page. Results and raises as ReadPage (a page the run cannot
  // give goes through ReadPage). Valid while nothing writes the pages.
  class TRunReader {
   public:
    explicit TRunReader(TPageFileManager& Owner, int32_t RunPages = 32);
    bool Read(TPageRecord& Page, int32_t PageNo, int32_t DataSize);

   private:
    TPageFileManager& FOwner;
    int32_t FRunPages;
    std::unique_ptr<uint8_t[]> FBuffer;  // FRunPages whole pages
    int32_t FFirst = -1;
    int32_t FCount = 0;
  };
  int32_t ReadDataPages(std::span<const int32_t> PageNos, uint8_t* Dest, const std::string& Key = {},
                        TPageAccept Accept = nullptr, const void* Context = nullptr);
  // Enciphers Page.pData in place (it stays enciphered), sets DataChecksum
  // and writes header and data (data only when pData is set and DataSize is
  // not 0). Returns false and sets LastError: -13 encipher failure (nothing
  // written), -8 short header write, -10 short data write; -8 also for page
  // numbers below 1 (page 0 is the container header) and on a read-only
  // manager, which never writes. Raises kUnknownEncryptionType for an
  // EncryptionType other than 0 and 1.
  // REQUIRES: DataSize <= PageDataSize().
  bool WritePage(TPageRecord& Page, int32_t PageNo, int32_t DataSize, const std::string& Key = {});

  // Type 0: nothing, true. Type 1: the page cipher keyed by Key, in place;
  // false when it fails. Other types: EncodeBuffer raises
  // kUnknownEncryptionType, DecodeBuffer returns false.
  bool EncodeBuffer(uint8_t* Buffer, int32_t Size, const std::string& Key, uint8_t EncryptionType);
  bool DecodeBuffer(uint8_t* Buffer, int32_t Size, const std::string& Key, uint8_t EncryptionType);

  // Grows the stream to (PageCount + Count) * PageSize, then PageCount +=
  // Count and SaveHeader. False, with the header unchanged, when the size
  // cannot be set or saved, Count < 1, PageCount would pass INT32_MAX, or the
  // manager is read-only. Never raises.
  bool AddPages(int32_t Count);
  // False when a part could not be flushed.
  bool FlushAll();

  // The header in memory; managers change fields here, then call SaveHeader.
  TContainerHeader& Header() { return FHeader; }
  const TContainerHeader& Header() const { return FHeader; }
  // The multi-part file, for inspecting its parts; transfers go through Pager().
  TSFSHugeFile& HostFile() { return *FHostFile; }
  TPager& Pager() { return *FPager; }
  // The logical size of the stream, with the changes of an open transaction.
  int64_t FileSize() const { return FPager->Size(); }
  // Cuts the stream back to NewSize (the free-space manager's release).
  void CutBack(int64_t NewSize) { FPager->SetSize(NewSize); }

  const std::string& FileName() const { return FFileName; }
  bool UseMemory() const { return FUseMemory != 0; }
  bool ReadOnly() const { return FReadOnly != 0; }
  bool Exclusive() const { return FExclusive != 0; }
  const std::string& PageKey() const { return FPageKey; }
  // The key text of pages from now on (the old one is wiped): a container
  // that gains or loses its password.
  void SetPageKey(const std::string& Key);
  int32_t LastError() const { return FLastError; }

 private:
  bool Fail(TResultCode E);
  // Steps after the transfer of ReadPage: checksum, then deciphering.
  bool CheckPageData(TPageRecord& Page, int32_t DataSize, const std::string& Key, bool NoDecipher);
  // The header values later code relies on; FileSize is the logical size.
  static bool HeaderIsSound(const TContainerHeader& H, int64_t FileSize);

  // Makes the new container under a temporary name and renames it over FileName.
  void CreateByRename(TEnv& Env, const TPartFileFactory& Factory, int64_t MaxPartSize);
  // Takes the lock and rolls back a leftover journal (opening only).
  void LockAndRecover(TEnv& Env, const TPartFileFactory& Factory, int32_t TimeoutMs);

  std::unique_ptr<TContainerLock> FLock;
  std::unique_ptr<TSFSHugeFile> FHostFile;
  std::unique_ptr<TPager> FPager;
  std::string FFileName;
  uint8_t FUseMemory = 0;
  TContainerHeader FHeader;
  uint8_t FReadOnly = 0;
  uint8_t FExclusive = 0;
  std::string FPageKey;
  int32_t FLastError = 0;
};

}  // namespace sfs
