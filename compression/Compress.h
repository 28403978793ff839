#pragma once
// Compression method numbers and the dispatch that every compressed block goes
// through. The method byte is stored in compressed files and in the container
// header, so the table behind these calls is part of the file format:
//   0 stored | 1, 2, 5 zlib level 1, 5, 9 | 3, 4, 6 PPM (25 MB order 5, 50 MB
//   order 13, 10 MB order 3) | 7, 8, 9 bzip2 block size 2, 6, 9 | 10..255 invalid.

#include <cstdint>
#include <vector>

namespace sfs {

inline constexpr uint8_t kMethodStored = 0;
inline constexpr uint8_t kMethodCount = 10;  // methods 0..9 exist

// Compresses SourceSize bytes with Method into Dest (replaced; its capacity may
// be reused). Returns true with DestSize = the bytes in Dest. Returns false when
// SourceSize <= 0 (DestSize then untouched), for a method of 10 or more, and when
// the codec fails (DestSize 0). Never throws.
bool CompressBuffer(const void* Source, int32_t SourceSize, std::vector<uint8_t>& Dest, uint8_t Method,
                    int32_t& DestSize);

// Decompresses a block. On entry DestSize is the expected size, which is also
// the most any codec may produce; on return it is the size produced, which the
// caller compares. A longer stream stops there and returns true with DestSize
// one past the expected size (Dest then empty). Method 0 copies the source whatever
// was expected. Returns false when DestSize <= 0 on entry (before any codec
// runs), for a method of 10 or more, and when the codec fails. Never throws.
bool DecompressBuffer(const void* Source, int32_t SourceSize, std::vector<uint8_t>& Dest, uint8_t Method,
                      int32_t& DestSize);

// Uncompressed size of every block but the last in a file of this method.
int32_t BlockSizeForMethod(uint8_t Method);

}  // namespace sfs
