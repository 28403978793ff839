/*
 * Simulates how a new container hands out pages and checks a real archive against the result. The
 * model keeps three bitmaps: a set bit is a free page in PFS, an untouched extent in GAM, and a
 * shared extent with room left in SGAM. Write ends pass through Grow and AppendPages to GetPages,
 * which updates the maps as it picks pages. ReadArchiveLayout pulls the same lists out of the
 * archive's bytes for CompareLayout. Each request depends on the maps left by earlier ones, so
 * records and writes must be replayed in order.
 */
#include "support/LayoutModel.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "compression/Compress.h"
#include "support/Oracles.h"

namespace sfs {

namespace {

// The geometry of every container the system creates.
constexpr int32_t kPageSize = 4096;
constexpr int32_t kDataSize = kPageSize - 32;
constexpr int32_t kPpe = 8;
constexpr int32_t kMapBytes = kDataSize;              // PFS, GAM and SGAM pages alike
// One PFS page has 32512 bits, one a page, so it covers 4064 extents; a GAM page has one bit an
// extent and covers 32512.
constexpr int32_t kExtentsPerPfs = kMapBytes * 8 / kPpe;
constexpr int32_t kExtentsPerGam = kMapBytes * 8;
constexpr int32_t kEntriesPerMapPage = kDataSize / 4;
constexpr int32_t kRecordsPerDirPage = kDataSize / 512;
constexpr int64_t kPartHeader = 280;
constexpr int64_t kCopyBuffer = 0x100000;

bool Bit(const std::vector<uint8_t>& Map, int64_t I) { return (Map.at(static_cast<size_t>(I / 8)) >> (I % 8)) & 1; }
void SetBit(std::vector<uint8_t>& Map, int64_t I, bool On) {
  uint8_t& B = Map.at(static_cast<size_t>(I / 8));
  B = On ? static_cast<uint8_t>(B | (1u << (I % 8))) : static_cast<uint8_t>(B & ~(1u << (I % 8)));
}

int64_t PagesFor(int64_t Size) { return Size <= 0 ? 0 : (Size + kDataSize - 1) / kDataSize; }
int64_t MapPagesFor(int64_t DataPages) { return (DataPages + kEntriesPerMapPage - 1) / kEntriesPerMapPage; }

}  // namespace

// ---- model ----

void TLayoutModel::TakeFromExtent(int32_t E, int32_t Count, bool Whole, std::vector<int32_t>& Pages) {
  // P counts from 0 and page numbers from 1, so extent 1 holds P 8 to 15, which are pages 9 to 16.
  // Pages go out in ascending order and are not given back, so taking the first marks the extent
  // as begun and taking the last marks it full.
  const int32_t First = E * kPpe;
  const int32_t Last = First + kPpe - 1;
  for (int32_t P = First; P <= Last && static_cast<int32_t>(Pages.size()) < Count; ++P) {
    if (!Bit(FPfs, P)) continue;
    SetBit(FPfs, P, false);
    Pages.push_back(P + 1);
    if (P == First) {
      if (FFreeExtents > 0 && Bit(FGam, E) && !Bit(FSgam, E)) --FFreeExtents;
      SetBit(FGam, E, false);
      // An extent begun by a whole-extent request gets neither bit, so later scans pass over its
      // unused pages; they are reached only when GetPages starts in that extent.
      if (Whole) {
        SetBit(FSgam, E, false);
      } else {
        SetBit(FSgam, E, true);
        ++FMixedExtents;
      }
    }
    if (P == Last) {
      if (Bit(FSgam, E)) --FMixedExtents;
      SetBit(FGam, E, false);
      SetBit(FSgam, E, false);
    }
  }
}

int32_t TLayoutModel::AddExtents(int32_t Need, bool Whole) {
  const int32_t E0 = FExtentCount;
  int32_t Gained = 0;
  int32_t Added = 0;
  while (Gained < Need) {
    const int32_t E = E0 + Added;
    // Map pages sit at the start of the range they cover. Extent 0 needs both kinds, and the next
    // PFS page falls in extent 4064; 32512 is a multiple of that, so a GAM page comes due together
    // with a PFS page.
    const bool PfsDue = E == kExtentsPerPfs * static_cast<int32_t>(FPfsPages.size());
    const bool GamDue = E == kExtentsPerGam * static_cast<int32_t>(FGamPages.size());
    if (!PfsDue && !GamDue) {
      // No map is written here: the bits of this extent were set to free when the map pages
      // covering it were added.
      Gained += kPpe;
      ++FFreeExtents;
      ++Added;
      continue;
    }
    // All pages of the new range are marked free, even those not added yet; scans stay below
    // FExtentCount and so do not hand them out.
    FPfs.insert(FPfs.end(), kMapBytes, 0xFF);
    FPfsPages.push_back(FPfsPages.empty() ? 1 : FPfsPages.back() + kExtentsPerPfs * kPpe);
    SetBit(FPfs, int64_t{E} * kPpe, false);
    int32_t Used = 1;
    if (GamDue) {
      FGam.insert(FGam.end(), kMapBytes, 0xFF);
      FSgam.insert(FSgam.end(), kMapBytes, 0);
      SetBit(FPfs, int64_t{E} * kPpe + 1, false);
      SetBit(FPfs, int64_t{E} * kPpe + 2, false);
      FGamPages.push_back(FGamPages.empty() ? 2 : FGamPages.back() + kExtentsPerGam * kPpe);
      Used += 2;
    }
    const int32_t Full = Used / kPpe + (Used % kPpe > 0 ? 1 : 0);
    for (int32_t X = E; X <= E + Full - 2; ++X) {
      SetBit(FGam, X, false);
      SetBit(FSgam, X, false);
    }
    const int32_t Tail = E + Full - 1;
    if (Used % kPpe > 0) {
      ++FMixedExtents;
      SetBit(FGam, Tail, false);
      SetBit(FSgam, Tail, true);
      // A whole-extent scan skips mixed extents, so the pages left in this one are not counted and
      // the loop adds another extent.
      if (!Whole) Gained += kPpe - Used % kPpe;
    } else {
      SetBit(FGam, Tail, false);
      SetBit(FSgam, Tail, false);
    }
    Added += Full;
  }
  FExtentCount = E0 + Added;
  return Added;
}

// Looks in the extent of Start, then in the extents the maps offer from 0 up, then in newly added
// ones. Count must be at least 1, since the largest page of the result is read at the end.
std::vector<int32_t> TLayoutModel::GetPages(int32_t Count, int32_t Start, bool Whole) {
  std::vector<int32_t> Pages;
  // When Start is the last page plus one, page 12 gives 13, still in extent 1, and page 16 gives
  // 17, the start of extent 2. This extent is tried without asking GAM or SGAM, so a file can use
  // up the rest of its own extent.
  int32_t E = (Start - 1) / kPpe;
  if (E < FExtentCount)
    TakeFromExtent(E, Count, Whole, Pages);
  else
    E = 0;
  auto Scan = [&] {
    for (; E < FExtentCount && static_cast<int32_t>(Pages.size()) < Count; ++E)
      if (Bit(FGam, E) || (Bit(FSgam, E) && !Whole)) TakeFromExtent(E, Count, Whole, Pages);
  };
  if ((Whole && FFreeExtents > 0) || (!Whole && (FMixedExtents > 0 || FFreeExtents > 0))) {
    E = 0;
    Scan();
  }
  // If the scan above ran dry, it left E at the old extent count, so the second scan goes on with
  // the new extents.
  if (static_cast<int32_t>(Pages.size()) < Count) {
    const int32_t Added = AddExtents(Count - static_cast<int32_t>(Pages.size()), Whole);
    if (Added == 0) throw std::logic_error("model: no extent added");
    FPageCount += kPpe * Added;
    Scan();
    if (static_cast<int32_t>(Pages.size()) < Count) throw std::logic_error("model: too few pages added");
  }
  const int32_t Max = *std::max_element(Pages.begin(), Pages.end());
  if (FPageCount - 1 < Max) FPageCount = Max + 1;
  return Pages;
}

void TLayoutModel::AddRecord() {
  // True at records 0, 7, 14 and so on. From the tenth directory page on, whole extents are asked
  // for.
  if (static_cast<int32_t>(FDirPages.size()) * kRecordsPerDirPage == FRecordCount) {
    const bool Whole = FDirPages.size() > 8;
    const int32_t Start = FDirPages.empty() ? 1 : FDirPages.back();
    FDirPages.push_back(GetPages(1, Start, Whole)[0]);
  }
  ++FRecordCount;
}

void TLayoutModel::AppendPages(TFile& F, int32_t Count) {
  const auto DataCount = static_cast<int64_t>(F.DataPages.size());
  // Map pages are taken before data pages, and the order decides the numbers: for one small file
  // in a new container, pages 1 to 3 are free-space maps, 4 the directory page, 5 the file's map
  // page and 6 its data page.
  if (F.MapPages.empty()) {
    F.MapPages = GetPages(static_cast<int32_t>(MapPagesFor(Count)), 1, false);
  } else if (const int64_t Extra = MapPagesFor(DataCount + Count) - static_cast<int64_t>(F.MapPages.size());
             Extra > 0) {
    for (const int32_t P : GetPages(static_cast<int32_t>(Extra), F.MapPages.back() + 1, false)) F.MapPages.push_back(P);
  }
  const int32_t Start = F.DataPages.empty() ? 1 : F.DataPages.back() + 1;
  // The choice goes by the file's total after this write, so a file of 8 pages that grows by one
  // asks for its ninth page as whole extents.
  for (const int32_t P : GetPages(Count, Start, DataCount + Count > kPpe)) F.DataPages.push_back(P);
}

void TLayoutModel::Grow(TFile& F, int64_t End) {
  if (End <= F.Size) return;
  const int64_t Need = PagesFor(End) - static_cast<int64_t>(F.DataPages.size());
  if (Need > 0) AppendPages(F, static_cast<int32_t>(Need));
  F.Size = End;
}

void TLayoutModel::AddFile(const std::vector<int64_t>& Ends) {
  AddRecord();
  TFile F;
  for (const int64_t End : Ends) Grow(F, End);
  FFiles.push_back(std::move(F));
}

// ---- the archive's own bytes ----

TArchiveLayout ReadArchiveLayout(const std::vector<uint8_t>& File) {
  auto Fail = [](const std::string& What) -> void { throw std::runtime_error("archive: " + What); };
  if (File.size() < kPartHeader + 256 || std::memcmp(File.data() + kPartHeader, "AASFSSGN", 8) != 0)
    Fail("no container header");
  std::span<const uint8_t> H(File.data() + kPartHeader, 256);
  if (LeInt32(H, 16) != kPageSize || LeInt32(H, 20) != kPpe || LeInt32(H, 24) != 1) Fail("other geometry");
  TArchiveLayout A;
  A.PageCount = LeInt32(H, 48);
  const int32_t GamCount = LeInt32(H, 28), PfsCount = LeInt32(H, 32), DirCount = LeInt32(H, 36);
  const int32_t FirstDir = LeInt32(H, 40), ItemCount = LeInt32(H, 44);
  auto Page = [&](int32_t N) -> const uint8_t* {
    // Page 0 begins right after the part header, so page 1 is at byte 4376.
    const int64_t At = kPartHeader + int64_t{N} * kPageSize;
    if (N < 1 || N >= A.PageCount || At + kPageSize > static_cast<int64_t>(File.size()))
      Fail("page " + std::to_string(N) + " outside the file");
    return File.data() + At;
  };
  auto Next = [&](int32_t N) { return LeInt32(std::span<const uint8_t>(Page(N), 32), 0); };
  for (int32_t K = 0; K < PfsCount; ++K) {
    const uint8_t* P = Page(1 + K * kExtentsPerPfs * kPpe);
    A.PfsPageTypes.push_back(P[8]);
    A.Pfs.insert(A.Pfs.end(), P + 32, P + 32 + kMapBytes);
  }
  for (int32_t M = 0; M < GamCount; ++M) {
    const int32_t N = 2 + M * kExtentsPerGam * kPpe;
    A.GamPageTypes.push_back(Page(N)[8]);
    A.SgamPageTypes.push_back(Page(N + 1)[8]);
    A.Gam.insert(A.Gam.end(), Page(N) + 32, Page(N) + 32 + kMapBytes);
    A.Sgam.insert(A.Sgam.end(), Page(N + 1) + 32, Page(N + 1) + 32 + kMapBytes);
  }
  for (int32_t K = 0, N = FirstDir; K < DirCount; ++K) {
    A.DirPages.push_back(N);
    if (K + 1 < DirCount) N = Next(N);
  }
  for (int32_t R = 0; R < ItemCount; ++R) {
    if (R / kRecordsPerDirPage >= static_cast<int32_t>(A.DirPages.size())) Fail("records beyond the directory pages");
    const int32_t DirPage = A.DirPages[static_cast<size_t>(R / kRecordsPerDirPage)];
    // Record 9 is slot 2 of the second directory page, 1056 bytes into it.
    const uint8_t* P = Page(DirPage) + 32 + 512 * (R % kRecordsPerDirPage);
    std::span<const uint8_t> Rec(P, 512);
    TArchiveLayout::TRecord T;
    T.FirstMapPageNo = LeInt32(Rec, 0);
    T.Size = static_cast<int64_t>(uint64_t{Le32(Rec, 4)} | uint64_t{Le32(Rec, 8)} << 32);
    T.IsDirectory = P[220] != 0;
    T.Deleted = P[221] != 0;
    T.Name.assign(reinterpret_cast<const char*>(P + 224), strnlen(reinterpret_cast<const char*>(P + 224), 260));
    std::vector<int32_t> Maps, Data;
    std::vector<uint8_t> Stored;
    if (T.FirstMapPageNo != -1) {
      const int64_t Want = PagesFor(T.Size);
      // The whole chain, to its end mark: a map page too many shows too.
      for (int32_t N = T.FirstMapPageNo; N != -1; N = Next(N)) {
        // A chain without repeats cannot have more pages than the container, so a longer one must
        // loop.
        if (Maps.size() > static_cast<size_t>(A.PageCount)) Fail("map chain of " + T.Name + " loops");
        Maps.push_back(N);
        for (int32_t I = 0; I < kEntriesPerMapPage && static_cast<int64_t>(Data.size()) < Want; ++I)
          Data.push_back(LeInt32(std::span<const uint8_t>(Page(N) + 32, kDataSize), 4 * static_cast<size_t>(I)));
      }
      if (static_cast<int64_t>(Data.size()) < Want) Fail("map chain of " + T.Name + " too short");
      for (const int32_t D : Data) Stored.insert(Stored.end(), Page(D) + 32, Page(D) + kPageSize);
      Stored.resize(static_cast<size_t>(T.Size));
    }
    A.Records.push_back(T);
    A.MapPages.push_back(std::move(Maps));
    A.DataPages.push_back(std::move(Data));
    A.Stored.push_back(std::move(Stored));
  }
  return A;
}

// ---- what the streams store ----

std::vector<uint8_t> ExpectedStoredImage(const std::vector<uint8_t>& Data, uint8_t Method) {
  if (Method == 0) return Data;
  const int32_t BlockSize = BlockSizeForMethod(Method);
  std::vector<uint8_t> Image(128, 0);
  std::memcpy(Image.data(), "AACS", 4);
  PutLe32(Image.data() + 4, static_cast<uint32_t>(BlockSize));
  PutLe32(Image.data() + 12, static_cast<uint32_t>((Data.size() + BlockSize - 1) / BlockSize));
  PutLe32(Image.data() + 16, 0x40000000);
  Image[20] = Method;
  std::vector<uint8_t> Payload;
  for (size_t At = 0; At < Data.size(); At += static_cast<size_t>(BlockSize)) {
    const auto N = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(BlockSize), Data.size() - At));
    int32_t C = 0;
    if (!CompressBuffer(Data.data() + At, N, Payload, Method, C)) throw std::runtime_error("block does not compress");
    uint8_t Head[16];
    PutLe32(Head, static_cast<uint32_t>(C));
    PutLe32(Head + 4, static_cast<uint32_t>(N));
    // The checksum covers the block before compression. The field after it is the offset where the
    // next block starts: a first block with 1000 bytes of output gives 128 + 16 + 1000 = 1144.
    PutLe32(Head + 8, Crc16Oracle(Data.data() + At, static_cast<size_t>(N)));
    PutLe32(Head + 12, static_cast<uint32_t>(Image.size() + 16 + static_cast<size_t>(C)));
    Image.insert(Image.end(), Head, Head + 16);
    Image.insert(Image.end(), Payload.begin(), Payload.begin() + C);
  }
  return Image;
}

std::vector<int64_t> ExpectedWriteEnds(const std::vector<uint8_t>& Image, uint8_t Method) {
  std::vector<int64_t> Ends;
  const auto Size = static_cast<int64_t>(Image.size());
  if (Method == 0) {
    // 2.5 MiB give ends at 1, 2 and 2.5 MiB; exactly 1 MiB gives one end, since the loop stops
    // short of Size; no bytes give none.
    for (int64_t End = kCopyBuffer; End < Size; End += kCopyBuffer) Ends.push_back(End);
    if (Size > 0) Ends.push_back(Size);
    return Ends;
  }
  // The header; then per block its 16-byte header and its payload, each a write of its own.
  Ends.push_back(128);
  // Steps from block to block by the offset stored at byte 12. A first block with 1000 bytes of
  // output adds the ends 144 and 1144.
  for (int64_t P = 128; P < Size; P = Le32(Image.data() + P + 12)) {
    Ends.push_back(P + 16);
    Ends.push_back(P + 16 + Le32(Image.data() + P));
  }
  return Ends;
}

// ---- comparison ----

namespace {

template <class T>
void CompareList(std::ostringstream& Out, const std::string& What, const std::vector<T>& Want,
                 const std::vector<T>& Got) {
  if (Want == Got) return;
  size_t I = 0;
  while (I < Want.size() && I < Got.size() && Want[I] == Got[I]) ++I;
  Out << What << ": " << Want.size() << " expected, " << Got.size() << " found, first difference at " << I;
  if (I < Want.size()) Out << " (expected " << +Want[I];
  if (I < Got.size()) Out << (I < Want.size() ? ", found " : " (found ") << +Got[I];
  Out << ")\n";
}

}  // namespace

std::string CompareLayout(const TLayoutModel& Model, const TArchiveLayout& A) {
  std::ostringstream Out;
  if (Model.PageCount() != A.PageCount)
    Out << "PageCount: expected " << Model.PageCount() << ", found " << A.PageCount << "\n";
  CompareList(Out, "PFS bytes", Model.Pfs(), A.Pfs);
  CompareList(Out, "GAM bytes", Model.Gam(), A.Gam);
  CompareList(Out, "SGAM bytes", Model.Sgam(), A.Sgam);
  for (const uint8_t T : A.PfsPageTypes)
    if (T != 4) Out << "PFS page of type " << +T << "\n";
  for (size_t I = 0; I < A.GamPageTypes.size(); ++I)
    if (A.GamPageTypes[I] != 2 || A.SgamPageTypes[I] != 3) Out << "GAM pair " << I << " of other types\n";
  CompareList(Out, "directory pages", Model.DirPages(), A.DirPages);
  if (Model.RecordCount() != static_cast<int32_t>(A.Records.size()))
    Out << "records: expected " << Model.RecordCount() << ", found " << A.Records.size() << "\n";
  for (size_t I = 0; I < Model.Files().size() && I < A.Records.size(); ++I) {
    const TLayoutModel::TFile& F = Model.Files()[I];
    const TArchiveLayout::TRecord& R = A.Records[I];
    const std::string Name = "record " + std::to_string(I) + " (" + R.Name + ")";
    const int32_t First = F.MapPages.empty() ? -1 : F.MapPages[0];
    if (R.FirstMapPageNo != First || R.Size != F.Size || R.IsDirectory || R.Deleted)
      Out << Name << ": FirstMapPageNo " << R.FirstMapPageNo << " size " << R.Size << ", expected " << First << " and "
          << F.Size << "\n";
    CompareList(Out, Name + " map pages", F.MapPages, A.MapPages[I]);
    CompareList(Out, Name + " data pages", F.DataPages, A.DataPages[I]);
  }
  return Out.str();
}

}  // namespace sfs
