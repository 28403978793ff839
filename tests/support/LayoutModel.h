#pragma once
// Where a new container's pages go, worked out from the format's rules for
// handing out pages (free-space maps, page maps, directory pages; see "Page
// placement" in docs/format.md) and never from the engine: tests build an
// archive by some path and compare its maps, map chains and records with what
// this model says the format's write sequence gives.
// Also a raw reader of those structures from the archive's bytes, and the
// stored image and write sequence of a file as the file streams make them.

#include <cstdint>
#include <string>
#include <vector>

namespace sfs {

// The page decisions for a container made from nothing (4096-byte pages,
// 8-page extents), one directory record and one file write at a time.
class TLayoutModel {
 public:
  struct TFile {
    std::vector<int32_t> MapPages;   // chain order
    std::vector<int32_t> DataPages;  // file order
    int64_t Size = 0;
  };

  // A new directory record in the next slot (nothing is ever deleted here).
  void AddRecord();
  // A new file (with its record), grown by writes ending at Ends, in order.
  void AddFile(const std::vector<int64_t>& Ends);

  const std::vector<TFile>& Files() const { return FFiles; }
  const std::vector<int32_t>& DirPages() const { return FDirPages; }
  int32_t PageCount() const { return FPageCount; }
  int32_t RecordCount() const { return FRecordCount; }
  // The whole maps, PFSPageCount (GAMPageCount) map pages' worth of bytes.
  const std::vector<uint8_t>& Pfs() const { return FPfs; }
  const std::vector<uint8_t>& Gam() const { return FGam; }
  const std::vector<uint8_t>& Sgam() const { return FSgam; }

 private:
  std::vector<int32_t> GetPages(int32_t Count, int32_t Start, bool Whole);
  void TakeFromExtent(int32_t E, int32_t Count, bool Whole, std::vector<int32_t>& Pages);
  int32_t AddExtents(int32_t Need, bool Whole);
  void AppendPages(TFile& F, int32_t Count);
  void Grow(TFile& F, int64_t End);

  int32_t FPageCount = 1;
  int32_t FExtentCount = 0;
  int32_t FFreeExtents = 0;
  int32_t FMixedExtents = 0;
  std::vector<uint8_t> FPfs, FGam, FSgam;
  std::vector<int32_t> FPfsPages, FGamPages;
  std::vector<int32_t> FDirPages;
  int32_t FRecordCount = 0;
  std::vector<TFile> FFiles;
};

// The same structures read straight from a single-part archive's bytes.
struct TArchiveLayout {
  struct TRecord {
    int32_t FirstMapPageNo = -1;
    int64_t Size = 0;
    bool IsDirectory = false;
    bool Deleted = false;
    std::string Name;
  };
  int32_t PageCount = 0;
  std::vector<uint8_t> Pfs, Gam, Sgam;
  std::vector<int32_t> DirPages;
  std::vector<TRecord> Records;
  std::vector<int32_t> PfsPageTypes, GamPageTypes, SgamPageTypes;
  // Per record: its map chain, its data pages and the stored bytes they hold
  // (Size of them); empty for folders and empty files.
  std::vector<std::vector<int32_t>> MapPages, DataPages;
  std::vector<std::vector<uint8_t>> Stored;
};

// Raises std::runtime_error for bytes that do not hold what it reads.
TArchiveLayout ReadArchiveLayout(const std::vector<uint8_t>& File);

// The bytes a new file of Data holds in the container: Data itself for
// method 0, else the compressed image (header, then each block's header and
// codec output).
std::vector<uint8_t> ExpectedStoredImage(const std::vector<uint8_t>& Data, uint8_t Method);
// The ends of the writes that grow a new file when its stream stores Data:
// 1 MiB copy buffers for method 0; the header, then each block's header and
// payload, for a compressed file. The last end is the stored size.
std::vector<int64_t> ExpectedWriteEnds(const std::vector<uint8_t>& Data, uint8_t Method);

// Compares model and archive; an empty text when they agree, else the first
// differences, one a line. Records are taken as the model's files in order.
std::string CompareLayout(const TLayoutModel& Model, const TArchiveLayout& Archive);

}  // namespace sfs
