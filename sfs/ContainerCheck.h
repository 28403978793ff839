#pragma once
// Consistency check of a whole container, for tools: every page in use is
// read and its checksum verified; the free-space maps are compared with the
// pages actually owned (by the maps themselves, the directory and the files'
// page maps); every directory record, page-map chain and compressed block
// (with its CRC) is examined. The container is opened read-only and nothing
// is written.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sfs {

enum class TCheckArea : uint8_t {
  Header,     // container header values
  SpaceMaps,  // PFS, GAM and SGAM pages and bits
  Directory,  // directory pages and records
  PageMap,    // a file's chain of page-map pages
  Data,       // a file's data pages
  Blocks,     // the compressed blocks of a file
};

struct TCheckFinding {
  TCheckArea Area = TCheckArea::Header;
  int32_t PageNo = -1;    // the page concerned, -1 for none
  int32_t RecordNo = -1;  // the directory record concerned, -1 for none
  std::string Path;       // the entry concerned ("\a\b"), empty for none
  std::string Text;       // what is wrong, one line
};

struct TCheckStats {
  int32_t PageCount = 0;        // the header's PageCount
  int32_t PagesRead = 0;        // pages read and verified
  int32_t UsedPages = 0;        // pages marked in use in PFS (header page excluded)
  int32_t OwnedPages = 0;       // pages found through maps, directory and page maps
  int32_t LeakedPages = 0;      // in use in PFS but owned by nobody
  int32_t Files = 0;
  int32_t Folders = 0;
  int32_t CompressedFiles = 0;  // files whose blocks were checked
  int64_t BlocksChecked = 0;
  int64_t BytesChecked = 0;     // page and block bytes read
};

struct TCheckProgress {
  int64_t Done = 0;   // bytes read so far
  int64_t Total = 0;  // bytes expected (an estimate until the directory is read)
  std::string Name;   // the entry being checked, or the structure ("space maps")
};

struct TCheckReport {
  std::vector<TCheckFinding> Findings;
  // What could not be checked and why (files with their own password, whose
  // blocks cannot be deciphered without it). Notes are not findings.
  std::vector<std::string> Notes;
  TCheckStats Stats;
  bool Clean() const { return Findings.empty(); }
};

using TCheckProgressEvent = std::function<void(const TCheckProgress&)>;

// The text the container object raises for a wrong container password.
inline constexpr const char* kCheckInvalidPassword =
    "TSingleFileSystem.Create - invalid password specified, file name = ";

// Checks the container at FileName. Password opens a protected container
// (ignored for one that is not protected).
// Raises what opening raises ("File '<path>' not found", "File <name> has
// corrupted header.", "TSingleFileSystem.LoadHeader - Invalid SFS file,
// header is corrupted.") and, for a protected container whose password does
// not match, kCheckInvalidPassword followed by the double-quoted file name.
// Everything wrong behind the header is a finding, never an exception.
// OnProgress, when set, is called as pages and blocks are read.
TCheckReport CheckContainer(const std::string& FileName, const std::string& Password,
                            const TCheckProgressEvent& OnProgress = {});

// "space maps", "directory", ... for messages.
const char* CheckAreaName(TCheckArea Area);
// One line for a finding: "<area>: [<path>: ][page N: ]<text>".
std::string FormatFinding(const TCheckFinding& Finding);

}  // namespace sfs
