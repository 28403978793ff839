/*
 * Translates between the raw header bytes of a compressed container file and plain structs, and
 * tests whether the file header's numbers can be right. A reader first asks HasAacsSignature, then
 * decodes, then validates, since decoding takes the fields as they stand and rejects nothing. The
 * functions keep no state and do not check buffer lengths, so callers must supply complete
 * headers.
 */
#include "sfs/CompressedLayout.h"

#include <cstring>

#include "platform/LittleEndian.h"

namespace sfs {

bool HasAacsSignature(const void* Head, int64_t Size) {
  // Size is tested first, so a file shorter than 128 bytes is refused without touching Head.
  return Size >= kAacsHeaderSize &&
         std::memcmp(static_cast<const uint8_t*>(Head) + kAacsSignatureOffset, kAacsSignature,
                     sizeof kAacsSignature) == 0;
}

TAacsHeader DecodeAacsHeader(const uint8_t* Head) {
  TAacsHeader H;
  H.BlockSize = GetLEInt32(Head + kAacsBlockSizeOffset);
  H.BlockCount = GetLEInt32(Head + kAacsBlockCountOffset);
  H.CompressionMethod = Head[kAacsMethodOffset];
  H.ExtraSize = GetLEInt32(Head + kAacsExtraSizeOffset);
  return H;
}

void InitAacsHeader(uint8_t* Head, int32_t BlockSize, uint8_t Method) {
  std::memset(Head, 0, kAacsHeaderSize);
  std::memcpy(Head + kAacsSignatureOffset, kAacsSignature, sizeof kAacsSignature);
  PutLEInt32(Head + kAacsBlockSizeOffset, BlockSize);
  PutLE32(Head + kAacsVersionOffset, kAacsVersion);
  Head[kAacsMethodOffset] = Method;
}

void SetAacsBlockCount(uint8_t* Head, int32_t BlockCount) { PutLEInt32(Head + kAacsBlockCountOffset, BlockCount); }

TAacsHeaderFault ValidateAacsHeader(const TAacsHeader& H, int64_t StoredSize) {
  if (H.BlockSize <= 0 || H.BlockSize > kMaxAacsBlockSize) return TAacsHeaderFault::BlockSize;
  if (H.BlockCount < 0) return TAacsHeaderFault::BlockCount;
  // The sum is made in 64 bits, since 128 plus an ExtraSize near the 32-bit limit would overflow.
  // With 1000 stored bytes, an ExtraSize of 872 still passes (128 + 872 = 1000) and 873 does not.
  if (H.ExtraSize < 0 || int64_t{kAacsHeaderSize} + H.ExtraSize > StoredSize) return TAacsHeaderFault::ExtraSize;
  return TAacsHeaderFault::None;
}

TBlockHeader DecodeBlockHeader(const uint8_t* B) {
  TBlockHeader H;
  H.CompressedSize = GetLEInt32(B + kBlockCompressedSizeOffset);
  H.UncompressedSize = GetLEInt32(B + kBlockUncompressedSizeOffset);
  H.Checksum = GetLE32(B + kBlockChecksumOffset);
  H.NextOffset = GetLE32(B + kBlockNextOffsetOffset);
  return H;
}

void EncodeBlockHeader(const TBlockHeader& H, uint8_t* B) {
  PutLEInt32(B + kBlockCompressedSizeOffset, H.CompressedSize);
  PutLEInt32(B + kBlockUncompressedSizeOffset, H.UncompressedSize);
  PutLE32(B + kBlockChecksumOffset, H.Checksum);
  PutLE32(B + kBlockNextOffsetOffset, H.NextOffset);
}

int32_t BlockCompressedSize(const uint8_t* B) { return GetLEInt32(B + kBlockCompressedSizeOffset); }
uint32_t BlockNextOffset(const uint8_t* B) { return GetLE32(B + kBlockNextOffsetOffset); }
void SetBlockNextOffset(uint8_t* B, uint32_t NextOffset) { PutLE32(B + kBlockNextOffsetOffset, NextOffset); }

}  // namespace sfs
