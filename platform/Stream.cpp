/*
 * Builds whole-buffer transfers, size queries and copying on the virtual Read, Write and Seek, and
 * implements these over a byte vector. In the memory stream they share one position, which Seek
 * does not check; Read and Write test it before touching the bytes. A position past the end
 * therefore matters only at the next transfer.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sfs {

int64_t TStream::GetSize() {
  int64_t Position = Seek(0, soCurrent);
  int64_t Result = Seek(0, soEnd);
  Seek(Position, soBeginning);
  return Result;
}

int32_t TStream::ReadAt(int64_t Offset, void* Buffer, int32_t Count) {
  Seek(Offset, soBeginning);
  return Read(Buffer, Count);
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) RaiseText(kStreamReadError);
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) RaiseText(kStreamWriteError);
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  constexpr int64_t kChunk = 61440;
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.GetSize();
  }
  // The clamp keeps the buffer between 1 byte and one chunk. A Count of 100000 moves 61440 bytes,
  // then 38560; a negative one moves nothing and is returned as it came.
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::clamp<int64_t>(Count, 1, kChunk)));
  for (int64_t Left = Count; Left > 0;) {
    int32_t N = static_cast<int32_t>(std::min<int64_t>(Left, kChunk));
    Source.ReadBuffer(Buffer.data(), N);
    WriteBuffer(Buffer.data(), N);
    Left -= N;
  }
  return Count;
}

// ---- TMemoryStream ----

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FBytes.resize(static_cast<size_t>(NewSize));
  if (FPosition > NewSize) FPosition = NewSize;
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  int64_t Size = static_cast<int64_t>(FBytes.size());
  if (Count <= 0 || FPosition < 0 || FPosition >= Size) return 0;
  int32_t N = static_cast<int32_t>(std::min<int64_t>(Count, Size - FPosition));
  std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int64_t End = FPosition + Count;
  // Writing past the end grows the vector, and resize zeroes the gap: with 4 bytes held and
  // position 10, writing 2 gives 12 bytes, of which 4 to 9 are zero.
  if (End > static_cast<int64_t>(FBytes.size())) FBytes.resize(static_cast<size_t>(End));
  std::memcpy(FBytes.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, uint16_t Origin) {
  switch (Origin) {
    case soBeginning: FPosition = Offset; break;
    case soCurrent: FPosition += Offset; break;
    case soEnd: FPosition = static_cast<int64_t>(FBytes.size()) + Offset; break;
    // An unknown origin leaves the position unchanged.
    default: break;
  }
  return FPosition;
}

}  // namespace sfs
