/*
 * Wraps the PPM model in a stream format with a four-byte header that records the order and memory
 * size, so the decoder can build the same model. Each direction checks its arguments, opens a
 * heap, runs one model over the data and reports failure as 0. The plain calls are the traced ones
 * with a null trace.
 */
#include "compression/PpmCoder.h"

#include "compression/PpmModel.h"
#include "platform/LittleEndian.h"

namespace sfs {

int32_t PpmCompressTraced(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                          int32_t MemoryMB, int32_t Order, TPpmTrace* Trace) {
  if (Order < kPpmMinOrder || Order > kPpmMaxOrder) return 0;
  if (MemoryMB < kPpmMinMemoryMB || MemoryMB > kPpmMaxMemoryMB) return 0;
  if (SourceSize < 0 || (SourceSize > 0 && !Source)) return 0;
  if (!Dest || DestCapacity < static_cast<int32_t>(kPpmStreamHeaderSize)) return 0;

  // Dest is written before the heap opens, so a later failure still leaves the header there.
  PutLE32(Dest, PpmHeaderWord(Order, MemoryMB));
  TPpmModelHeap Heap;
  if (!Heap.Open(MemoryMB)) return 0;
  TPpmModel Model(Heap, Order, Trace);
  // The capacity check above covers the header, so this subtraction cannot wrap.
  const int64_t Coded = Model.Encode(Source, static_cast<uint32_t>(SourceSize), Dest + kPpmStreamHeaderSize,
                                     static_cast<uint32_t>(DestCapacity) - kPpmStreamHeaderSize);
  if (Coded < 0) return 0;
  return static_cast<int32_t>(Coded + kPpmStreamHeaderSize);
}

int32_t PpmDecompressTraced(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                            TPpmTrace* Trace, bool* PastCapacity) {
  if (!Source || SourceSize < static_cast<int32_t>(kPpmStreamHeaderSize)) return 0;
  if (DestCapacity < 0 || (DestCapacity > 0 && !Dest)) return 0;
  const uint32_t Word = GetLE32(Source);
  if (Word >> 12 != kPpmVariantLetter) return 0;
  // The low four bits hold the order less one, the next eight the memory size less one: 0x184 in
  // the low twelve bits means order 5 and 25 MiB.
  const int32_t Order = static_cast<int32_t>(Word & 0xF) + 1;
  const int32_t MemoryMB = static_cast<int32_t>(Word >> 4 & 0xFF) + 1;
  // Order 1 would need a pending context that its first learning step never makes.
  if (Order < kPpmMinOrder) return 0;

  TPpmModelHeap Heap;
  if (!Heap.Open(MemoryMB)) return 0;
  TPpmModel Model(Heap, Order, Trace);
  const int64_t Decoded = Model.Decode(Source + kPpmStreamHeaderSize,
                                       static_cast<uint32_t>(SourceSize) - kPpmStreamHeaderSize, Dest,
                                       static_cast<uint32_t>(DestCapacity));
  if (Decoded == kPpmPastCapacity && PastCapacity != nullptr) *PastCapacity = true;
  // A stream with no symbols decodes to 0 as well, the same value as a failure.
  return Decoded < 0 ? 0 : static_cast<int32_t>(Decoded);
}

int32_t PpmCompress(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                    int32_t MemoryMB, int32_t Order) {
  return PpmCompressTraced(Source, SourceSize, Dest, DestCapacity, MemoryMB, Order, nullptr);
}

int32_t PpmDecompress(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                      bool* PastCapacity) {
  return PpmDecompressTraced(Source, SourceSize, Dest, DestCapacity, nullptr, PastCapacity);
}

}  // namespace sfs
