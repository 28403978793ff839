#pragma once
// Stored layout of a compressed container file, all integers little-endian:
//   file header, 128 bytes: 0 Signature "AACS" | 4 BlockSize i32 | 8 reserved |
//     12 BlockCount i32 | 16 Version u32 (0x40000000) | 20 CompressionMethod u8 |
//     21, 22 reserved | 23 ExtraSize i32 (unaligned) | 27..127 reserved
//   first block header at 128 + ExtraSize; block k + 1's at block k's NextOffset.
//   block header, 16 bytes: 0 CompressedSize i32 | 4 UncompressedSize i32 |
//     8 Checksum u32 (CRC-16 of the uncompressed bytes, high half 0) |
//     12 NextOffset u32; then CompressedSize bytes of codec output.
// Every block holds BlockSize bytes but the last (1..BlockSize). A stored file
// shorter than 128 bytes or not starting with "AACS" is passed through as is.
// The stream and the checker both read it through this unit.

#include <cstdint>

namespace sfs {

inline constexpr int32_t kAacsHeaderSize = 128;
inline constexpr int32_t kAacsSignatureOffset = 0;
inline constexpr int32_t kAacsBlockSizeOffset = 4;
inline constexpr int32_t kAacsBlockCountOffset = 12;
inline constexpr int32_t kAacsVersionOffset = 16;
inline constexpr int32_t kAacsMethodOffset = 20;
inline constexpr int32_t kAacsExtraSizeOffset = 23;
inline constexpr uint32_t kAacsVersion = 0x40000000;  // the single-precision float 2.0
inline constexpr char kAacsSignature[4] = {'A', 'A', 'C', 'S'};

inline constexpr int32_t kBlockHeaderSize = 16;
inline constexpr int32_t kBlockCompressedSizeOffset = 0;
inline constexpr int32_t kBlockUncompressedSizeOffset = 4;
inline constexpr int32_t kBlockChecksumOffset = 8;
inline constexpr int32_t kBlockNextOffsetOffset = 12;

// Block sizes we accept from a stored header; files are written with at most 1.5 MiB.
inline constexpr int32_t kMaxAacsBlockSize = 0x1000000;
// NextOffset is 32 bits wide: no stored byte of a compressed file lies past this.
inline constexpr int64_t kMaxAacsStoredSize = 0xFFFFFFFFll;

// The fields of the file header that are read; the rest is kept as stored.
struct TAacsHeader {
  int32_t BlockSize = 0;
  int32_t BlockCount = 0;
  uint8_t CompressionMethod = 0;
  int32_t ExtraSize = 0;
};

struct TBlockHeader {
  int32_t CompressedSize = 0;
  int32_t UncompressedSize = 0;
  uint32_t Checksum = 0;
  uint32_t NextOffset = 0;
};

// The first field of the file header that cannot be right, in the order both
// readers check them.
enum class TAacsHeaderFault { None, BlockSize, BlockCount, ExtraSize };

// True when Size (the stored file's length) holds a header and Head (its
// first four bytes at least) starts with the signature.
bool HasAacsSignature(const void* Head, int64_t Size);
// Head holds kAacsHeaderSize bytes.
TAacsHeader DecodeAacsHeader(const uint8_t* Head);
// A new file's header: signature, block size, version and method, all else 0.
void InitAacsHeader(uint8_t* Head, int32_t BlockSize, uint8_t Method);
void SetAacsBlockCount(uint8_t* Head, int32_t BlockCount);
// Block size 1..kMaxAacsBlockSize, count not negative, extra bytes inside a
// stored file of StoredSize bytes.
TAacsHeaderFault ValidateAacsHeader(const TAacsHeader& H, int64_t StoredSize);

// B holds kBlockHeaderSize bytes.
TBlockHeader DecodeBlockHeader(const uint8_t* B);
void EncodeBlockHeader(const TBlockHeader& H, uint8_t* B);
int32_t BlockCompressedSize(const uint8_t* B);
uint32_t BlockNextOffset(const uint8_t* B);
void SetBlockNextOffset(uint8_t* B, uint32_t NextOffset);

}  // namespace sfs
