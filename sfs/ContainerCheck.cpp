/*
 * Walks a container opened read-only and collects damage as findings instead of stopping at the
 * first fault. TChecker gives a page below FLimit at most one owner in FOwner: the header, the
 * space maps, the directory, or a file by its record number. Run depends on its order: geometry
 * sizes the owner table, maps and directory claim their pages, files claim map and data pages, and
 * last the owners are compared with the maps' bits. Files without their own password whose pages
 * all read back also have their compressed blocks decoded, through TStoredFileReader.
 */
#include "sfs/ContainerCheck.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "compression/Compress.h"
#include "crypto/Checksum.h"
#include "crypto/PageCipher.h"
#include "crypto/PasswordRecord.h"
#include "crypto/SecureWipe.h"
#include "platform/Exception.h"
#include "platform/LittleEndian.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/CompressedLayout.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/NameCompare.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

namespace {

// Owners of pages besides file records (which own by record number >= 0).
constexpr int32_t kOwnerNone = INT32_MIN;
// Negative, so they cannot collide with record numbers, and a test such as Owner >= 0 tells file
// pages from the rest. -1 is not among them; findings use it for "no record".
constexpr int32_t kOwnerHeader = -2;
constexpr int32_t kOwnerSpaceMaps = -3;
constexpr int32_t kOwnerDirectory = -4;

// Map pages sit at fixed numbers: PFS page k at 1 + k * pages per PFS page,
// GAM page m at 2 + m * pages per GAM page, its SGAM page right after it.

constexpr int32_t kProgressEveryPages = 64;
// Codec output for one block never legitimately comes near this multiple of
// the block size; a larger stored size is damage, not data.
constexpr int64_t kMaxPayloadSlack = 65536;

// Conflict leaves the page with its first owner, and callers still go on to read it; only
// OutOfRange means the number cannot be used. AlreadyMine means that one owner reached the same
// page twice.
enum class TClaim { Claimed, AlreadyMine, Conflict, OutOfRange };

std::string PageErrorText(int32_t Code) {
  switch (static_cast<TResultCode>(Code)) {
    case TResultCode::HeaderRead: return "its page header cannot be read";
    case TResultCode::DataRead: return "its data cannot be read in full";
    case TResultCode::Checksum: return "data checksum mismatch";
    case TResultCode::Decipher: return "its data cannot be deciphered";
    default: return "read error " + std::to_string(Code);
  }
}

// Bits count from the lowest bit of each byte: I = 10 is bit 2 of byte 1. An index outside the map
// reads as unset, which a PFS lookup takes as in use and a GAM lookup as not wholly free.
bool GetBit(const std::vector<uint8_t>& Map, int64_t I) {
  if (I < 0 || static_cast<uint64_t>(I / 8) >= Map.size()) return false;
  return (Map[static_cast<size_t>(I / 8)] >> (I % 8)) & 1;
}

// The stored bytes of one file, read through its data page list with the
// key its pages were written with (the container key; no file password).
class TStoredFileReader {
 public:
  // Pfm and Pages are kept by reference, so both must outlive the reader. The page record points
  // into FData, whose size must not change afterwards, or pData would dangle.
  TStoredFileReader(TPageFileManager& Pfm, const std::vector<int32_t>& Pages, int64_t Size)
      : FPfm(Pfm), FPages(Pages), FSize(Size), FData(static_cast<size_t>(Pfm.PageDataSize())) {
    FPage.pData = FData.data();
  }

  // False when the range lies outside the file or a page cannot be read.
  bool Read(int64_t Offset, uint8_t* Out, int64_t Count) {
    // Count is compared with FSize - Offset rather than added to Offset, so a huge Count cannot
    // overflow the test.
    if (Offset < 0 || Count < 0 || Offset > FSize || Count > FSize - Offset) return false;
    const int64_t PageDataSize = FPfm.PageDataSize();
    while (Count > 0) {
      // The range is copied page by page. With 8000 data bytes per page, 100 bytes at offset 7950
      // take 50 bytes from list entry 0 and 50 from entry 1. If the second page fails, the result
      // is false although the first 50 bytes are already in Out.
      const int64_t Index = Offset / PageDataSize;
      if (static_cast<uint64_t>(Index) >= FPages.size()) return false;
      if (Index != FCached && !Load(Index)) return false;
      const int64_t InPage = Offset % PageDataSize;
      const int64_t Chunk = std::min(Count, PageDataSize - InPage);
      std::memcpy(Out, FData.data() + InPage, static_cast<size_t>(Chunk));
      Out += Chunk;
      Offset += Chunk;
      Count -= Chunk;
    }
    return true;
  }

 private:
  bool Load(int64_t Index) {
    // The cache is marked empty before the read, because a failed read may leave FData partly
    // overwritten and a later Read must not take it for the old page.
    FCached = -1;
    try {
      if (!FPfm.ReadPage(FPage, FPages[static_cast<size_t>(Index)], FPfm.PageDataSize())) return false;
    } catch (const Exception&) {
      return false;
    }
    FCached = Index;
    return true;
  }

  TPageFileManager& FPfm;
  const std::vector<int32_t>& FPages;
  int64_t FSize;
  std::vector<uint8_t> FData;
  TPageRecord FPage;
  int64_t FCached = -1;
};

class TChecker {
 public:
  TChecker(const std::string& FileName, const std::string& Password, const TCheckProgressEvent& OnProgress)
      : FOnProgress(OnProgress) {
    FPfm = std::make_unique<TPageFileManager>(FileName, kModeReadOnly, Password, "", "", 0);
    const TContainerHeader& H = FPfm->Header();
    // Key serves only the VerifyPassword call and is wiped before a refusal is raised, so it
    // survives neither outcome. A wrong password ends the check with an exception, not with a
    // finding.
    std::string Key;
    const bool Refused = H.Encrypted != 0 && !VerifyPassword(H.PasswordRecord, Password, Key);
    WipeString(Key);
    if (Refused) RaiseText(std::string(kCheckInvalidPassword) + QuotedText(FileName));
    if (H.Encrypted != 0) FKeyHold = std::make_unique<TPageKeyHold>(FPfm->PageKey());
  }

  // Call it once: the report is moved out at the end, and the owner table and flags keep the state
  // of the run. Maps and directory claim before the files, so when a file lists one of their
  // pages, the finding goes to the file.
  TCheckReport Run() {
    SetUpGeometry();
    // Starts as one read of each host page; AddBlockBytesToTotal adds the second reading for block
    // checks once the records are known.
    FProgress.Total = FHostPages * FPageSize;
    CheckHeaderCounts();
    if (FMapsUsable) LoadSpaceMaps();
    LoadDirectory();
    CheckRecords();
    AddBlockBytesToTotal();
    for (size_t R = 0; R < FRecords.size(); ++R) {
      const TDirRecord& Rec = FRecords[R];
      if (Rec.Deleted != 0) continue;
      if (Rec.IsDirectory != 0) {
        ++FReport.Stats.Folders;
      } else {
        ++FReport.Stats.Files;
        CheckFile(static_cast<int32_t>(R));
      }
    }
    CompareOwnersWithMaps();
    Report("", true);
    return std::move(FReport);
  }

 private:
  // ---- Findings and progress ----

  void Find(TCheckArea Area, int32_t PageNo, int32_t RecordNo, std::string Text) {
    TCheckFinding F;
    F.Area = Area;
    F.PageNo = PageNo;
    F.RecordNo = RecordNo;
    // Callers without a record pass -1, which leaves Path empty, and FormatFinding then omits it.
    if (RecordNo >= 0) F.Path = PathOf(RecordNo);
    F.Text = std::move(Text);
    FReport.Findings.push_back(std::move(F));
  }

  // An empty Name keeps the last one shown. An unforced report waits until Count has run
  // kProgressEveryPages times, so the callback does not run for each page; a forced report
  // restarts that count too.
  void Report(const std::string& Name, bool Force = false) {
    if (!Name.empty()) FProgress.Name = Name;
    if (FOnProgress && (Force || FReadsSinceReport >= kProgressEveryPages)) {
      FReadsSinceReport = 0;
      FOnProgress(FProgress);
    }
  }

  void Count(int64_t Bytes) {
    FProgress.Done += Bytes;
    FReport.Stats.BytesChecked += Bytes;
    ++FReadsSinceReport;
    Report("");
  }

  // ---- Geometry ----

  void SetUpGeometry() {
    const TContainerHeader& H = FPfm->Header();
    FPageSize = H.PageSize;
    FPageDataSize = FPfm->PageDataSize();
    FPPE = H.ExtentPageCount;
    FFirst = H.FirstExtentPageNo;
    FPageCount = H.PageCount;
    FReport.Stats.PageCount = FPageCount;
    // Rounded up, so a partly present last page still counts: 10000 bytes with 4096-byte pages
    // give 14095 / 4096 = 3. If reading such a page fails, ReadChecked reports it.
    FHostPages = (FPfm->FileSize() + FPageSize - 1) / FPageSize;
    // The smaller of the claimed and the real page count bounds both the page numbers that Claim
    // accepts and the size of FOwner, so a damaged PageCount cannot inflate the table. One slot is
    // kept in any case, because page 0 is entered right below.
    FLimit = std::min<int64_t>(FPageCount, FHostPages);
    FOwner.assign(static_cast<size_t>(std::max<int64_t>(FLimit, 1)), kOwnerNone);
    FOwner[0] = kOwnerHeader;

    FGeometry = SpaceMapGeometry(FPageDataSize, FPPE, FFirst, FPageCount);
    FPFSPageBytes = FGeometry.PFSPageBytes;
    FExtentsPerPFSPage = FGeometry.ExtentsPerPFSPage;
    FGAMPageBytes = FGeometry.GAMPageBytes;
    FExtentsPerGAMPage = FGeometry.ExtentsPerGAMPage;
    FExtentCount = FGeometry.ExtentCount;
    // Only whole records count; bytes left over at the end of a directory page are not used. A map
    // entry is a 32-bit page number, so 8000 data bytes hold 2000 entries.
    FRecordsPerPage = FPageDataSize / static_cast<int32_t>(kDirRecordSize);
    FEntriesPerMapPage = FPageDataSize / 4;
  }

  void CheckHeaderCounts() {
    const TContainerHeader& H = FPfm->Header();
    if (!FGeometry.Valid()) {
      Find(TCheckArea::Header, -1, -1,
           "extents of " + std::to_string(FPPE) + " pages are too large for a map page");
      // Without a valid geometry the map pages cannot be located, so Run skips loading them and
      // CompareOwnersWithMaps returns at once. Directory and files are still checked.
      FMapsUsable = false;
      return;
    }
    if (FFirst != 1)
      FReport.Notes.push_back("FirstExtentPageNo is " + std::to_string(FFirst) +
                              ": pages below it belong to no extent, and the map pages lie relative to it");
    // The products are made in 64 bits, as a damaged count could overflow 32. Only too few map
    // pages are a finding: 2 pages of 1000 extents each cannot cover 2001 extents, while a surplus
    // is accepted.
    if (static_cast<int64_t>(H.PFSPageCount) * FExtentsPerPFSPage < FExtentCount)
      Find(TCheckArea::Header, -1, -1,
           "PFSPageCount " + std::to_string(H.PFSPageCount) + " cannot cover " + std::to_string(FExtentCount) +
               " extents");
    if (static_cast<int64_t>(H.GAMPageCount) * FExtentsPerGAMPage < FExtentCount)
      Find(TCheckArea::Header, -1, -1,
           "GAMPageCount " + std::to_string(H.GAMPageCount) + " cannot cover " + std::to_string(FExtentCount) +
               " extents");
  }

  // ---- Pages ----

  std::string OwnerName(int32_t Owner) {
    switch (Owner) {
      case kOwnerHeader: return "the container header";
      case kOwnerSpaceMaps: return "the space maps";
      case kOwnerDirectory: return "the directory";
      default: return "file " + PathOf(Owner);
    }
  }

  TClaim Claim(int64_t PageNo, int32_t Owner, TCheckArea Area, int32_t RecordNo, const std::string& What) {
    // A number that does not fit the finding's 32-bit field is shown there as -1; the text still
    // carries it in full.
    const int32_t Shown = PageNo > INT32_MAX || PageNo < INT32_MIN ? -1 : static_cast<int32_t>(PageNo);
    if (PageNo < 1) {
      Find(Area, Shown, RecordNo, What + " page number " + std::to_string(PageNo) + " is not a page");
      // A reference that cannot be followed may hide the real owner of some page, so from now on
      // an unowned page can no longer be called leaked.
      FOwnershipComplete = false;
      return TClaim::OutOfRange;
    }
    if (PageNo >= FLimit) {
      Find(Area, Shown, RecordNo,
           What + " page " + std::to_string(PageNo) +
               (PageNo >= FPageCount ? " lies beyond PageCount " + std::to_string(FPageCount)
                                     : " lies beyond the end of the container file"));
      FOwnershipComplete = false;
      return TClaim::OutOfRange;
    }
    int32_t& Slot = FOwner[static_cast<size_t>(PageNo)];
    if (Slot == Owner) return TClaim::AlreadyMine;
    // The slot keeps its first owner. The finding goes to the later claimant and names the earlier
    // one, and the page stays counted once in OwnedPages.
    if (Slot != kOwnerNone) {
      Find(Area, Shown, RecordNo,
           What + " page " + std::to_string(PageNo) + " is also used by " + OwnerName(Slot));
      return TClaim::Conflict;
    }
    Slot = Owner;
    ++FReport.Stats.OwnedPages;
    return TClaim::Claimed;
  }

  // Reads and verifies one page; a failure becomes a finding.
  bool ReadChecked(TPageRecord& Page, int32_t PageNo, int32_t DataSize, bool NoDecipher, uint8_t PageType,
                   TCheckArea Area, int32_t RecordNo, const std::string& What) {
    bool Ok = false;
    std::string Why;
    // A false result and a raised Exception both end as one finding, so a bad page does not stop
    // the run. LastError is asked right after the failed read, before another read can replace it.
    try {
      Ok = FPfm->ReadPage(Page, PageNo, DataSize, {}, NoDecipher);
      if (!Ok) Why = PageErrorText(FPfm->LastError());
    } catch (const Exception& E) {
      Why = E.what();
    }
    ++FReport.Stats.PagesRead;
    Count(FPageSize);
    if (!Ok) {
      Find(Area, PageNo, RecordNo, What + " page " + std::to_string(PageNo) + ": " + Why);
      return false;
    }
    // A wrong page type is reported but the result is still true: the page could be read, and
    // callers go on to use its content.
    if (Page.PageType != PageType)
      Find(Area, PageNo, RecordNo,
           What + " page " + std::to_string(PageNo) + " has page type " + std::to_string(Page.PageType) +
               ", expected " + std::to_string(PageType));
    return true;
  }

  // ---- Space maps ----

  void LoadSpaceMaps() {
    Report("space maps", true);
    const TContainerHeader& H = FPfm->Header();
    TPageRecord Page;
    // Sized by the smaller of the header's count and FLimit, so a damaged count cannot ask for
    // more map pages than the container has pages.
    FPFSMap.assign(static_cast<size_t>(std::min<int64_t>(H.PFSPageCount, FLimit)) * FPFSPageBytes, 0);
    for (int32_t K = 0; K < H.PFSPageCount; ++K) {
      // Map pages lie relative to the first extent, as the free-space manager places them.
      const int64_t N = FGeometry.PFSPageNo(K);
      if (Claim(N, kOwnerSpaceMaps, TCheckArea::SpaceMaps, -1, "PFS") == TClaim::OutOfRange) break;
      Page.pData = FPFSMap.data() + static_cast<size_t>(K) * FPFSPageBytes;
      // An entry is added for a failed read too. Index K thus stays the number of the PFS page,
      // and PageInUse can answer "not known" for that page alone.
      FPFSLoaded.push_back(ReadChecked(Page, static_cast<int32_t>(N), static_cast<int32_t>(FPFSPageBytes), true,
                                       kPageTypePFS, TCheckArea::SpaceMaps, -1, "PFS"));
    }
    const size_t GAMBytes = static_cast<size_t>(std::min<int64_t>(H.GAMPageCount, FLimit)) * FGAMPageBytes;
    FGAMMap.assign(GAMBytes, 0);
    FSGAMMap.assign(GAMBytes, 0);
    for (int32_t M = 0; M < H.GAMPageCount; ++M) {
      const int64_t N = FGeometry.GAMPageNo(M);
      if (Claim(N, kOwnerSpaceMaps, TCheckArea::SpaceMaps, -1, "GAM") == TClaim::OutOfRange) break;
      if (Claim(N + 1, kOwnerSpaceMaps, TCheckArea::SpaceMaps, -1, "SGAM") == TClaim::OutOfRange) break;
      const size_t At = static_cast<size_t>(M) * FGAMPageBytes;
      Page.pData = FGAMMap.data() + At;
      bool Ok = ReadChecked(Page, static_cast<int32_t>(N), static_cast<int32_t>(FGAMPageBytes), true, kPageTypeGAM,
                            TCheckArea::SpaceMaps, -1, "GAM");
      Page.pData = FSGAMMap.data() + At;
      // The SGAM read stands left of && so that it runs, and reports its own fault, even when the
      // GAM page failed. The pair counts as loaded only when both were read, since the extent
      // check needs both maps.
      Ok = ReadChecked(Page, static_cast<int32_t>(N + 1), static_cast<int32_t>(FGAMPageBytes), true,
                       kPageTypeSGAM, TCheckArea::SpaceMaps, -1, "SGAM") && Ok;
      FGAMLoaded.push_back(Ok);
    }
  }

  // ---- Directory ----

  void LoadDirectory() {
    Report("directory", true);
    const TContainerHeader& H = FPfm->Header();
    const int32_t PageBytes = FRecordsPerPage * static_cast<int32_t>(kDirRecordSize);
    std::vector<uint8_t> Data(static_cast<size_t>(std::max(PageBytes, 0)));
    TPageRecord Page;
    Page.pData = Data.data();
    int64_t N = H.FirstDIRPageNo;
    for (int32_t I = 0; I < H.DIRPageCount; ++I) {
      // A conflict does not end the walk: the page is still read as a directory page. DIRPageCount
      // bounds the steps even if the chain runs in a circle through pages that others own.
      const TClaim C = Claim(N, kOwnerDirectory, TCheckArea::Directory, -1, "directory");
      if (C == TClaim::OutOfRange) break;
      if (C == TClaim::AlreadyMine) {
        Find(TCheckArea::Directory, static_cast<int32_t>(N), -1,
             "directory chain loops back to page " + std::to_string(N));
        FOwnershipComplete = false;
        break;
      }
      if (!ReadChecked(Page, static_cast<int32_t>(N), PageBytes, false, kPageTypeDirectory, TCheckArea::Directory,
                       -1, "directory")) {
        FOwnershipComplete = false;
        break;
      }
      // Records are kept in chain order, deleted ones included, because ParentID and FOwner refer
      // to them by position. With 10 records per page, slot 3 of the third page is record 23.
      for (int32_t S = 0; S < FRecordsPerPage && static_cast<int32_t>(FRecords.size()) < H.DIRItemCount; ++S) {
        TDirRecord R;
        DecodeDirRecord(std::span<const uint8_t>(Data).subspan(static_cast<size_t>(S) * kDirRecordSize), R);
        FRecords.push_back(R);
      }
      N = Page.NextPageNo;
    }
    // The missing records might own pages that now look unowned, so leaks can no longer be told.
    if (static_cast<int32_t>(FRecords.size()) < H.DIRItemCount) {
      Find(TCheckArea::Directory, -1, -1,
           "only " + std::to_string(FRecords.size()) + " of " + std::to_string(H.DIRItemCount) +
               " directory records could be read");
      FOwnershipComplete = false;
    }
  }

  bool IsLiveFolder(int32_t R) const {
    return R >= 0 && static_cast<size_t>(R) < FRecords.size() && FRecords[static_cast<size_t>(R)].Deleted == 0 &&
           FRecords[static_cast<size_t>(R)].IsDirectory != 0;
  }

  std::string PathOf(int32_t R) {
    // Builds the path from the record upwards, putting each parent's name in front, and caches
    // only the finished path. A number outside the records gives a bare backslash, and a record
    // that is its own parent ends the walk with its own name.
    if (R < 0 || static_cast<size_t>(R) >= FRecords.size()) return "\\";
    auto Cached = FPaths.find(R);
    if (Cached != FPaths.end()) return Cached->second;
    std::string Path;
    int32_t N = R;
    // A damaged parent chain may loop: stop after as many steps as there are records.
    for (size_t Steps = 0; N >= 0 && static_cast<size_t>(N) < FRecords.size() && Steps <= FRecords.size();
         ++Steps) {
      const TDirRecord& Rec = FRecords[static_cast<size_t>(N)];
      Path = "\\" + std::string(RecordName(Rec)) + Path;
      if (Rec.ParentID == N) break;
      N = Rec.ParentID;
    }
    FPaths.emplace(R, Path);
    return Path;
  }

  void CheckRecords() {
    std::map<int32_t, std::vector<int32_t>> Children;
    const int32_t Total = static_cast<int32_t>(FRecords.size());
    for (int32_t R = 0; R < Total; ++R) {
      const TDirRecord& Rec = FRecords[static_cast<size_t>(R)];
      if (Rec.Deleted != 0) continue;
      if (RecordName(Rec).empty()) Find(TCheckArea::Directory, -1, R, "record has an empty name");
      if (Rec.ParentID != -1 && !IsLiveFolder(Rec.ParentID)) {
        Find(TCheckArea::Directory, -1, R, "parent record " + std::to_string(Rec.ParentID) + " is not a folder");
      } else {
        // Walk up: a live chain ends at the root within Count steps.
        int32_t N = Rec.ParentID;
        // A sound chain passes a live folder at most once, so more than Total steps prove a loop.
        // Records below a loop are reported as well as those in it. A chain that stops at a
        // deleted or missing parent is not reported here, since the record naming that parent gets
        // its own finding.
        int32_t Steps = 0;
        while (N != -1 && IsLiveFolder(N) && Steps <= Total) {
          N = FRecords[static_cast<size_t>(N)].ParentID;
          ++Steps;
        }
        if (Steps > Total) Find(TCheckArea::Directory, -1, R, "parent chain loops");
      }
      if (Rec.IsDirectory != 0 && Rec.FirstMapPageNo != -1)
        Find(TCheckArea::Directory, -1, R, "folder has a page map at page " + std::to_string(Rec.FirstMapPageNo));
      if (Rec.IsDirectory == 0 && Rec.Size < 0)
        Find(TCheckArea::Directory, -1, R, "negative size " + std::to_string(Rec.Size));
      Children[Rec.ParentID].push_back(R);
    }
    for (auto& [Parent, List] : Children) {
      std::sort(List.begin(), List.end(), [&](int32_t A, int32_t B) {
        const int32_t C = CompareNames(RecordName(FRecords[static_cast<size_t>(A)]),
                                       RecordName(FRecords[static_cast<size_t>(B)]));
        // Equal names are ordered by record number, which puts duplicates side by side in a fixed
        // order: records 4, 7 and 9 sharing a name give one finding for 7 that names 4 and one for
        // 9 that names 7.
        return C != 0 ? C < 0 : A < B;
      });
      for (size_t I = 1; I < List.size(); ++I) {
        const TDirRecord& A = FRecords[static_cast<size_t>(List[I - 1])];
        const TDirRecord& B = FRecords[static_cast<size_t>(List[I])];
        if (CompareNames(RecordName(A), RecordName(B)) == 0)
          Find(TCheckArea::Directory, -1, List[I],
               "name is also used by record " + std::to_string(List[I - 1]) + " in the same folder");
      }
    }
  }

  // ---- Files ----

  bool WantsBlockCheck(const TDirRecord& Rec) const {
    // CheckFile and AddBlockBytesToTotal both ask this, so the progress total covers the same
    // files that may have their blocks read. Files with their own password are left out because
    // the reader has only the container's key.
    return Rec.Deleted == 0 && Rec.IsDirectory == 0 && Rec.HasPassword == 0 && Rec.FirstMapPageNo != -1 &&
           Rec.Size >= kAacsHeaderSize;
  }

  void AddBlockBytesToTotal() {
    // Size is capped at the container's length, so a damaged size cannot inflate the total. The
    // sum is an estimate: pass-through files are included here but have no blocks to read later.
    for (const TDirRecord& Rec : FRecords)
      if (WantsBlockCheck(Rec)) FProgress.Total += std::min<int64_t>(Rec.Size, FHostPages * FPageSize);
  }

  void CheckFile(int32_t R) {
    const TDirRecord& Rec = FRecords[static_cast<size_t>(R)];
    const std::string Path = PathOf(R);
    Report(Path, true);
    // CheckRecords has already reported the negative size, and no page count can be derived from
    // it.
    if (Rec.Size < 0) return;
    if (Rec.FirstMapPageNo == -1) {
      if (Rec.Size != 0)
        Find(TCheckArea::PageMap, -1, R, "file of " + std::to_string(Rec.Size) + " bytes has no page map");
      return;
    }
    // Division and remainder round up without adding to Size, which could overflow for a damaged
    // value near the 64-bit limit. With 8000 data bytes per page, 20000 bytes need 2 + 1 = 3 data
    // pages.
    const int64_t Needed = Rec.Size / FPageDataSize + (Rec.Size % FPageDataSize > 0 ? 1 : 0);
    // At least one map page is expected, because a file of size 0 may still name a first map page.
    // Needed is then 0 and no entries are taken from it, but the page is claimed and read.
    const int64_t MapPages = std::max<int64_t>(1, (Needed + FEntriesPerMapPage - 1) / FEntriesPerMapPage);
    std::vector<int32_t> DataPages;
    std::vector<uint8_t> Data(static_cast<size_t>(FPageDataSize));
    TPageRecord Page;
    Page.pData = Data.data();
    bool Whole = true;
    int64_t P = Rec.FirstMapPageNo;
    // Pages of the chain seen so far: a chain through pages that others own
    // could otherwise run in a circle without ever meeting its own pages.
    std::set<int64_t> Visited;
    for (int64_t J = 0; J < MapPages; ++J) {
      const TClaim C = Claim(P, R, TCheckArea::PageMap, R, "page-map");
      if (C == TClaim::OutOfRange) {
        Whole = false;
        break;
      }
      if (C == TClaim::AlreadyMine || !Visited.insert(P).second) {
        Find(TCheckArea::PageMap, static_cast<int32_t>(P), R, "page-map chain loops back to page " + std::to_string(P));
        Whole = false;
        break;
      }
      if (!ReadChecked(Page, static_cast<int32_t>(P), FPageDataSize, true, kPageTypePageMap, TCheckArea::PageMap, R,
                       "page-map")) {
        Whole = false;
        break;
      }
      // Entries past the needed count are ignored: with 2000 entries per map page, 2500 data pages
      // take 2000 from the first map page and 500 from the second.
      const int64_t Take = std::min<int64_t>(FEntriesPerMapPage, Needed - static_cast<int64_t>(DataPages.size()));
      for (int64_t E = 0; E < Take; ++E)
        DataPages.push_back(static_cast<int32_t>(GetLE32(Data.data() + E * 4)));
      if (J + 1 < MapPages) {
        if (Page.NextPageNo == -1) {
          Find(TCheckArea::PageMap, static_cast<int32_t>(P), R,
               "page-map chain ends after " + std::to_string(J + 1) + " pages; the file's size needs " +
                   std::to_string(MapPages));
          Whole = false;
          break;
        }
        P = Page.NextPageNo;
      }
    }
    // A broken chain leaves data pages unknown, so leaks cannot be told. Below, Whole only decides
    // about the block check; an unreadable data page does not clear FOwnershipComplete, because
    // its owner is known all the same.
    if (!Whole) FOwnershipComplete = false;

    for (int32_t D : DataPages) {
      const TClaim C = Claim(D, R, TCheckArea::Data, R, "data");
      if (C == TClaim::OutOfRange) {
        Whole = false;
        continue;
      }
      // A repeated page is not read again and does not clear Whole, so the blocks are still
      // checked through the list as stored.
      if (C == TClaim::AlreadyMine) {
        Find(TCheckArea::Data, D, R, "data page " + std::to_string(D) + " is listed twice in the page map");
        continue;
      }
      // This pass reads the pages without deciphering them. CheckBlocks reads them a second time
      // through TStoredFileReader, which does not ask for that and so gets the bytes it can
      // decode.
      if (!ReadChecked(Page, D, FPageDataSize, true, kPageTypeUserData, TCheckArea::Data, R, "data")) Whole = false;
    }
    if (!WantsBlockCheck(Rec)) {
      if (Rec.HasPassword != 0 && Rec.Size >= kAacsHeaderSize)
        FReport.Notes.push_back(Path + ": has its own password; its compressed blocks were not checked");
      return;
    }
    if (Whole) CheckBlocks(R, DataPages);
  }

  void CheckBlocks(int32_t R, const std::vector<int32_t>& DataPages) {
    const TDirRecord& Rec = FRecords[static_cast<size_t>(R)];
    TStoredFileReader Reader(*FPfm, DataPages, Rec.Size);
    uint8_t Header[kAacsHeaderSize];
    if (!Reader.Read(0, Header, kAacsHeaderSize)) {
      Find(TCheckArea::Blocks, -1, R, "file header cannot be read");
      return;
    }
    // Without the signature the file is a pass-through, and its content follows no layout that
    // could be checked.
    if (!HasAacsSignature(Header, Rec.Size)) return;
    const TAacsHeader Head = DecodeAacsHeader(Header);
    const int32_t BlockSize = Head.BlockSize;
    const int32_t BlockCount = Head.BlockCount;
    const uint8_t Method = Head.CompressionMethod;
    const int32_t ExtraSize = Head.ExtraSize;
    // Method 0 behind the signature is read back as stored bytes: nothing to decode.
    if (Method == kMethodStored) return;
    ++FReport.Stats.CompressedFiles;
    if (Method >= kMethodCount) {
      Find(TCheckArea::Blocks, -1, R, "unknown compression method " + std::to_string(Method));
      return;
    }
    switch (ValidateAacsHeader(Head, Rec.Size)) {
      case TAacsHeaderFault::BlockSize:
        Find(TCheckArea::Blocks, -1, R, "invalid block size " + std::to_string(BlockSize));
        return;
      case TAacsHeaderFault::BlockCount:
        Find(TCheckArea::Blocks, -1, R, "invalid block count " + std::to_string(BlockCount));
        return;
      case TAacsHeaderFault::ExtraSize:
        Find(TCheckArea::Blocks, -1, R, "invalid extra size " + std::to_string(ExtraSize));
        return;
      case TAacsHeaderFault::None:
        break;
    }
    // First the chain of block headers, as opening walks it: a count that
    // runs past the stored bytes is cut there.
    struct TBlock {
      int64_t Offset;
      int32_t CompressedSize;
      int32_t UncompressedSize;
      uint32_t Checksum;
      int64_t NextOffset;
    };
    const int64_t First = kAacsHeaderSize + static_cast<int64_t>(ExtraSize);
    const auto ReadBlockHeader = [&](int64_t At, TBlock& B) {
      uint8_t Bh[kBlockHeaderSize];
      // A header that lies only partly inside the file counts as missing, and B then keeps its old
      // values.
      if (At > Rec.Size - kBlockHeaderSize || !Reader.Read(At, Bh, kBlockHeaderSize)) return false;
      const TBlockHeader H = DecodeBlockHeader(Bh);
      B = {At, H.CompressedSize, H.UncompressedSize, H.Checksum, H.NextOffset};
      return true;
    };
    // Headers move forward through the file, so the walk ends within Size / 16 steps.
    int32_t Found = 0;
    TBlock B{};
    for (int64_t At = First; Found < BlockCount; At = B.NextOffset) {
      if (!ReadBlockHeader(At, B)) {
        Find(TCheckArea::Blocks, -1, R,
             "holds only " + std::to_string(Found) + " of " + std::to_string(BlockCount) + " blocks");
        break;
      }
      ++Found;
      // The next offset is judged only when another block is expected, so the last block's is
      // ignored. It must lie past header and payload: a block at 128 with 1000 payload bytes needs
      // at least 128 + 16 + 1000 = 1144. A negative size counts as 0, which keeps each step at 16
      // bytes or more and so the walk finite.
      if (Found < BlockCount && B.NextOffset < At + kBlockHeaderSize + std::max(B.CompressedSize, 0)) {
        Find(TCheckArea::Blocks, -1, R,
             "block " + std::to_string(Found) + " overlaps block " + std::to_string(Found - 1));
        return;
      }
    }
    // Bounds the payload buffer before it is allocated: for blocks of 1048576 bytes the limit is
    // 2097152 + 65536 = 2162688.
    const int64_t MaxPayload = 2 * static_cast<int64_t>(BlockSize) + kMaxPayloadSlack;
    std::vector<uint8_t> Payload;
    std::vector<uint8_t> Out;
    int64_t At = First;
    for (int32_t K = 0; K < Found; ++K, At = B.NextOffset) {
      ReadBlockHeader(At, B);
      const std::string Block = "block " + std::to_string(K);
      const int64_t PayloadAt = B.Offset + kBlockHeaderSize;
      if (B.CompressedSize <= 0 || B.CompressedSize > MaxPayload || B.CompressedSize > Rec.Size - PayloadAt) {
        Find(TCheckArea::Blocks, -1, R, Block + ": invalid compressed size " + std::to_string(B.CompressedSize));
        return;
      }
      // This is the last block found, not the last one the header counts, so where the chain was
      // cut short its final block may also hold less than BlockSize.
      const bool Last = K + 1 == Found;
      if (B.UncompressedSize <= 0 || B.UncompressedSize > BlockSize || (!Last && B.UncompressedSize != BlockSize)) {
        Find(TCheckArea::Blocks, -1, R,
             Block + ": holds " + std::to_string(B.UncompressedSize) + " bytes, block size " +
                 std::to_string(BlockSize));
        return;
      }
      Payload.resize(static_cast<size_t>(B.CompressedSize));
      if (!Reader.Read(PayloadAt, Payload.data(), B.CompressedSize)) {
        Find(TCheckArea::Blocks, -1, R, Block + ": payload cannot be read");
        return;
      }
      Count(B.CompressedSize);
      ++FReport.Stats.BlocksChecked;
      // Goes in as the expected size and comes back as the decoded one; with 500 expected, 501 is
      // reported as more than 500. Unlike the size faults above, the faults found here do not
      // return, so later blocks are still checked. The checksum is compared only when the length
      // is right.
      int32_t Produced = B.UncompressedSize;
      if (!DecompressBuffer(Payload.data(), B.CompressedSize, Out, Method, Produced)) {
        Find(TCheckArea::Blocks, -1, R, Block + ": cannot be decompressed");
      } else if (Produced != B.UncompressedSize) {
        // A longer stream is cut at one byte past the expected size.
        Find(TCheckArea::Blocks, -1, R,
             Block + (Produced > B.UncompressedSize ? ": decompresses to more than " : ": decompresses to ") +
                 std::to_string(Produced > B.UncompressedSize ? B.UncompressedSize : Produced) + " bytes, expected " +
                 std::to_string(B.UncompressedSize));
      } else if (ComputeChecksum(Out.data(), Produced, kChecksumCrc16) != B.Checksum) {
        Find(TCheckArea::Blocks, -1, R, Block + ": CRC mismatch");
      }
    }
  }

  // ---- Ownership against the maps ----

  // -1: not known (its PFS page could not be read); 1 in use; 0 free.
  int PageInUse(int64_t Index) const {
    // Index counts from the first extent's page, not from page 0: callers subtract FFirst before
    // asking.
    const int64_t K = Index / FGeometry.PagesPerPFSPage();
    if (K >= static_cast<int64_t>(FPFSLoaded.size())) {
      // Beyond the pages loaded: free by definition when beyond PFSPageCount.
      return K >= FPfm->Header().PFSPageCount ? 0 : -1;
    }
    if (!FPFSLoaded[static_cast<size_t>(K)]) return -1;
    // A set PFS bit means the page is free, hence the inverted result.
    return GetBit(FPFSMap, Index) ? 0 : 1;
  }

  void CompareOwnersWithMaps() {
    if (!FMapsUsable) return;
    Report("space maps", true);
    int32_t Leaks = 0;
    for (int64_t PageNo = FFirst; PageNo < FLimit; ++PageNo) {
      const int Used = PageInUse(PageNo - FFirst);
      if (Used < 0) continue;
      const int32_t Owner = FOwner[static_cast<size_t>(PageNo)];
      if (Used == 1) ++FReport.Stats.UsedPages;
      if (Owner != kOwnerNone && Used == 0) {
        // A file owner is passed on as the record number, so the finding carries its path. Pages
        // of the directory and of the maps have no record and are listed under space maps.
        Find(Owner >= 0 ? TCheckArea::Data : TCheckArea::SpaceMaps, static_cast<int32_t>(PageNo),
             Owner >= 0 ? Owner : -1, "page " + std::to_string(PageNo) + " is in use by " + OwnerName(Owner) +
                                          " but marked free");
      } else if (Owner == kOwnerNone && Used == 1) {
        // Counted even when ownership is incomplete, so the note below can give the number. Pages
        // are listed one by one only when no part was lost, as a page owned by an unread part
        // would otherwise pass for a leak.
        ++Leaks;
        if (FOwnershipComplete)
          Find(TCheckArea::SpaceMaps, static_cast<int32_t>(PageNo), -1,
               "page " + std::to_string(PageNo) + " is marked in use but nothing owns it (leaked)");
      }
    }
    // PFS bits of pages the file does not hold must read free.
    const int64_t Bits = static_cast<int64_t>(FPFSMap.size()) * 8;
    for (int64_t Index = std::max<int64_t>(FLimit - FFirst, 0); Index < Bits; ++Index) {
      if (PageInUse(Index) == 1)
        Find(TCheckArea::SpaceMaps, -1, -1,
             "page " + std::to_string(Index + FFirst) + " is marked in use but lies beyond the end of the container");
    }
    if (FOwnershipComplete)
      FReport.Stats.LeakedPages = Leaks;
    else if (Leaks > 0)
      FReport.Notes.push_back(std::to_string(Leaks) +
                              " pages are marked in use without a known owner; leaks are not reported because "
                              "parts of the directory or of page maps could not be read");

    // GAM: an extent marked wholly free holds no page in use and is not shared.
    const int64_t Extents = std::min<int64_t>(FExtentCount, (FLimit - FFirst + FPPE - 1) / FPPE);
    // Extents is rounded up so that a last extent only partly in the file is checked too: FLimit
    // 21, FFirst 1 and 8 pages per extent give (20 + 7) / 8 = 3.
    for (int64_t E = 0; E < Extents; ++E) {
      const int64_t M = E / FExtentsPerGAMPage;
      if (M >= static_cast<int64_t>(FGAMLoaded.size()) || !FGAMLoaded[static_cast<size_t>(M)]) continue;
      if (!GetBit(FGAMMap, E)) continue;
      if (GetBit(FSGAMMap, E)) {
        Find(TCheckArea::SpaceMaps, -1, -1, "extent " + std::to_string(E) + " is marked both wholly free and shared");
        continue;
      }
      for (int64_t I = 0; I < FPPE; ++I) {
        const int64_t Index = E * FPPE + I;
        // Either a PFS mark or a known owner is enough, so the test still works where the PFS page
        // could not be read. The bound keeps the lookup inside FOwner for an extent that is only
        // partly present. The first such page ends the search, which gives one finding per extent.
        if (PageInUse(Index) == 1 ||
            (Index + FFirst < FLimit && FOwner[static_cast<size_t>(Index + FFirst)] != kOwnerNone)) {
          Find(TCheckArea::SpaceMaps, static_cast<int32_t>(Index + FFirst), -1,
               "extent " + std::to_string(E) + " is marked wholly free but page " + std::to_string(Index + FFirst) +
                   " is in use");
          break;
        }
      }
    }
  }

  TCheckProgressEvent FOnProgress;
  std::unique_ptr<TPageFileManager> FPfm;
  std::unique_ptr<TPageKeyHold> FKeyHold;  // every page is read with the container's key
  TCheckReport FReport;
  TCheckProgress FProgress;
  int32_t FReadsSinceReport = 0;

  int32_t FPageSize = 0;
  int32_t FPageDataSize = 0;
  int32_t FPPE = 1;
  int32_t FFirst = 1;
  int32_t FPageCount = 0;
  int64_t FHostPages = 0;
  int64_t FLimit = 0;  // pages below this exist both in PageCount and in the file
  TSpaceMapGeometry FGeometry;
  int64_t FPFSPageBytes = 0;
  int64_t FExtentsPerPFSPage = 0;
  int64_t FGAMPageBytes = 0;
  int64_t FExtentsPerGAMPage = 0;
  int64_t FExtentCount = 0;
  int32_t FRecordsPerPage = 0;
  int32_t FEntriesPerMapPage = 0;
  bool FMapsUsable = true;
  // Once cleared it stays so for the run, and unowned pages are then only counted in a note.
  bool FOwnershipComplete = true;

  std::vector<int32_t> FOwner;  // per page below FLimit
  std::vector<uint8_t> FPFSMap, FGAMMap, FSGAMMap;
  std::vector<bool> FPFSLoaded, FGAMLoaded;
  std::vector<TDirRecord> FRecords;
  std::map<int32_t, std::string> FPaths;
};

}  // namespace

// A refused password raises out of this call and gives no report; damage met during the run comes
// back as findings.
TCheckReport CheckContainer(const std::string& FileName, const std::string& Password,
                            const TCheckProgressEvent& OnProgress) {
  TChecker Checker(FileName, Password, OnProgress);
  return Checker.Run();
}

const char* CheckAreaName(TCheckArea Area) {
  switch (Area) {
    case TCheckArea::Header: return "header";
    case TCheckArea::SpaceMaps: return "space maps";
    case TCheckArea::Directory: return "directory";
    case TCheckArea::PageMap: return "page map";
    case TCheckArea::Data: return "data";
    case TCheckArea::Blocks: return "blocks";
  }
  // Reached only for a value outside the enumerators, since the switch covers the listed areas and
  // has no default.
  return "?";
}

// Gives a single line such as "blocks: \docs\a.txt: block 3: CRC mismatch"; without a path the
// middle part is dropped.
std::string FormatFinding(const TCheckFinding& Finding) {
  std::string Line = CheckAreaName(Finding.Area);
  Line += ": ";
  if (!Finding.Path.empty()) Line += Finding.Path + ": ";
  Line += Finding.Text;
  return Line;
}

}  // namespace sfs
