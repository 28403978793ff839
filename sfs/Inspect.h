#pragma once
// What a container consists of, for tools: its header fields, its part
// files and how many of its pages are in use.

#include <cstdint>
#include <string>
#include <vector>

namespace sfs {

class TSingleFileSystem;

struct TPartFileInfo {
  std::string Path;
  int64_t Size = 0;  // bytes on disk, part header included
};

struct TContainerInfo {
  // Header fields, as stored.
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
  bool Encrypted = false;
  uint8_t DefaultCompression = 0;

  // The chain of part files.
  int64_t MaxPartSize = 0;
  int64_t Prefix = 0;       // bytes in front of the first part header
  int64_t LogicalSize = 0;  // bytes of the page store (header page included)
  std::vector<TPartFileInfo> Parts;

  // Space, from the free-space maps. Pages 1 .. PageCount - 1 are either
  // used or free; the header page counts as neither.
  int64_t ExtentCount = 0;
  int64_t FreeExtentCount = 0;   // wholly free extents
  int64_t MixedExtentCount = 0;  // shared extents
  int64_t UsedPages = 0;
  int64_t FreePages = 0;
  // Bytes of the page store a compaction would cut off.
  int64_t ReclaimableBytes = 0;
};

// Reads the facts above from an open container; changes nothing.
TContainerInfo InspectContainer(TSingleFileSystem& System);

}  // namespace sfs
