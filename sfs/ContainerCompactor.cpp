/*
 * Shrinks a container by filling its lowest free pages with the highest pages that may move, then
 * cutting off the tail. Run first works out which page belongs to whom, then builds a plan, copies
 * the raw pages and rewrites what names them through Dest, which depends on FMoves being filled
 * beforehand. The space maps, the header and the cut come last. Bit vectors count pages by index,
 * 0 being FirstExtentPageNo, while moves and links hold page numbers.
 */
#include "sfs/ContainerCompactor.h"

#include <algorithm>
#include <map>

#include "platform/Exception.h"
#include "platform/LittleEndian.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/DIRManager.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

namespace {

// A file's pages as its page map lists them.
struct TFilePages {
  // Index of the directory record, needed later to find the record's slot when its first map page
  // moves.
  int32_t Record = -1;
  std::vector<int32_t> MapPages;
  // In file order across the whole chain, so entry K is listed in MapPages[K / EntriesPerMap].
  std::vector<int32_t> DataPages;
};

}  // namespace

TContainerCompactor::TContainerCompactor(TPageFileManager& Pfm, TFreeSpaceManager& Fsm, TDIRManager& Dir)
    : FPfm(Pfm), FFsm(Fsm), FDir(Dir) {}

// The number is appended directly to Problem, so the text must lead up to it; it may also be a
// record number, as for a negative size.
void TContainerCompactor::Damaged(const std::string& Problem, int64_t PageNo) const {
  RaiseError(kCompactWhere, "the archive is damaged (" + Problem + std::to_string(PageNo) + "); run check.");
}

int64_t TContainerCompactor::Limit() const {
  const TContainerHeader& H = FPfm.Header();
  // The smaller bound wins: an extent that is only partly stored counts up to its last whole page,
  // and a store shorter than the header area gives 0.
  const int64_t Extents = static_cast<int64_t>(FFsm.ExtentCount()) * H.ExtentPageCount;
  const int64_t Stored = FPfm.FileSize() / H.PageSize - H.FirstExtentPageNo;
  return std::max<int64_t>(0, std::min(Extents, Stored));
}

bool TContainerCompactor::UsedPages(std::vector<bool>& Used) const {
  const TContainerHeader& H = FPfm.Header();
  const int64_t L = Limit();
  Used.assign(static_cast<size_t>(L), false);
  const std::vector<uint8_t>& PFS = FFsm.PFSMap();
  // PFS holds whole bytes, so its last bits may lie past PageCount and must not be read as pages.
  const int64_t Bits = std::min<int64_t>(static_cast<int64_t>(PFS.size()) * 8,
                                         static_cast<int64_t>(H.PageCount) - H.FirstExtentPageNo);
  for (int64_t I = 0; I < Bits; ++I) {
    // A set bit means the page is free. Map pages are skipped because they are never moved or
    // owned by a file.
    if (TFreeSpaceManager::GetBit(PFS, I) || FFsm.IsMapPage(static_cast<int32_t>(I + H.FirstExtentPageNo))) continue;
    if (I >= L) return false;
    Used[static_cast<size_t>(I)] = true;
  }
  return true;
}

// Works on its own copy of Used, simulating the moves. Example with First = 1, extents of 8 pages,
// a map page at index 0 and indexes 1, 2, 6 and 7 in use: 7 goes to 3 and 6 to 4, then the ends
// cross. Top is 4, one extent remains and NewSize is 6 pages.
TContainerCompactor::TPlan TContainerCompactor::MakePlan(std::vector<bool> Used, const std::vector<bool>& Fixed) const {
  const TContainerHeader& H = FPfm.Header();
  const int64_t L = static_cast<int64_t>(Used.size());
  const int32_t First = H.FirstExtentPageNo;
  auto IsMap = [&](int64_t I) { return FFsm.IsMapPage(static_cast<int32_t>(I + First)); };
  TPlan Plan;
  // The lowest free page takes the highest page that may move, until they meet.
  int64_t Lo = 0;
  int64_t Hi = L - 1;
  for (;;) {
    while (Lo < L && (Used[static_cast<size_t>(Lo)] || IsMap(Lo))) ++Lo;
    while (Hi >= 0 && (!Used[static_cast<size_t>(Hi)] || Fixed[static_cast<size_t>(Hi)])) --Hi;
    // Lo only rises and Hi only falls, so every target lies below every source. No page is both,
    // and the copies can be made in any order.
    if (Lo >= Hi) break;
    Plan.Moves.emplace_back(static_cast<int32_t>(Hi + First), static_cast<int32_t>(Lo + First));
    Used[static_cast<size_t>(Lo)] = true;
    Used[static_cast<size_t>(Hi)] = false;
  }
  int64_t Top = L - 1;
  while (Top >= 0 && !Used[static_cast<size_t>(Top)]) --Top;
  const int64_t PPE = H.ExtentPageCount;
  Plan.ExtentCount = Top < 0 ? 0 : static_cast<int32_t>(Top / PPE + 1);
  // Map pages of the last extent kept stay, also above the last page in use.
  for (int64_t I = static_cast<int64_t>(Plan.ExtentCount) * PPE - 1; I > Top; --I)
    if (IsMap(I)) {
      Top = I;
      break;
    }
  Plan.NewSize = (Top + First + 1) * H.PageSize;
  Plan.InUse = std::move(Used);
  return Plan;
}

// Passes an all-false Fixed, since ownership is not examined here; the result is therefore an
// upper estimate.
int64_t TContainerCompactor::Reclaimable() {
  if (!FFsm.MapsError().empty() || FDir.Items().ItemCount() == 0) return 0;
  std::vector<bool> Used;
  if (!UsedPages(Used)) return 0;
  const TPlan Plan = MakePlan(Used, std::vector<bool>(Used.size(), false));
  if (Plan.ExtentCount == 0) return 0;
  return std::max<int64_t>(0, FPfm.FileSize() - Plan.NewSize);
}

int32_t TContainerCompactor::Dest(int32_t PageNo) const {
  const auto It = FMoves.find(PageNo);
  return It == FMoves.end() ? PageNo : It->second;
}

TCompactResult TContainerCompactor::Run() {
  TCompactResult Result;
  TContainerHeader& H = FPfm.Header();
  // Both sizes start equal so that the early returns report an unchanged container.
  Result.SizeBefore = Result.SizeAfter = FPfm.FileSize();
  if (!FFsm.MapsError().empty()) RaiseText(FFsm.MapsError());
  if (H.DIRPageCount == 0) return Result;
  const int32_t First = H.FirstExtentPageNo;
  const int32_t PageSize = H.PageSize;
  const int32_t DataSize = FPfm.PageDataSize();

  std::vector<bool> Used;
  if (!UsedPages(Used)) Damaged("pages marked in use lie beyond the stored extents, which end at page ", First + Limit());
  std::vector<bool> Owned(Used.size(), false);
  // Checks the range before indexing the bit vectors. Used is tested too, so Owned stays a subset
  // of Used.
  auto Claim = [&](int64_t PageNo) {
    const int64_t I = PageNo - First;
    if (I < 0 || I >= static_cast<int64_t>(Used.size())) Damaged("a page outside the store is named: ", PageNo);
    if (!Used[static_cast<size_t>(I)]) Damaged("a page marked free is named: ", PageNo);
    if (Owned[static_cast<size_t>(I)]) Damaged("a page is named twice: ", PageNo);
    Owned[static_cast<size_t>(I)] = true;
  };

  // Who owns what: the directory chain, then each live file's page map and data.
  TPageRecord Page;
  FPfm.InitPage(Page);
  const TIntegerArray& DirPages = FDir.DIRPageMap();
  for (const int32_t P : DirPages.Items()) Claim(P);
  const TDIRArray& Items = FDir.Items();
  const int32_t EntriesPerMap = DataSize / 4;
  std::vector<TFilePages> Files;
  for (int32_t R = 0; R < Items.ItemCount(); ++R) {
    const TDirRecord Rec = Items.ReadItem(R);
    if (Rec.Deleted != 0 || Rec.IsDirectory != 0 || Rec.FirstMapPageNo == -1) continue;
    if (Rec.Size < 0) Damaged("a file has a negative size, record ", R);
    TFilePages F;
    F.Record = R;
    // Rounds up without adding to Size, which could overflow for a huge value. With DataSize 4000
    // a size of 4004001 needs 1002 data pages, hence two map pages holding 1000 and 2 entries; an
    // empty file still has one map page.
    const int64_t Needed = Rec.Size / DataSize + (Rec.Size % DataSize > 0 ? 1 : 0);
    const int64_t MapCount = std::max<int64_t>(1, (Needed + EntriesPerMap - 1) / EntriesPerMap);
    int64_t P = Rec.FirstMapPageNo;
    for (int64_t J = 0; J < MapCount; ++J) {
      // Claiming before reading rejects a bad page number before it is narrowed to 32 bits, and
      // ends a chain that loops back, as the second claim fails.
      Claim(P);
      if (!FPfm.ReadPage(Page, static_cast<int32_t>(P), DataSize) || Page.PageType != kPageTypePageMap)
        Damaged("a page map cannot be read, page ", P);
      F.MapPages.push_back(static_cast<int32_t>(P));
      const int64_t Take = std::min<int64_t>(EntriesPerMap, Needed - static_cast<int64_t>(F.DataPages.size()));
      for (int64_t E = 0; E < Take; ++E) F.DataPages.push_back(static_cast<int32_t>(GetLE32(Page.pData + E * 4)));
      P = Page.NextPageNo;
    }
    for (const int32_t D : F.DataPages) Claim(D);
    Files.push_back(std::move(F));
  }

  std::vector<bool> Fixed(Used.size());
  // In use but claimed by nobody: such a page cannot be moved, because no link to it is known that
  // could be corrected.
  for (size_t I = 0; I < Used.size(); ++I) Fixed[I] = Used[I] && !Owned[I];
  const TPlan Plan = MakePlan(Used, Fixed);
  if (Plan.Moves.empty() && Plan.ExtentCount == FFsm.ExtentCount() && Plan.NewSize >= Result.SizeBefore)
    return Result;
  for (const auto& [From, To] : Plan.Moves) FMoves.emplace(From, To);

  // Each moved page as stored; the pages it goes to were free and hold
  // nothing a rollback needs.
  std::vector<uint8_t> Bytes(static_cast<size_t>(PageSize));
  TPager& Pager = FPfm.Pager();
  for (const auto& [From, To] : Plan.Moves) {
    Pager.NoteAllocated(To);
    // A short read at the end of the store leaves zeros in the rest of the buffer, not bytes of
    // the page copied before.
    std::fill(Bytes.begin(), Bytes.end(), 0);
    const int64_t At = static_cast<int64_t>(From) * PageSize;
    const int32_t Got = At < Pager.Size() ? Pager.Read(At, Bytes.data(), PageSize) : 0;
    if (Got < static_cast<int32_t>(kPageHeaderSize)) RaiseError(kCompactWhere, "can not load page, pageNo = ", From);
    if (Pager.Write(static_cast<int64_t>(To) * PageSize, Bytes.data(), PageSize) != PageSize)
      RaiseError(kCompactWhere, "can not save page, pageNo = ", To);
  }
  auto Load = [&](int32_t PageNo, int32_t Size) {
    if (!FPfm.ReadPage(Page, PageNo, Size)) RaiseError(kCompactWhere, "can not load page, pageNo = ", PageNo);
  };
  auto Save = [&](int32_t PageNo, int32_t Size) {
    if (!FPfm.WritePage(Page, PageNo, Size)) RaiseError(kCompactWhere, "can not save page, pageNo = ", PageNo);
  };

  // Page maps that name a moved page, or link to one.
  std::map<int32_t, int32_t> FirstMapPages;  // record -> new first map page
  // All copies are done by now, so map pages are loaded and saved at their new place. DataPages
  // and MapPages still hold the old numbers and go through Dest.
  for (const TFilePages& F : Files) {
    const int64_t M = static_cast<int64_t>(F.MapPages.size());
    const int64_t N = static_cast<int64_t>(F.DataPages.size());
    for (int64_t J = 0; J < M; ++J) {
      const int64_t From = J * EntriesPerMap;
      const int64_t To = std::min(N, From + EntriesPerMap);
      bool Changed = Moved(F.MapPages[J]) || (J + 1 < M && Moved(F.MapPages[J + 1]));
      for (int64_t K = From; K < To && !Changed; ++K) Changed = Moved(F.DataPages[K]);
      if (!Changed) continue;
      const int32_t At = Dest(F.MapPages[J]);
      Load(At, DataSize);
      for (int64_t K = From; K < To; ++K)
        PutLE32(Page.pData + (K - From) * 4, static_cast<uint32_t>(Dest(F.DataPages[K])));
      if (J + 1 < M) Page.NextPageNo = Dest(F.MapPages[J + 1]);
      Save(At, DataSize);
    }
    if (Moved(F.MapPages[0])) FirstMapPages[F.Record] = Dest(F.MapPages[0]);
  }

  // The directory chain's links, then the records that name a moved map page.
  const int32_t DirCount = DirPages.ItemCount();
  // The last directory page links to no successor, so its copy needs no change. Size 0 is passed
  // because only the link is altered, not the records.
  for (int32_t I = 0; I + 1 < DirCount; ++I) {
    if (!Moved(DirPages[I]) && !Moved(DirPages[I + 1])) continue;
    Load(Dest(DirPages[I]), 0);
    Page.NextPageNo = Dest(DirPages[I + 1]);
    Save(Dest(DirPages[I]), 0);
  }
  const int32_t PerPage = FDir.RecordsPerPage();
  // The map is sorted by record, so records of one directory page are adjacent and the page is
  // written once. With 10 records per page, 12 and 17 are patched together in page 1 at slots 2
  // and 7, and 25 follows in page 2.
  for (auto It = FirstMapPages.begin(); It != FirstMapPages.end();) {
    const int32_t Slot = It->first / PerPage;
    const int32_t At = Dest(DirPages[Slot]);
    Load(At, FDir.DIRPageBytes());
    for (; It != FirstMapPages.end() && It->first / PerPage == Slot; ++It)
      PutLE32(Page.pData + static_cast<size_t>(It->first % PerPage) * kDirRecordSize + kDirFirstMapPageNoOffset,
              static_cast<uint32_t>(It->second));
    Save(At, FDir.DIRPageBytes());
  }
  TPageFileManager::FreePage(Page);

  // H refers to the manager's own header, so this must be set before SaveHeader.
  H.FirstDIRPageNo = Dest(DirPages[0]);
  FFsm.ResetMaps(Plan.ExtentCount, Plan.InUse);
  FPfm.SaveHeader();
  // Cut only after the moved pages and their links have been written, since the tail held the
  // sources.
  if (Plan.NewSize < Result.SizeBefore) FPfm.CutBack(Plan.NewSize);
  Result.PagesMoved = static_cast<int64_t>(Plan.Moves.size());
  Result.SizeAfter = FPfm.FileSize();
  return Result;
}

}  // namespace sfs
