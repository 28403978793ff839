#pragma once
// The set of files that the layout tests import, in name order: small files
// that share extents, files of 2 and 40 blocks, files of exactly one map page,
// one more page, and three map pages.

#include <cstdint>
#include <string>
#include <vector>

#include "support/LayoutModel.h"

namespace sfs {

struct TLayoutFile {
  std::string Name;
  std::vector<uint8_t> Data;
};

// For a container whose files are stored with Method (0: as they are).
std::vector<TLayoutFile> LayoutFiles(uint8_t Method);

// What importing Files with Method must leave: the pages the write sequence takes, and each file's stored
// bytes.
struct TExpectedImport {
  TLayoutModel Model;
  std::vector<std::vector<uint8_t>> Images;
};
TExpectedImport ExpectedImport(const std::vector<TLayoutFile>& Files, uint8_t Method);

// Fails the running test unless the archive file at Archive holds exactly that, read from its bytes.
void ExpectArchiveHolds(const std::string& Archive, const std::vector<TLayoutFile>& Files,
                        const TExpectedImport& Expected);

}  // namespace sfs
