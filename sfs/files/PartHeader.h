#pragma once
#ifndef SFS_INTERNAL
#error "host file header: include sfs/SingleFileSystem.h instead"
#endif
// Part header, 280 bytes LE, at the start of every part file (after the
// prefix in part 0):
//   0 signature "AAMVHFSS" (8) | 8 MaxPartSize i64 | 16 next part name (261,
//   zero-terminated, no folder; all zero in the last part) | 277 padding (3, zero)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sfs {

inline constexpr size_t kPartHeaderSize = 280;
inline constexpr size_t kPartSignatureOffset = 0;
inline constexpr size_t kPartSignatureSize = 8;
inline constexpr size_t kPartMaxSizeOffset = 8;
inline constexpr size_t kPartNextNameOffset = 16;
inline constexpr size_t kPartNextNameSize = 261;
inline constexpr size_t kPartPaddingOffset = 277;
inline constexpr size_t kPartPaddingSize = 3;

inline constexpr std::string_view kPartSignature = "AAMVHFSS";
// The logical stream of a container starts with this; the prefix scan wants it
// right after part 0's header.
inline constexpr std::string_view kContainerSignature = "AASFSSGN";
// A part header plus 100 data bytes.
inline constexpr int64_t kMinPartSize = 380;

struct TPartHeader {
  std::array<uint8_t, kPartSignatureSize> Signature{};
  int64_t MaxPartSize = 0;
  std::array<uint8_t, kPartNextNameSize> NextPartName{};
  std::array<uint8_t, kPartPaddingSize> Padding{};
};

void EncodePartHeader(const TPartHeader& H, std::span<uint8_t, kPartHeaderSize> Out);
// False when In is shorter than kPartHeaderSize.
bool DecodePartHeader(std::span<const uint8_t> In, TPartHeader& H);

// Signature set, the given size, NextName (at most 260 characters) and zeros.
TPartHeader MakePartHeader(int64_t MaxPartSize, std::string_view NextName);
bool HasPartSignature(const TPartHeader& H);

enum class TNextPart : uint8_t {
  None,     // the field starts with a zero: this is the last part
  Named,    // a safe name
  Damaged,  // not zero-terminated inside the field, or not a safe name
};
// Classifies the next part field; Name receives the name when Named.
TNextPart GetNextPartName(const TPartHeader& H, std::string& Name);

// A name that stays in the container's folder: not empty, at most 260
// characters, no "/" or "\", not "." or "..".
bool IsSafePartName(std::string_view Name);

}  // namespace sfs
