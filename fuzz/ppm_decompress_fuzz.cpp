// Arbitrary bytes into the PPM decoder, and the same bytes through the encoder
// and back. Any crash, sanitizer report or abort is a finding.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compression/PpmCoder.h"

namespace sfs {
namespace {

constexpr int32_t kDecodeCapacity = 1 << 16;
constexpr size_t kGuardBytes = 16;
constexpr uint8_t kGuard = 0xCC;
constexpr size_t kMaxRoundTrip = 1 << 16;

void Check(bool Ok) {
  if (!Ok) std::abort();
}

void FuzzDecoder(const uint8_t* Data, size_t Size) {
  std::vector<uint8_t> Out(kDecodeCapacity + kGuardBytes, kGuard);
  const int32_t N = PpmDecompress(Data, static_cast<int32_t>(Size), Out.data(), kDecodeCapacity);
  Check(N >= 0 && N <= kDecodeCapacity);
  for (size_t I = kDecodeCapacity; I < Out.size(); ++I) Check(Out[I] == kGuard);
}

void FuzzRoundTrip(const uint8_t* Data, size_t Size) {
  if (Size == 0 || Size > kMaxRoundTrip) return;
  // The first byte picks the order (2 to 16) and a model of 1 or 2 MiB.
  const int32_t Order = 2 + Data[0] % 15;
  const int32_t MemoryMB = 1 + (Data[0] >> 7);
  const int32_t In = static_cast<int32_t>(Size);
  std::vector<uint8_t> Stream(Size * 2 + 64);
  const int32_t Coded = PpmCompress(Data, In, Stream.data(), static_cast<int32_t>(Stream.size()), MemoryMB, Order);
  Check(Coded > 0);
  std::vector<uint8_t> Back(Size + kGuardBytes, kGuard);
  Check(PpmDecompress(Stream.data(), Coded, Back.data(), In) == In);
  for (size_t I = 0; I < Size; ++I) Check(Back[I] == Data[I]);
  for (size_t I = Size; I < Back.size(); ++I) Check(Back[I] == kGuard);
}

}  // namespace
}  // namespace sfs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 24)) return 0;
  sfs::FuzzDecoder(Data, Size);
  sfs::FuzzRoundTrip(Data, Size);
  return 0;
}
