#pragma once
// The set of files that the layout tests import, in name order: small files
// that share extents, files of 2 and 40 blocks, files of exactly one map page,
// one more page, and three map pages.

#include <cstdint>
#include <string>
#include <vector>

namespace sfs {

struct TLayoutFile {
  std::string Name;
  std::vector<uint8_t> Data;
};

// For a container whose files are stored with Method (0: as they are).
std::vector<TLayoutFile> LayoutFiles(uint8_t Method);

}  // namespace sfs
