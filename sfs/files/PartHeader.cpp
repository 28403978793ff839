/*
 * Converts part headers between TPartHeader and their fixed byte layout, and guards the name that
 * links one part to the next. Decoding only copies fields; callers then judge the result with
 * HasPartSignature and GetNextPartName, which passes each stored name through IsSafePartName.
 */
#include "sfs/files/PartHeader.h"

#include <algorithm>
#include <cstring>

#include "platform/LittleEndian.h"

namespace sfs {

void EncodePartHeader(const TPartHeader& H, std::span<uint8_t, kPartHeaderSize> Out) {
  uint8_t* P = Out.data();
  std::copy(H.Signature.begin(), H.Signature.end(), P + kPartSignatureOffset);
  PutLE64(P + kPartMaxSizeOffset, static_cast<uint64_t>(H.MaxPartSize));
  std::copy(H.NextPartName.begin(), H.NextPartName.end(), P + kPartNextNameOffset);
  std::copy(H.Padding.begin(), H.Padding.end(), P + kPartPaddingOffset);
}

// False only for short input, with H untouched; a wrong signature or a bad name still decodes.
bool DecodePartHeader(std::span<const uint8_t> In, TPartHeader& H) {
  if (In.size() < kPartHeaderSize) return false;
  const uint8_t* P = In.data();
  std::copy_n(P + kPartSignatureOffset, kPartSignatureSize, H.Signature.begin());
  H.MaxPartSize = static_cast<int64_t>(GetLE64(P + kPartMaxSizeOffset));
  std::copy_n(P + kPartNextNameOffset, kPartNextNameSize, H.NextPartName.begin());
  std::copy_n(P + kPartPaddingOffset, kPartPaddingSize, H.Padding.begin());
  return true;
}

TPartHeader MakePartHeader(int64_t MaxPartSize, std::string_view NextName) {
  TPartHeader H;
  std::copy(kPartSignature.begin(), kPartSignature.end(), H.Signature.begin());
  H.MaxPartSize = MaxPartSize;
  // Cuts a longer name so that the field's last byte stays free for the zero GetNextPartName looks
  // for.
  size_t N = std::min(NextName.size(), kPartNextNameSize - 1);
  std::copy_n(NextName.begin(), N, H.NextPartName.begin());
  return H;
}

bool HasPartSignature(const TPartHeader& H) {
  return std::equal(kPartSignature.begin(), kPartSignature.end(), H.Signature.begin());
}

// Name is assigned only for Named. The bytes 'a', 'b', 0 give "ab", a leading zero gives None, and
// a field without any zero is Damaged.
TNextPart GetNextPartName(const TPartHeader& H, std::string& Name) {
  auto End = std::find(H.NextPartName.begin(), H.NextPartName.end(), 0);
  if (End == H.NextPartName.end()) return TNextPart::Damaged;
  if (End == H.NextPartName.begin()) return TNextPart::None;
  std::string Candidate(H.NextPartName.begin(), End);
  if (!IsSafePartName(Candidate)) return TNextPart::Damaged;
  Name = std::move(Candidate);
  return TNextPart::Named;
}

bool IsSafePartName(std::string_view Name) {
  if (Name.empty() || Name.size() > kPartNextNameSize - 1) return false;
  if (Name == "." || Name == "..") return false;
  // Either slash is refused on any platform, so a stored name cannot lead into another folder.
  return Name.find_first_of("/\\") == std::string_view::npos && Name.find('\0') == std::string_view::npos;
}

}  // namespace sfs
